#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/matching/target_images.h"
#include "engine/matching/template_matcher.h"

namespace vantrel {

// A second, finer look at a screen after a detection, for the operator's judgement; it never
// changes the detection itself.

// The confirmed score from which a match counts as certain. Measured on pages made of real
// pictures (tests/bench/confirmation_bench): every shown creative confirms at 0.968 or more,
// every creative that a page does not show at 0.893 at most; the cut-off lies between.
inline constexpr double CERTAIN_SCORE = 0.93;
// A window with less than this share of the target's contrast is not the target, however
// well it correlates.
inline constexpr double MIN_CONTRAST_RATIO = 0.5;

// The best match found by the confirmation.
struct ConfirmedMatch {
  std::string target_name;
  double score = 0.0;     // matchTemplate's TM_CCOEFF_NORMED in colour, at `scale`
  double scale = 1.0;     // the factor the target file was resized by, a multiple of 0.01
  cv::Rect box;           // in screen pixels
  double contrast = 0.0;  // the window's spread over the resized target's (all channels)
  bool certain = false;   // score >= CERTAIN_SCORE and contrast >= MIN_CONTRAST_RATIO
};

// The judgement as the record words it: "확실" or "검토 필요".
const char* judgement_text(bool certain);

// Searches again around the few best distinct windows of every target. A correlation of
// brightness on the screen reduced to an eighth in each direction (a quarter or half where
// a target's side is short), at each of the matcher's factors, proposes up to three windows
// per target; the best of each target, the best four others and the specified winner's
// window are swept on the screen reduced to half, in steps of 0.02 within 0.05 below to 0.05
// above the factors that proposed them (never above 1), climbing from the proposing factor
// while the score rises; the three best of the sweep are searched at full size, in colour
// with TM_CCOEFF_NORMED, climbing in steps of 0.01 from the swept factor, at most 0.03 away.
// Of one window's scores within 0.006 of its best, the largest factor is taken (a creative
// with rounded corners scores as well a little smaller). Returns the best match (windows
// with enough contrast first); nothing when `specified` has no location or target. Reads its
// inputs only; exceptions from OpenCV pass through.
std::optional<ConfirmedMatch> confirm_match(const cv::Mat& screen,
                                            const std::vector<TargetImage>& targets,
                                            const MatchResult& specified);

// The text that the record and the evidence notes give: "타겟: b.png, 점수: 0.9731, 배율:
// 0.75, 영역: x=10 y=20 w=225 h=188, 판정: 확실".
std::string confirmation_text(const ConfirmedMatch& confirmed);

// Whether the confirmed match names another target than `specified`, or a place that
// overlaps the specified box by less than half of the larger of the two boxes.
bool confirmation_differs(const ConfirmedMatch& confirmed, const MatchResult& specified);

}  // namespace vantrel
