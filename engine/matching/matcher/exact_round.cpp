// matchTemplate's own TM_CCOEFF_NORMED scores where the search needs them exactly: on a
// whole screen, or on the blocks of a score map around a few windows, with the scores that
// rounding alone produces set to 0.

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>

#include <opencv2/imgproc.hpp>

#include "engine/matching/matcher/parts.h"
#include "engine/matching/template_matcher.h"

namespace vantrel {

namespace matcher_parts {

namespace {

// matchTemplate's normalisation terms of a template for TM_CCOEFF_NORMED: its channel means
// and its norm (templNorm, the square root of area times the summed channel variances).
// `flat`: a template of one colour, for which matchTemplate gives 1 everywhere.
struct TemplateNorm {
  cv::Scalar mean;
  double norm = 0.0;
  double inv_area = 0.0;
  bool flat = false;
};

TemplateNorm template_norm(const cv::Mat& templ) {
  TemplateNorm out;
  cv::Scalar deviation;
  cv::meanStdDev(templ, out.mean, deviation);
  const double norm2 = deviation[0] * deviation[0] + deviation[1] * deviation[1] +
                       deviation[2] * deviation[2] + deviation[3] * deviation[3];
  out.inv_area = 1. / (static_cast<double>(templ.rows) * templ.cols);
  out.flat = norm2 < DBL_EPSILON;
  if (!out.flat) out.norm = std::sqrt(norm2) / std::sqrt(out.inv_area);
  return out;
}

// matchTemplate's denominator for the window at `x` of the row `sums` stands on, operation
// for operation: the window's spread times the template's norm, with its guard against
// rounding in windows of (nearly) one colour (0 there). `channel_sums` receives the
// window's sum per channel.
double window_denominator(const WindowSums& sums, int x, const TemplateNorm& templ,
                          std::array<double, 3>& channel_sums) {
  double window_mean2 = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    channel_sums[k] = sums.sum(x, static_cast<int>(k));
    window_mean2 += channel_sums[k] * channel_sums[k];
  }
  window_mean2 *= templ.inv_area;
  const double window_sum2 = sums.sum(x, 3);
  const double spread = window_sum2 - window_mean2;
  const double diff2 = spread > 0 ? spread : 0;
  return diff2 <= std::min(0.5, 10 * FLT_EPSILON * window_sum2) ? 0 : std::sqrt(diff2) * templ.norm;
}

}  // namespace

Axis block_axis(int scores, int templ, bool is_width) {
  const int wanted = std::min(std::max(cvRound(templ * 4.5), 256 - templ + 1), scores);
  int length = cv::getOptimalDFTSize(wanted + templ - 1);
  if (is_width) length = std::max(length, 2);
  return {std::min(length - templ + 1, scores), wanted};
}

std::pair<int, int> round_to_blocks(int first, int end, int scores, const Axis& axis) {
  int from = first / axis.block * axis.block;
  const int to = std::min((end + axis.block - 1) / axis.block * axis.block, scores);
  // Only a short last block alone is under `least`: every whole block is at least as long.
  if (to - from < axis.least) from = std::max(0, from - axis.block);
  return {from, to};
}

double numerator_allowance(double l1) { return 32.0 * FLT_EPSILON * 255.0 * l1; }

// Sets to 0 every score of `region` that rounding alone could have produced: where the
// numerator's allowance, divided by the window's denominator, reaches the score's size
// (the window or the template has too little spread for the score to mean anything), and
// everywhere for a template of one colour. Every other score stays as it is.
void drop_noise(const cv::Mat& screen, const cv::Mat& templ, const cv::Rect& windows,
                cv::Mat& scores) {
  const TemplateNorm norm = template_norm(templ);
  if (norm.flat) {
    scores.setTo(0.0);
    return;
  }
  const cv::Scalar total = cv::sum(templ);
  const double allowance = numerator_allowance(total[0] + total[1] + total[2]);
  WindowSums sums(screen, templ.cols, templ.rows);
  std::array<double, 3> channel_sums{};
  for (int y = 0; y < scores.rows; ++y) {
    sums.move_to(windows.y + y);
    float* row = scores.ptr<float>(y);
    for (int x = 0; x < scores.cols; ++x) {
      if (row[x] == 0.0f) continue;
      const double t = window_denominator(sums, windows.x + x, norm, channel_sums);
      if (std::fabs(static_cast<double>(row[x])) * t <= allowance) row[x] = 0.0f;
    }
  }
}

// The score map of `scaled` on the whole screen as the plain search takes it: matchTemplate,
// then the rounding noise set to 0 (for 8-bit BGR pictures, the only kind searched for).
cv::Mat scores_on_whole_screen(const cv::Mat& screen, const cv::Mat& scaled) {
  cv::Mat scores;
  cv::matchTemplate(screen, scaled, scores, cv::TM_CCOEFF_NORMED);
  if (screen.type() == CV_8UC3 && scaled.type() == CV_8UC3) {
    drop_noise(screen, scaled, cv::Rect(cv::Point(), scores.size()), scores);
  }
  return scores;
}

// Scores a pair on the whole screen and takes its largest score, as the plain search does.
void score_exactly(const cv::Mat& screen, const cv::Mat& image, Pair& pair) {
  cv::Mat scaled;
  cv::resize(image, scaled, cv::Size(), pair.factor, pair.factor, cv::INTER_LINEAR);
  cv::minMaxLoc(scores_on_whole_screen(screen, scaled), nullptr, &pair.value, nullptr, &pair.where);
  pair.scored = true;
}

}  // namespace matcher_parts

using namespace matcher_parts;

namespace {

// Turns the raw correlations of `region` (matchTemplate's TM_CCORR) into TM_CCOEFF_NORMED
// scores the way matchTemplate does it, operation for operation in double precision, with
// the window sums taken exactly from integers instead of from integral images: the same
// numbers, without two screen-sized double images.
void normalise_scores(const cv::Mat& screen, const cv::Mat& templ, ScoreRegion& region) {
  const TemplateNorm norm = template_norm(templ);
  if (norm.flat) {
    region.scores.setTo(1.0);
    return;
  }
  WindowSums sums(screen, templ.cols, templ.rows);
  std::array<double, 3> channel_sums{};
  for (int y = 0; y < region.scores.rows; ++y) {
    sums.move_to(region.windows.y + y);
    float* row = region.scores.ptr<float>(y);
    for (int x = 0; x < region.scores.cols; ++x) {
      const double t = window_denominator(sums, region.windows.x + x, norm, channel_sums);
      double num = row[x];
      for (std::size_t k = 0; k < 3; ++k) num -= channel_sums[k] * norm.mean[static_cast<int>(k)];
      if (std::fabs(num) < t) {
        num /= t;
      } else if (std::fabs(num) < t * 1.125) {
        num = num > 0 ? 1 : -1;
      } else {
        num = 0;
      }
      row[x] = static_cast<float>(num);
    }
  }
}

}  // namespace

ScoreRegion exact_scores_around(const cv::Mat& screen, const cv::Mat& templ, cv::Rect wanted) {
  const cv::Size scores(screen.cols - templ.cols + 1, screen.rows - templ.rows + 1);
  CV_Assert(screen.type() == CV_8UC3 && templ.type() == CV_8UC3 && !templ.empty() &&
            scores.width > 0 && scores.height > 0 && !wanted.empty() &&
            (wanted & cv::Rect(cv::Point(), scores)) == wanted);
  const auto [x0, x1] = round_to_blocks(wanted.x, wanted.x + wanted.width, scores.width,
                                        block_axis(scores.width, templ.cols, true));
  const auto [y0, y1] = round_to_blocks(wanted.y, wanted.y + wanted.height, scores.height,
                                        block_axis(scores.height, templ.rows, false));
  ScoreRegion region;
  region.windows = cv::Rect(x0, y0, x1 - x0, y1 - y0);
  const cv::Mat part =
      screen(cv::Range(y0, y1 + templ.rows - 1), cv::Range(x0, x1 + templ.cols - 1));
  cv::matchTemplate(part, templ, region.scores, cv::TM_CCORR);
  normalise_scores(screen, templ, region);
  return region;
}

}  // namespace vantrel
