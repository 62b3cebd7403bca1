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

// The column-major layout of the bound round: a spectrum of `rows` x `cols` real values as
// cols / 2 + 1 columns of `rows` complex values each (interleaved floats), column j from
// float 2 * j * rows, so that the transforms along the columns read contiguous memory. The
// same number of floats as the row layout above.
//
// Rows of real values come from the caller and go back to it through these: `fill` writes
// row y's `cols` values (the padding up to the transform's width included), `use` reads the
// `cols` values of row y of a result; both get `context` back.
using RowFill = void (*)(const void* context, int y, float* row);
using RowUse = void (*)(const void* context, int y, const float* row);

// Transforms `filled` rows of real values, taken from `fill` in order, into the plane (the
// rows below count as zeros). Throws std::bad_alloc.
void forward_columns(float* plane, int rows, int cols, int filled, RowFill fill,
                     const void* context);

// The sum over k < count of a[k] * conj(b[k]), elementwise over column-major spectra.
struct SpectrumProducts {
  const float* a[3] = {};
  const float* b[3] = {};
  int count = 0;
};

// out = (add ? out : 0) + a * conj(b) over `floats` / 2 interleaved complex values (one of
// the matcher's kernels).
using ProductFn = void (*)(const float* a, const float* b, float* out, std::size_t floats,
                           bool add);

// The inverse of forward_columns times `scale`, handing its first `wanted` rows to `use` in
// order; the plane is overwritten. With `products`, the plane is first set, a few columns at
// a time right before their transforms, to those products (made by `product`). Throws
// std::bad_alloc.
void inverse_columns(float* plane, int rows, int cols, int wanted, float scale,
                     const SpectrumProducts* products, ProductFn product, RowUse use,
                     const void* context);

// std::aligned_alloc with `bytes` rounded up to a multiple of `alignment`, as C++17 requires
// and pocketfft does not do; what it returns goes back with std::free. pocketfft's calls are
// routed here (see the files that include it).
void* aligned_block(std::size_t alignment, std::size_t bytes);

}  // namespace vantrel::matcher_fft
