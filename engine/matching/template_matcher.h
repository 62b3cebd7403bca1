#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/matching/target_images.h"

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
// Scores that rounding alone could have produced count as 0: matchTemplate correlates in
// single precision, and its numerator is allowed an error of 32 units in the last place of
// 255 * (sum of the scaled target's values); a window whose score is no larger than that
// error over the score's denominator (the spread of the window times that of the scaled
// target) scores 0, and so does every window of a scaled target of one colour. Every other
// score is matchTemplate's own.
// Runs on every logical core, within a budget of memory; the result is that of
// plain_image_match.
MatchResult is_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets);

// Thrown by is_image_match_stoppable when its stop function says so.
struct MatchStopped : std::runtime_error {
  MatchStopped() : std::runtime_error("이미지 검색이 중지되었습니다") {}
};

// The same search, asking `stop_requested` (from several threads at once; may be empty)
// every few tens of milliseconds of each thread's work and throwing MatchStopped once it
// returns true. A target too small or too large for the bound round (under 16 or over 2^21
// pixels at some factor) is compared in one piece, which is not interrupted.
MatchResult is_image_match_stoppable(const cv::Mat& screen, const std::vector<TargetImage>& targets,
                                     const std::function<bool()>& stop_requested);

// The same search done one comparison at a time: resize, matchTemplate over the whole
// screen, the rounding noise set to 0, minMaxLoc, for every target and factor. Gives exactly the
// result of is_image_match, many times slower; kept as the yardstick for tests and benchmarks.
MatchResult plain_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets);

// What is_image_match knows before comparing exactly, for every (target, factor) that
// fits, in search order: numbers that the values of that comparison's score map cannot
// exceed, one for the whole map and one per block of it (row-major, blocks of
// score_block_size); infinity and no blocks where no bound is computed. Exposed for tests.
// Throws cv::Exception unless the screen and every target are non-empty CV_8UC3 pictures.
struct ScoreBounds {
  double upper = 0.0;
  std::vector<double> blocks;
};
std::vector<ScoreBounds> match_score_bounds(const cv::Mat& screen,
                                            const std::vector<TargetImage>& targets);

// matchTemplate correlates its score map in blocks, each in a transform of its own; the
// block size it takes for a template of size `templ` on a screen of size `screen` (the last
// block of a row or column may be shorter). Throws cv::Exception if the template does not
// fit.
cv::Size score_block_size(cv::Size screen, cv::Size templ);

// matchTemplate(screen, templ, TM_CCOEFF_NORMED) on the windows `wanted` only (top-left
// corners, inside the score map), bit for bit as on the whole screen with this program's
// OpenCV (is_image_match checks that once before relying on it): `windows` is `wanted`
// rounded out to whole blocks (a short last block takes its neighbour along), `scores`
// their scores. Only the part of the screen those blocks read is correlated (TM_CCORR),
// then normalised as matchTemplate does, from exact window sums. Both pictures CV_8UC3.
// Throws cv::Exception for a window outside the score map and for what OpenCV refuses.
struct ScoreRegion {
  cv::Rect windows;
  cv::Mat scores;  // CV_32F, windows.size()
};
ScoreRegion exact_scores_around(const cv::Mat& screen, const cv::Mat& templ, cv::Rect wanted);

// Whether exact_scores_around gives this OpenCV's own scores on a small screen, checked
// once per process when first asked. The first search checks this and more: that the bounds
// hold and that the answer is the plain search's, on a small fixed case.
bool exact_scores_agree_with_opencv();

// After the first search found the fast search disagreeing with the plain search on this
// OpenCV: the operator's line that says so and that the plain search is used from then on,
// the first time it is asked for; nothing otherwise.
std::optional<std::string> take_matcher_notice();

}  // namespace vantrel
