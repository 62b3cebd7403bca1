#pragma once

#include <cstddef>

// The transforms of the matcher's bound round (template_matcher.cpp), on pocketfft. Not
// meant for other callers.
namespace vantrel::matcher_fft {

// A spectrum plane of `rows` x `cols` real values is stored as `rows` rows of cols / 2 + 1
// complex values (interleaved floats), which is row_floats(cols) floats per row; before the
// forward transform a row holds its real values from its start.
constexpr int row_floats(int cols) { return 2 * (cols / 2 + 1); }

// Transforms the plane in place: its first `filled` rows hold real values (`cols` of them
// each, the padding up to the transform's width included), the rows below count as zeros
// and are overwritten. Throws std::bad_alloc.
void forward(float* plane, int rows, int cols, int filled);

// The inverse of forward, times `scale`: afterwards the first `wanted` rows hold `cols` real
// values each, from their start; the other rows are left undefined. Throws std::bad_alloc.
void inverse(float* plane, int rows, int cols, int wanted, float scale);

// std::aligned_alloc with `bytes` rounded up to a multiple of `alignment`, as C++17 requires
// and pocketfft does not do; what it returns goes back with std::free. pocketfft's calls are
// routed here (see the files that include it).
void* aligned_block(std::size_t alignment, std::size_t bytes);

}  // namespace vantrel::matcher_fft
