// pocketfft as the matcher includes it: without its own thread pool (the matcher spreads its
// own work over threads) and, for the copy in Debian's python3-pythran, with its aligned
// allocations routed through aligned_block, which rounds the size as C++17 requires (vcpkg's
// header defines an aligned_alloc of its own, which the macro must leave alone). A file that
// builds pocketfft under another name defines `pocketfft` before including this.
#pragma once

#include "engine/matching/matcher/fft.h"

// What the library includes, before the macros below can touch it.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#define POCKETFFT_NO_MULTITHREADING
#if defined(VANTREL_POCKETFFT_FROM_PYTHRAN)
#define aligned_alloc(alignment, bytes) ::vantrel::matcher_fft::aligned_block(alignment, bytes)
#if defined(__MINGW32__) && !defined(_GLIBCXX_HAVE_ALIGNED_ALLOC)
// Without aligned_alloc the library takes every transform's work buffer from malloc and
// gives it back with free; on Windows many threads doing so at once wait for the heap.
#define VANTREL_POCKETFFT_POOLED_BLOCKS 1
#define malloc(bytes) ::vantrel::matcher_fft::pooled_block(bytes)
#define free(block) ::vantrel::matcher_fft::release_pooled_block(block)
#endif
#endif
#include <pocketfft_hdronly.h>
#undef aligned_alloc
#if defined(VANTREL_POCKETFFT_POOLED_BLOCKS)
#undef malloc
#undef free
#endif
