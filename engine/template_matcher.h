#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/target_images.h"

namespace vantrel {

// The best comparison of one search. similarity == 0 means nothing scored; then the other
// fields are absent / (0, 0).
struct MatchResult {
  double similarity = 0.0;
  std::optional<cv::Point> location;  // top-left corner in screen pixels
  cv::Size size{0, 0};                // the scaled target's (w, h)
  std::optional<std::string> target_name;
};

// Searches `screen` (CV_8UC3) for every target at the factors 0.6, 0.7, 0.8, 0.9 and 1.0
// with normalised correlation; returns the strictly best score in search order. Reads its
// inputs only. Exceptions from OpenCV pass through.
// The search bounds every comparison from a frequency-domain correlation first (on up to
// two threads) and runs matchTemplate only where a bound reaches the best exact score; its
// peak memory stays at or below that of comparing one by one.
MatchResult is_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets);

// The same search done one comparison at a time: resize, matchTemplate over the whole
// screen, minMaxLoc, for every target and factor. Gives exactly the result of
// is_image_match, many times slower; kept as the yardstick for tests and benchmarks.
MatchResult plain_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets);

// What is_image_match knows before comparing exactly: for every (target, factor) that
// fits, in search order, a number that the largest value of that comparison's score map
// cannot exceed (infinity where no bound is computed). Exposed for tests. Throws
// cv::Exception unless the screen and every target are non-empty CV_8UC3 pictures.
std::vector<double> match_score_bounds(const cv::Mat& screen,
                                       const std::vector<TargetImage>& targets);

}  // namespace vantrel
