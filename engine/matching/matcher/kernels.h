#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_MSC_VER)
#include <xmmintrin.h>
#endif

#include "engine/matching/matcher/fft.h"

// The hot loops of the matcher's bound round (template_matcher.cpp), in a plain form and,
// where the processor has AVX2 and FMA, in a form built for them (kernels_avx2.cpp);
// matcher_kernels() picks one at run time. Not meant for other callers.
namespace vantrel::matcher_kernels {

// What bounds one window's score (see WindowBound in template_matcher.cpp).
struct BoundTerms {
  double slack = 0.0;           // added to our correlation, covers both rounding errors
  double t2_per_d2 = 0.0;       // matchTemplate's squared denominator per unit of d2, lowered
  double t2_per_d2_high = 0.0;  // the same, raised
  double noise = 0.0;           // numerators and denominators up to this score 0
  double area = 0.0;
};

// Window sums in integers, one array per sum: blue, green and red in 32 bits, the sum of
// squares of all three in 64. The arithmetic wraps around, so the difference of two
// entries is exact wherever its true value fits in the type.
struct SumArrays {
  std::uint32_t* channel[3] = {};
  std::uint64_t* squares = nullptr;
};

// The running window sums of one row: the window at x covers [x, x + w), so its sum of
// channel k is channel[k][x + w] - channel[k][x] (modulo 2^32), its sum of squares
// squares[x + w] - squares[x].
struct RowSums {
  const std::uint32_t* channel[3] = {};
  const std::uint64_t* squares = nullptr;
  int w = 0;
};

// Asks the processor for the cache line at `at` ahead of its use.
inline void prefetch(const void* at) {
#if defined(_MSC_VER)
  _mm_prefetch(static_cast<const char*>(at), _MM_HINT_T0);
#else
  __builtin_prefetch(at);
#endif
}

struct Kernels {
  // add_product, forward and inverse work on row-major spectra, which the search no longer
  // uses: they serve the benchmark's frozen copy of an earlier search and its comparison.
  // out = (add ? out : 0) + a * conj(b) over `floats` / 2 interleaved complex values.
  void (*add_product)(const float* a, const float* b, float* out, std::size_t floats, bool add);
  // The largest of `best` and the squared bounds (num + slack)^2 / t^2 of the windows
  // [from, end) of one row whose bound counts (see WindowBound::raise); windows of at most
  // 2^21 pixels, so that every sum of a window is below 2^31 (2^53 for the squares).
  double (*raise)(const BoundTerms& terms, const float* num, const RowSums& sums, int from, int end,
                  double best);
  // Takes the BGR row `out` (none if nullptr) out of the column sums and the BGR row `in`
  // into them, `cols` pixels, one entry per column in each array. Unless `ahead` is 0, asks
  // for the rows `ahead` bytes after both on the way, those of the next call.
  void (*replace_row)(const std::uint8_t* in, const std::uint8_t* out, std::ptrdiff_t ahead,
                      const SumArrays& column, int cols);
  // running.*[x + 1] = the sum of column.*[i] over i <= x, for x < cols; running.*[0] is
  // left as it is.
  void (*running_sums)(const SumArrays& column, const SumArrays& running, int cols);
  // matcher_fft::forward and matcher_fft::inverse.
  void (*forward)(float* plane, int rows, int cols, int filled);
  void (*inverse)(float* plane, int rows, int cols, int wanted, float scale);
  // matcher_fft's grouped spectra: the grouped layout is each set's own (its vectors'
  // width), so a spectrum is only ever read by the set that wrote it.
  std::size_t (*grouped_floats)(int rows, int cols);
  void (*forward_grouped)(const matcher_fft::RealRows& source, int rows, int cols, int filled,
                          float* spectrum);
  void (*inverse_columns)(const matcher_fft::StripProduct* strips, int strip_count,
                          const float* const* b, int rows, int cols);
  void (*inverse_rows)(const float* middle, int cols, int wanted, float scale,
                       matcher_fft::RowSink take, void* context);
  const char* name;
};

// The plain kernels, and those for AVX2 and FMA (nullptr where not built).
const Kernels& plain_kernels();
const Kernels* avx2_kernels();

// The AVX2 kernels where the processor and the system support them, else the plain ones.
const Kernels& matcher_kernels();

}  // namespace vantrel::matcher_kernels
