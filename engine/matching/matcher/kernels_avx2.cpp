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

// One channel's sums of the four windows that start at running[0], ..., running[3] (each w
// wide), as doubles.
__m256d channel_sums(const std::uint32_t* running, int w) {
  const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(running + w));
  const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(running));
  return _mm256_cvtepi32_pd(_mm_sub_epi32(right, left));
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
  const __m256d bias = _mm256_set1_pd(0x1p52);
  const __m256i bias_bits = _mm256_castpd_si256(bias);
  __m256d row_best = _mm256_setzero_pd();
  int x = from;
  for (; x + 4 <= end; x += 4) {
    const __m256d upper = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(num + x)), slack);
    const __m256d live = _mm256_cmp_pd(upper, noise, _CMP_GT_OQ);
    if (_mm256_movemask_pd(live) == 0) continue;
    // Below 2^31 and 2^52: exact as signed integers, and through the 2^52 bias.
    const __m256d sum0 = channel_sums(sums.channel[0] + x, w);
    const __m256d sum1 = channel_sums(sums.channel[1] + x, w);
    const __m256d sum2 = channel_sums(sums.channel[2] + x, w);
    const __m256i squares =
        _mm256_sub_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums.squares + x + w)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums.squares + x)));
    const __m256d aq = _mm256_mul_pd(
        area, _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(squares, bias_bits)), bias));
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

// Eight pixels at a time, four in each half of a vector: one byte shuffle per channel puts
// its values into 32-bit lanes; squared and summed, differenced and added to eight columns
// of each array.
void replace_row_avx2(const std::uint8_t* in, const std::uint8_t* out, std::ptrdiff_t ahead,
                      const SumArrays& column, int cols) {
  // Pixel i of a half is bytes 3 i, 3 i + 1, 3 i + 2 of it; channel c into lane i.
  const __m256i blue_lanes =
      _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1,  //
                       0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
  const __m256i green_lanes = _mm256_add_epi32(blue_lanes, _mm256_set1_epi32(1));
  const __m256i red_lanes = _mm256_add_epi32(blue_lanes, _mm256_set1_epi32(2));
  const auto channels = [&](const std::uint8_t* pixels, __m256i& b, __m256i& g, __m256i& r,
                            __m256i& q) {
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 12)), 1);
    b = _mm256_shuffle_epi8(bytes, blue_lanes);
    g = _mm256_shuffle_epi8(bytes, green_lanes);
    r = _mm256_shuffle_epi8(bytes, red_lanes);
    // Each 32-bit lane is a value and a zero as 16-bit numbers: madd squares the value.
    q = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(b, b), _mm256_madd_epi16(g, g)),
                         _mm256_madd_epi16(r, r));
  };
  const auto add_to = [](auto* sums, __m256i values) {
    auto* at = reinterpret_cast<__m256i*>(sums);
    _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), values));
  };
  const auto add_wide_to = [](std::uint64_t* sums, __m128i values) {
    auto* at = reinterpret_cast<__m256i*>(sums);
    _mm256_storeu_si256(at,
                        _mm256_add_epi64(_mm256_loadu_si256(at), _mm256_cvtepi32_epi64(values)));
  };
  // In locals: the stores could otherwise change `column` as far as the compiler knows.
  std::uint32_t* const blue = column.channel[0];
  std::uint32_t* const green = column.channel[1];
  std::uint32_t* const red = column.channel[2];
  std::uint64_t* const squares = column.squares;
  int x = 0;
  // The second load takes 16 bytes from the 13th on: stay two pixels clear of the row's end.
  for (; x + 10 <= cols; x += 8) {
    // Every 16 pixels, 48 bytes: each cache line of the next rows at least once.
    if (ahead != 0 && x % 16 == 0) {
      prefetch(in + 3 * x + ahead);
      if (out) prefetch(out + 3 * x + ahead);
    }
    __m256i b;
    __m256i g;
    __m256i r;
    __m256i q;
    channels(in + 3 * x, b, g, r, q);
    if (out) {
      __m256i ob;
      __m256i og;
      __m256i o_r;
      __m256i oq;
      channels(out + 3 * x, ob, og, o_r, oq);
      b = _mm256_sub_epi32(b, ob);
      g = _mm256_sub_epi32(g, og);
      r = _mm256_sub_epi32(r, o_r);
      q = _mm256_sub_epi32(q, oq);
    }
    add_to(blue + x, b);
    add_to(green + x, g);
    add_to(red + x, r);
    add_wide_to(squares + x, _mm256_castsi256_si128(q));
    add_wide_to(squares + x + 4, _mm256_extracti128_si256(q, 1));
  }
  const SumArrays rest{{blue + x, green + x, red + x}, squares + x};
  plain_kernels().replace_row(in + 3 * x, out ? out + 3 * x : nullptr, ahead, rest, cols - x);
}

// Running totals of eight 32-bit sums: each lane plus those before it in the vector, plus
// `carry` (the total so far in every lane); `carry` becomes the new total. Shuffles are
// what limits this loop, so it takes as few as it can (four); the sums within the vector do
// not wait for the carry, so the chain from vector to vector is one add.
__m256i running_channel(__m256i v, __m256i& carry) {
  v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
  v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
  const __m256i half_totals = _mm256_shuffle_epi32(v, 0xFF);  // lower's x 4, upper's x 4
  const __m256i swapped = _mm256_permute2x128_si256(half_totals, half_totals, 0x01);
  // The lower half's total into the upper half.
  const __m256i result = _mm256_add_epi32(
      _mm256_add_epi32(v, carry), _mm256_blend_epi32(_mm256_setzero_si256(), swapped, 0xF0));
  carry = _mm256_add_epi32(carry, _mm256_add_epi32(half_totals, swapped));
  return result;
}

// Eight columns at a time; the sums of squares one column at a time on the integer units,
// beside the channels' vectors (which keep the shuffle units busy). Pointers and totals in
// locals, where the compiler keeps them in registers.
void running_sums_avx2(const SumArrays& column, const SumArrays& running, int cols) {
  const std::uint32_t* const in0 = column.channel[0];
  const std::uint32_t* const in1 = column.channel[1];
  const std::uint32_t* const in2 = column.channel[2];
  const std::uint64_t* const in3 = column.squares;
  std::uint32_t* const out0 = running.channel[0] + 1;
  std::uint32_t* const out1 = running.channel[1] + 1;
  std::uint32_t* const out2 = running.channel[2] + 1;
  std::uint64_t* const out3 = running.squares + 1;
  const auto load = [](const auto* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  };
  const auto store = [](auto* at, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
  };
  __m256i carry0 = _mm256_setzero_si256();
  __m256i carry1 = _mm256_setzero_si256();
  __m256i carry2 = _mm256_setzero_si256();
  std::uint64_t total3 = 0;
  int x = 0;
  for (; x + 8 <= cols; x += 8) {
    store(out0 + x, running_channel(load(in0 + x), carry0));
    store(out1 + x, running_channel(load(in1 + x), carry1));
    store(out2 + x, running_channel(load(in2 + x), carry2));
    for (int i = x; i < x + 8; ++i) out3[i] = total3 += in3[i];
  }
  // The rest one column at a time, from the totals so far.
  auto total0 = static_cast<std::uint32_t>(_mm256_extract_epi32(carry0, 0));
  auto total1 = static_cast<std::uint32_t>(_mm256_extract_epi32(carry1, 0));
  auto total2 = static_cast<std::uint32_t>(_mm256_extract_epi32(carry2, 0));
  for (; x < cols; ++x) {
    out0[x] = total0 += in0[x];
    out1[x] = total1 += in1[x];
    out2[x] = total2 += in2[x];
    out3[x] = total3 += in3[x];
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
