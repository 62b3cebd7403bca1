#include "engine/template_matcher.h"

#include <array>

#include <opencv2/imgproc.hpp>

namespace vantrel {

namespace {

// The nearest doubles to 0.6 ... 1.0; 0.6 + i * 0.1 gives the same values.
constexpr std::array<double, 5> SCALE_FACTORS{0.6, 0.7, 0.8, 0.9, 1.0};

}  // namespace

MatchResult is_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets) {
  MatchResult best;
  for (const TargetImage& target : targets) {
    for (const double factor : SCALE_FACTORS) {
      cv::Mat scaled;
      cv::resize(target.image, scaled, cv::Size(), factor, factor, cv::INTER_LINEAR);
      if (screen.rows < scaled.rows || screen.cols < scaled.cols) continue;
      cv::Mat scores;
      cv::matchTemplate(screen, scaled, scores, cv::TM_CCOEFF_NORMED);
      double max_value = 0.0;
      cv::Point max_location;
      cv::minMaxLoc(scores, nullptr, &max_value, nullptr, &max_location);
      if (max_value > best.similarity) {
        best.similarity = max_value;
        best.location = max_location;
        best.size = scaled.size();
        best.target_name = target.name;
      }
    }
  }
  return best;
}

}  // namespace vantrel
