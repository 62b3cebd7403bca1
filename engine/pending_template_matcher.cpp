// Placeholder until the unit is written, so that everything links. Delete this file when
// the real implementation lands.
#include <stdexcept>
#include <string>

#include "engine/template_matcher.h"

namespace vantrel {

MatchResult is_image_match(const cv::Mat&, const std::vector<TargetImage>&) { throw std::logic_error("is_image_match: not built yet"); }

}  // namespace vantrel
