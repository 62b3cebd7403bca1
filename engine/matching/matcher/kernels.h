#pragma once

#include <cstddef>
#include <cstdint>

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

// The running window sums of one row, four per position (blue, green, red, and the sum of
// squares of all three): the window at x covers [x, x + w), so its sum k is
// running[4 * (x + w) + k] - running[4 * x + k].
struct RowSums {
  const double* running = nullptr;
  int w = 0;
};

struct Kernels {
  // out = (add ? out : 0) + a * conj(b) over `floats` / 2 interleaved complex values.
  void (*add_product)(const float* a, const float* b, float* out, std::size_t floats, bool add);
  // The largest of `best` and the squared bounds (num + slack)^2 / t^2 of the windows
  // [from, end) of one row whose bound counts (see WindowBound::raise).
  double (*raise)(const BoundTerms& terms, const float* num, const RowSums& sums, int from, int end,
                  double best);
  // Takes the BGR row `out` (none if nullptr) out of the column sums and the BGR row `in`
  // into them, `cols` pixels; four sums per column: blue, green, red, and the sum of squares
  // of all three. Exact: the sums are integers below 2^53.
  void (*replace_row)(const std::uint8_t* in, const std::uint8_t* out, double* column, int cols);
  // running[4 * (x + 1) + k] = the sum of column[4 * i + k] over i <= x, for x < cols.
  void (*running_sums)(const double* column, double* running, int cols);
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
