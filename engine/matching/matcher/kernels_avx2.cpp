// The matcher's kernels built for AVX2 and FMA, chosen at run time by matcher_kernels().
// Everything the rest of the program might share (the standard library's templates) is
// included before the target switch, so that only this file's own code uses the wider
// instructions; pocketfft is renamed here for the same reason.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <queue>

#include "engine/matching/matcher/fft.h"
#include "engine/matching/matcher/kernels.h"

#if defined(__GNUC__) && defined(__x86_64__)
#define VANTREL_AVX2_KERNELS 1
#pragma GCC push_options
#pragma GCC target("avx2,fma")
// pocketfft sizes its vectors from these; the target switch does not set them.
#ifndef __AVX__
#define __AVX__ 1
#endif
#define pocketfft vantrel_pocketfft_avx2
#include "engine/matching/matcher/pocketfft.h"
#elif defined(_MSC_VER) && defined(_M_X64)
#define VANTREL_AVX2_KERNELS 1
#endif

namespace vantrel::matcher_kernels {

#if defined(VANTREL_AVX2_KERNELS)

namespace {

void add_product_avx2(const float* a, const float* b, float* out, std::size_t floats, bool add) {
  std::size_t i = 0;
  for (; i + 8 <= floats; i += 8) {
    const __m256 va = _mm256_loadu_ps(a + i);
    const __m256 vb = _mm256_loadu_ps(b + i);
    // (ar, ai) * (br, -bi) = (ar br + ai bi, ai br - ar bi)
    const __m256 b_real = _mm256_moveldup_ps(vb);
    const __m256 b_imag = _mm256_movehdup_ps(vb);
    const __m256 a_swapped = _mm256_permute_ps(va, 0xB1);
    const __m256 cross = _mm256_mul_ps(a_swapped, b_imag);  // (ai bi, ar bi)
    __m256 product = _mm256_fmsubadd_ps(va, b_real, cross);
    if (add) product = _mm256_add_ps(_mm256_loadu_ps(out + i), product);
    _mm256_storeu_ps(out + i, product);
  }
  for (; i + 1 < floats; i += 2) {
    const float real = a[i] * b[i] + a[i + 1] * b[i + 1];
    const float imaginary = a[i + 1] * b[i] - a[i] * b[i + 1];
    out[i] = add ? out[i] + real : real;
    out[i + 1] = add ? out[i + 1] + imaginary : imaginary;
  }
}

// Four windows at a time, the same conditions as the plain loop; the division is done for
// all four and the windows whose bound does not count are masked out.
double raise_avx2(const BoundTerms& terms, const float* num, const RowSums& sums, int from, int end,
                  double best) {
  const int w = sums.w;
  const __m256d slack = _mm256_set1_pd(terms.slack);
  const __m256d noise = _mm256_set1_pd(terms.noise);
  const __m256d noise2 = _mm256_set1_pd(terms.noise * terms.noise);
  const __m256d area = _mm256_set1_pd(terms.area);
  const __m256d half_area = _mm256_set1_pd(0.5 * terms.area);
  const __m256d t2 = _mm256_set1_pd(terms.t2_per_d2);
  const __m256d t2_high = _mm256_set1_pd(terms.t2_per_d2_high);
  const __m256d rounding = _mm256_set1_pd(4e-15);
  __m256d row_best = _mm256_setzero_pd();
  int x = from;
  for (; x + 4 <= end; x += 4) {
    const __m256d upper = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(num + x)), slack);
    const __m256d live = _mm256_cmp_pd(upper, noise, _CMP_GT_OQ);
    if (_mm256_movemask_pd(live) == 0) continue;
    // The four sums of four windows, from one vector per window to one per sum.
    const double* left = sums.running + 4 * static_cast<std::ptrdiff_t>(x);
    const double* right = left + 4 * static_cast<std::ptrdiff_t>(w);
    const __m256d win0 = _mm256_sub_pd(_mm256_loadu_pd(right), _mm256_loadu_pd(left));
    const __m256d win1 = _mm256_sub_pd(_mm256_loadu_pd(right + 4), _mm256_loadu_pd(left + 4));
    const __m256d win2 = _mm256_sub_pd(_mm256_loadu_pd(right + 8), _mm256_loadu_pd(left + 8));
    const __m256d win3 = _mm256_sub_pd(_mm256_loadu_pd(right + 12), _mm256_loadu_pd(left + 12));
    const __m256d low01 = _mm256_unpacklo_pd(win0, win1);   // 0[0] 1[0] 0[2] 1[2]
    const __m256d high01 = _mm256_unpackhi_pd(win0, win1);  // 0[1] 1[1] 0[3] 1[3]
    const __m256d low23 = _mm256_unpacklo_pd(win2, win3);
    const __m256d high23 = _mm256_unpackhi_pd(win2, win3);
    const __m256d sum0 = _mm256_permute2f128_pd(low01, low23, 0x20);
    const __m256d sum1 = _mm256_permute2f128_pd(high01, high23, 0x20);
    const __m256d sum2 = _mm256_permute2f128_pd(low01, low23, 0x31);
    const __m256d aq = _mm256_mul_pd(area, _mm256_permute2f128_pd(high01, high23, 0x31));
    __m256d square = _mm256_mul_pd(sum0, sum0);
    square = _mm256_fmadd_pd(sum1, sum1, square);
    square = _mm256_fmadd_pd(sum2, sum2, square);
    const __m256d d2 = _mm256_sub_pd(aq, square);
    const __m256d margin = _mm256_mul_pd(rounding, aq);
    const __m256d denominator = _mm256_mul_pd(_mm256_sub_pd(d2, margin), t2);
    const __m256d high = _mm256_mul_pd(_mm256_add_pd(d2, margin), t2_high);
    const __m256d counts =
        _mm256_and_pd(_mm256_and_pd(live, _mm256_cmp_pd(high, noise2, _CMP_GT_OQ)),
                      _mm256_cmp_pd(d2, half_area, _CMP_GE_OQ));
    if (_mm256_movemask_pd(counts) == 0) continue;
    const __m256d ratio = _mm256_div_pd(_mm256_mul_pd(upper, upper), denominator);
    row_best = _mm256_max_pd(row_best, _mm256_and_pd(counts, ratio));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, row_best);
  double result = best;
  for (const double lane : lanes) result = lane > result ? lane : result;
  return plain_kernels().raise(terms, num, sums, x, end, result);
}

// Four pixels at a time: their bytes sorted by channel, widened to 32 bits, squared and
// summed, differenced, then turned into one vector of four sums per pixel.
void replace_row_avx2(const std::uint8_t* in, const std::uint8_t* out, double* column, int cols) {
  const __m128i by_channel = _mm_setr_epi8(0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11, -1, -1, -1, -1);
  const auto channels = [&](const std::uint8_t* pixels, __m128i& b, __m128i& g, __m128i& r,
                            __m128i& q) {
    const __m128i bytes =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels)), by_channel);
    b = _mm_cvtepu8_epi32(bytes);
    g = _mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4));
    r = _mm_cvtepu8_epi32(_mm_srli_si128(bytes, 8));
    q = _mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(b, b), _mm_mullo_epi32(g, g)),
                      _mm_mullo_epi32(r, r));
  };
  int x = 0;
  // A load takes 16 bytes for 12: stay two pixels clear of the row's end.
  for (; x + 6 <= cols; x += 4) {
    __m128i b;
    __m128i g;
    __m128i r;
    __m128i q;
    channels(in + 3 * x, b, g, r, q);
    if (out) {
      __m128i ob;
      __m128i og;
      __m128i o_r;
      __m128i oq;
      channels(out + 3 * x, ob, og, o_r, oq);
      b = _mm_sub_epi32(b, ob);
      g = _mm_sub_epi32(g, og);
      r = _mm_sub_epi32(r, o_r);
      q = _mm_sub_epi32(q, oq);
    }
    const __m256d bd = _mm256_cvtepi32_pd(b);
    const __m256d gd = _mm256_cvtepi32_pd(g);
    const __m256d rd = _mm256_cvtepi32_pd(r);
    const __m256d qd = _mm256_cvtepi32_pd(q);
    const __m256d bg_low = _mm256_unpacklo_pd(bd, gd);   // b0 g0 b2 g2
    const __m256d bg_high = _mm256_unpackhi_pd(bd, gd);  // b1 g1 b3 g3
    const __m256d rq_low = _mm256_unpacklo_pd(rd, qd);
    const __m256d rq_high = _mm256_unpackhi_pd(rd, qd);
    double* c = column + 4 * static_cast<std::ptrdiff_t>(x);
    _mm256_storeu_pd(
        c, _mm256_add_pd(_mm256_loadu_pd(c), _mm256_permute2f128_pd(bg_low, rq_low, 0x20)));
    _mm256_storeu_pd(c + 4, _mm256_add_pd(_mm256_loadu_pd(c + 4),
                                          _mm256_permute2f128_pd(bg_high, rq_high, 0x20)));
    _mm256_storeu_pd(
        c + 8, _mm256_add_pd(_mm256_loadu_pd(c + 8), _mm256_permute2f128_pd(bg_low, rq_low, 0x31)));
    _mm256_storeu_pd(c + 12, _mm256_add_pd(_mm256_loadu_pd(c + 12),
                                           _mm256_permute2f128_pd(bg_high, rq_high, 0x31)));
  }
  plain_kernels().replace_row(in + 3 * x, out ? out + 3 * x : nullptr,
                              column + 4 * static_cast<std::ptrdiff_t>(x), cols - x);
}

void running_sums_avx2(const double* column, double* running, int cols) {
  __m256d total = _mm256_setzero_pd();
  for (std::size_t x = 0; x < 4 * static_cast<std::size_t>(cols); x += 4) {
    total = _mm256_add_pd(total, _mm256_loadu_pd(column + x));
    _mm256_storeu_pd(running + 4 + x, total);
  }
}

#if defined(__GNUC__)
// fft.cpp's transforms on the renamed pocketfft.
#include "engine/matching/matcher/fft_transforms.h"

constexpr auto forward_avx2 = forward_plane;
constexpr auto inverse_avx2 = inverse_plane;
constexpr auto grouped_floats_avx2 = grouped_floats_of;
constexpr auto forward_grouped_avx2 = forward_grouped_plane;
constexpr auto inverse_columns_avx2 = inverse_columns_plane;
constexpr auto inverse_rows_avx2 = inverse_rows_plane;
#else
// MSVC builds pocketfft without vectors either way: the plain transforms.
constexpr auto forward_avx2 = matcher_fft::forward;
constexpr auto inverse_avx2 = matcher_fft::inverse;
constexpr auto grouped_floats_avx2 = matcher_fft::grouped_floats;
constexpr auto forward_grouped_avx2 = matcher_fft::forward_grouped;
constexpr auto inverse_columns_avx2 = matcher_fft::inverse_columns;
constexpr auto inverse_rows_avx2 = matcher_fft::inverse_rows;
#endif

}  // namespace

#if defined(__GNUC__)
#pragma GCC pop_options
#endif

const Kernels* avx2_kernels() {
  static const Kernels kernels{add_product_avx2,
                               raise_avx2,
                               replace_row_avx2,
                               running_sums_avx2,
                               forward_avx2,
                               inverse_avx2,
                               grouped_floats_avx2,
                               forward_grouped_avx2,
                               inverse_columns_avx2,
                               inverse_rows_avx2,
                               "AVX2"};
  return &kernels;
}

#else

const Kernels* avx2_kernels() { return nullptr; }

#endif

}  // namespace vantrel::matcher_kernels
