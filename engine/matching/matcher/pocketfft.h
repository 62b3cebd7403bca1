// pocketfft as the matcher includes it: without its own thread pool (the matcher spreads its
// own work over threads) and, for the copy in Debian's python3-pythran, with its aligned
// allocations routed through aligned_block, which rounds the size as C++17 requires (vcpkg's
// header defines an aligned_alloc of its own, which the macro must leave alone). A file that
// builds pocketfft under another name defines `pocketfft` before including this.
#pragma once

#include "engine/matching/matcher/fft.h"

#define POCKETFFT_NO_MULTITHREADING
#if defined(VANTREL_POCKETFFT_FROM_PYTHRAN)
#define aligned_alloc(alignment, bytes) ::vantrel::matcher_fft::aligned_block(alignment, bytes)
#endif
#include <pocketfft_hdronly.h>
#undef aligned_alloc
