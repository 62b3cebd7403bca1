#include "engine/matching/matcher/fft.h"

#include <array>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "engine/matching/matcher/pocketfft.h"

namespace vantrel::matcher_fft {

void* aligned_block(std::size_t alignment, std::size_t bytes) {
#if !defined(_MSC_VER) && (!defined(__MINGW32__) || defined(_GLIBCXX_HAVE_ALIGNED_ALLOC))
  return std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
#else
  // pocketfft takes aligned_alloc only where the library has it, so this is never called.
  (void)alignment;
  return std::malloc(bytes);
#endif
}

namespace {

#include "engine/matching/matcher/fft_transforms.h"

}  // namespace

void forward(float* plane, int rows, int cols, int filled) {
  forward_plane(plane, rows, cols, filled);
}

void inverse(float* plane, int rows, int cols, int wanted, float scale) {
  inverse_plane(plane, rows, cols, wanted, scale);
}

std::size_t grouped_floats(int rows, int cols) { return grouped_floats_of(rows, cols); }

void forward_grouped(const RealRows& source, int rows, int cols, int filled, float* spectrum) {
  forward_grouped_plane(source, rows, cols, filled, spectrum);
}

void inverse_columns(const StripProduct* strips, int strip_count, const float* const* b, int rows,
                     int cols) {
  inverse_columns_plane(strips, strip_count, b, rows, cols);
}

void inverse_rows(const float* middle, int cols, int wanted, float scale, RowSink take,
                  void* context) {
  inverse_rows_plane(middle, cols, wanted, scale, take, context);
}

}  // namespace vantrel::matcher_fft
