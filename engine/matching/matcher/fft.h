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

// Receives row `y` of a correlation: `values` holds its real values, valid until it returns.
using RowSink = void (*)(void* context, int y, const float* values);

// A spectrum plane of `rows` x `cols` real values stored in column groups, each group of
// neighbouring columns of the half spectrum stored as a column of its own (see
// fft_transforms.h): grouped_floats(rows, cols) floats, which must start on a 64-byte
// boundary (the transforms read them as vectors).
std::size_t grouped_floats(int rows, int cols);

// Real rows taken from one channel of BGR pixels: row y's values are
// pixels[y * row_bytes + 3 * x + channel] - shift for x < cols, rounded to float.
struct RealRows {
  const unsigned char* pixels = nullptr;
  std::size_t row_bytes = 0;
  int cols = 0;
  int channel = 0;
  double shift = 0.0;
};

// The first `filled` rows of `source` into their grouped spectrum of `rows` x `cols` (zeros
// beyond the source's columns and below its rows). Throws std::bad_alloc.
void forward_grouped(const RealRows& source, int rows, int cols, int filled, float* spectrum);

// One strip's part in inverse_columns: its three channels' grouped spectra, its work plane
// of grouped_floats(wanted, cols) floats, and the rows of its correlation wanted.
struct StripProduct {
  const float* a[3] = {};
  float* middle = nullptr;
  int wanted = 0;
};

// The correlations of three channels from their grouped spectra, in two passes: the inverse
// transform of the sum of a[k] * conj(b[k]) over k = 0, 1, 2 along the columns for every
// strip (reading b once for all), then per strip along its wanted rows, times `scale`, the
// rows handed to `take` in order. Both throw std::bad_alloc.
void inverse_columns(const StripProduct* strips, int strip_count, const float* const* b, int rows,
                     int cols);
void inverse_rows(const float* middle, int cols, int wanted, float scale, RowSink take,
                  void* context);

// std::aligned_alloc with `bytes` rounded up to a multiple of `alignment`, as C++17 requires
// and pocketfft does not do; what it returns goes back with std::free. pocketfft's calls are
// routed here (see the files that include it).
void* aligned_block(std::size_t alignment, std::size_t bytes);

// malloc and free for pocketfft's work buffers where it takes them from malloc (mingw): the
// blocks given back are kept, a few of each size, for the next transform of that size.
// pooled_block returns nullptr where there is no memory, as malloc does.
void* pooled_block(std::size_t bytes);
void release_pooled_block(void* block);

}  // namespace vantrel::matcher_fft
