#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "engine/matching/matcher/kernels.h"
#include "engine/matching/matcher/parts.h"
#include "engine/matching/matcher/tuning.h"

namespace vantrel::matcher_parts {
namespace {

struct PlainKernelsReset {
  ~PlainKernelsReset() { use_plain_matcher_kernels(false); }
};

// Screens and windows where the sums outgrow what a narrower type would hold. The bright
// screens hold values of 245 to 255, close to the largest, and different from window to
// window.
struct Limit {
  const char* what;
  cv::Size screen;
  cv::Size window;
  bool bright;
};

const Limit LIMITS[] = {
    {"a column's sum of squares above 2^32 (a tall window)", {40, 22100}, {3, 22050}, true},
    {"the largest window the bound round takes, 2^21 pixels", {2060, 1030}, {2048, 1024}, true},
    {"channel sums above 2^32 (over 17 million pixels)", {1030, 16910}, {1024, 16900}, true},
    {"a noisy screen of every value", {1370, 600}, {301, 250}, false},
};

cv::Mat screen_for(const Limit& limit) {
  cv::Mat screen(limit.screen, CV_8UC3);
  cv::RNG rng(7);
  if (limit.bright) {
    rng.fill(screen, cv::RNG::UNIFORM, 245, 256);
  } else {
    rng.fill(screen, cv::RNG::UNIFORM, 0, 256);
  }
  return screen;
}

// Rows checked: the first few, moved to one after another, then the last ones after a
// fresh start.
std::vector<int> rows_to_check(int rows) {
  std::vector<int> out;
  for (const int y : {0, 1, 2, rows - 2, rows - 1}) {
    if (y >= 0 && y < rows && (out.empty() || y > out.back())) out.push_back(y);
  }
  return out;
}

std::vector<int> columns_to_check(int cols) {
  std::vector<int> out;
  for (const int x : {0, 1, 7, 8, cols / 2, cols - 2, cols - 1}) {
    if (x >= 0 && x < cols && std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
  }
  return out;
}

// Every sum of the checked windows equals OpenCV's sum of the same pixels (exact: integers
// far below 2^53), with the plain kernels and with those for AVX2.
TEST(WindowSums, EqualTheWindowsOwnSumsAtTheLimitsOfTheirTypes) {
  const PlainKernelsReset reset;
  for (const Limit& limit : LIMITS) {
    SCOPED_TRACE(limit.what);
    const cv::Mat screen = screen_for(limit);
    const int out_rows = screen.rows - limit.window.height + 1;
    const int out_cols = screen.cols - limit.window.width + 1;
    for (const bool plain : {false, true}) {
      SCOPED_TRACE(use_plain_matcher_kernels(plain));
      WindowSums sums(screen, limit.window.width, limit.window.height);
      for (const int y : rows_to_check(out_rows)) {
        sums.move_to(y);
        for (const int x : columns_to_check(out_cols)) {
          const cv::Mat window = screen(cv::Rect(cv::Point(x, y), limit.window));
          const cv::Scalar channels = cv::sum(window);
          EXPECT_EQ(sums.sum(x, 0), channels[0]) << "at " << x << ", " << y;
          EXPECT_EQ(sums.sum(x, 1), channels[1]) << "at " << x << ", " << y;
          EXPECT_EQ(sums.sum(x, 2), channels[2]) << "at " << x << ", " << y;
          EXPECT_EQ(sums.sum(x, 3), cv::norm(window, cv::NORM_L2SQR)) << "at " << x << ", " << y;
        }
      }
    }
  }
}

// The bound's kernels read the running sums themselves: on windows up to the largest the
// bound round takes, the AVX2 kernel's bound of every four windows equals the plain
// kernel's on the same sums, up to the rounding of the sums of their squares (one fuses
// multiply and add).
TEST(WindowSums, BothBoundKernelsReadTheSameSums) {
  const matcher_kernels::Kernels* avx2 = matcher_kernels::avx2_kernels();
  const PlainKernelsReset reset;
  if (!avx2 || std::string(use_plain_matcher_kernels(false)) != avx2->name) {
    GTEST_SKIP() << "no AVX2 kernels on this machine";
  }
  const matcher_kernels::Kernels& plain = matcher_kernels::plain_kernels();
  for (const Limit& limit : LIMITS) {
    if (limit.window.area() > (1 << 21)) continue;
    SCOPED_TRACE(limit.what);
    const cv::Mat screen = screen_for(limit);
    const int out_cols = screen.cols - limit.window.width + 1;
    matcher_kernels::BoundTerms terms;
    terms.area = static_cast<double>(limit.window.area());
    terms.t2_per_d2 = 1.0;
    terms.t2_per_d2_high = 1.0;
    // Correlations that differ from window to window.
    std::vector<float> num(static_cast<std::size_t>(screen.cols));
    for (std::size_t x = 0; x < num.size(); ++x)
      num[x] = 1000.0f + static_cast<float>(x * 37 % 101);
    WindowSums sums(screen, limit.window.width, limit.window.height);
    for (const int y : rows_to_check(screen.rows - limit.window.height + 1)) {
      sums.move_to(y);
      // Every four windows, and runs that start and end off the four-wide steps.
      std::vector<std::pair<int, int>> runs{{1, std::min(out_cols, 7)},
                                            {std::max(0, out_cols - 6), out_cols}};
      for (int from = 0; from + 4 <= out_cols; from += 4) runs.emplace_back(from, from + 4);
      for (const auto& [from, end] : runs) {
        const double expected = plain.raise(terms, num.data(), sums.row(), from, end, 0.0);
        const double bound = avx2->raise(terms, num.data(), sums.row(), from, end, 0.0);
        EXPECT_GT(expected, 0.0);
        EXPECT_NEAR(bound, expected, 1e-9 * expected)
            << "windows " << from << " to " << end << " of row " << y;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::matcher_parts
