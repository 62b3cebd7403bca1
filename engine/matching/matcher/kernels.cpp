#include "engine/matching/matcher/kernels.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#if defined(_MSC_VER)
#include <immintrin.h>
#include <intrin.h>
#endif

#include "engine/matching/matcher/fft.h"
#include "engine/matching/matcher/tuning.h"

namespace vantrel::matcher_kernels {

namespace {

void add_product_plain(const float* a, const float* b, float* out, std::size_t floats, bool add) {
  for (std::size_t i = 0; i + 1 < floats; i += 2) {
    const float real = a[i] * b[i] + a[i + 1] * b[i + 1];
    const float imaginary = a[i + 1] * b[i] - a[i] * b[i + 1];
    out[i] = add ? out[i] + real : real;
    out[i + 1] = add ? out[i + 1] + imaginary : imaginary;
  }
}

// The sum of the window [x, x + w) from running sums.
template <typename Sum>
double window_sum(const Sum* running, int x, int w) {
  return static_cast<double>(static_cast<Sum>(running[x + w] - running[x]));
}

double raise_plain(const BoundTerms& terms, const float* num, const RowSums& sums, int from,
                   int end, double best) {
  const int w = sums.w;
  const double half_area = 0.5 * terms.area;
  double row_best = 0.0;
  for (int x = from; x < end; ++x) {
    const double upper_num = static_cast<double>(num[x]) + terms.slack;
    // A window whose correlation stays below the noise (about half of them) scores 0.
    if (upper_num <= terms.noise) continue;
    const double sum0 = window_sum(sums.channel[0], x, w);
    const double sum1 = window_sum(sums.channel[1], x, w);
    const double sum2 = window_sum(sums.channel[2], x, w);
    const double aq = terms.area * window_sum(sums.squares, x, w);
    // area * (sum of squares) - sum^2 is an integer: 0 for a window of one colour per
    // channel, at least area - 1 otherwise; its double rounding stays below 4e-15 * aq,
    // under a quarter of the area.
    const double d2 = aq - (sum0 * sum0 + sum1 * sum1 + sum2 * sum2);
    const double d2_low = d2 - 4e-15 * aq;
    // Divided out only when it is a new best; d2_low is positive wherever d2 reaches half
    // the area. Windows of one colour per channel give 0 in matchTemplate (its rounding
    // guard sets the denominator to zero), and here.
    const double denominator = d2_low * terms.t2_per_d2;
    const bool above_noise = (d2 + 4e-15 * aq) * terms.t2_per_d2_high > terms.noise * terms.noise;
    if (above_noise && d2 >= half_area && upper_num * upper_num > row_best * denominator) {
      row_best = std::max(row_best, upper_num * upper_num / denominator);
    }
  }
  return std::max(best, row_best);
}

void replace_row_plain(const std::uint8_t* in, const std::uint8_t* out, std::ptrdiff_t ahead,
                       const SumArrays& column, int cols) {
  for (int x = 0; x < cols; ++x, in += 3) {
    // Every 16 pixels, 48 bytes: each cache line of the next rows at least once.
    if (ahead != 0 && x % 16 == 0) {
      prefetch(in + ahead);
      if (out) prefetch(out + ahead);
    }
    int b = in[0];
    int g = in[1];
    int r = in[2];
    int q = b * b + g * g + r * r;
    if (out) {
      const int ob = out[0];
      const int og = out[1];
      const int o_r = out[2];
      b -= ob;
      g -= og;
      r -= o_r;
      q -= ob * ob + og * og + o_r * o_r;
      out += 3;
    }
    // Negative differences wrap around, as they should modulo 2^32 and 2^64.
    column.channel[0][x] += static_cast<std::uint32_t>(b);
    column.channel[1][x] += static_cast<std::uint32_t>(g);
    column.channel[2][x] += static_cast<std::uint32_t>(r);
    column.squares[x] += static_cast<std::uint64_t>(static_cast<std::int64_t>(q));
  }
}

// Four running totals side by side, each a chain of one integer add per pixel.
void running_sums_plain(const SumArrays& column, const SumArrays& running, int cols) {
  std::uint32_t t0 = 0;
  std::uint32_t t1 = 0;
  std::uint32_t t2 = 0;
  std::uint64_t t3 = 0;
  for (int x = 0; x < cols; ++x) {
    t0 += column.channel[0][x];
    t1 += column.channel[1][x];
    t2 += column.channel[2][x];
    t3 += column.squares[x];
    running.channel[0][x + 1] = t0;
    running.channel[1][x + 1] = t1;
    running.channel[2][x + 1] = t2;
    running.squares[x + 1] = t3;
  }
}

// Whether the processor has AVX2 and FMA and the system saves the wide registers.
bool has_avx2_and_fma() {
#if defined(_MSC_VER)
  int info[4] = {};
  __cpuid(info, 0);
  if (info[0] < 7) return false;
  __cpuid(info, 1);
  const bool fma = (info[2] & (1 << 12)) != 0;
  const bool osxsave = (info[2] & (1 << 27)) != 0;
  const bool avx = (info[2] & (1 << 28)) != 0;
  if (!fma || !osxsave || !avx) return false;
  if ((_xgetbv(0) & 0x6) != 0x6) return false;  // XMM and YMM state
  __cpuidex(info, 7, 0);
  return (info[1] & (1 << 5)) != 0;
#elif defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

}  // namespace

const Kernels& plain_kernels() {
  static const Kernels kernels{add_product_plain,
                               raise_plain,
                               replace_row_plain,
                               running_sums_plain,
                               matcher_fft::forward,
                               matcher_fft::inverse,
                               matcher_fft::grouped_floats,
                               matcher_fft::forward_grouped,
                               matcher_fft::inverse_columns,
                               matcher_fft::inverse_rows,
                               "plain"};
  return kernels;
}

namespace {

std::atomic<bool> plain_only{false};

}  // namespace

const Kernels& matcher_kernels() {
  static const Kernels& chosen = []() -> const Kernels& {
    // Nothing built for AVX2 runs before the check.
    const Kernels* avx2 = has_avx2_and_fma() ? avx2_kernels() : nullptr;
    return avx2 ? *avx2 : plain_kernels();
  }();
  return plain_only.load(std::memory_order_relaxed) ? plain_kernels() : chosen;
}

}  // namespace vantrel::matcher_kernels

namespace vantrel {

const char* use_plain_matcher_kernels(bool plain) {
  matcher_kernels::plain_only.store(plain, std::memory_order_relaxed);
  return matcher_kernels::matcher_kernels().name;
}

}  // namespace vantrel
