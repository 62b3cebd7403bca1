// Placeholder until the unit is written, so that everything links. Delete this file when
// the real implementation lands.
#include <stdexcept>
#include <string>

#include "engine/target_images.h"

namespace vantrel {

std::vector<TargetImage> load_targets(const LogFn&) { throw std::logic_error("load_targets: not built yet"); }
std::vector<TargetImage> load_targets(const std::filesystem::path&, const LogFn&) { throw std::logic_error("load_targets: not built yet"); }

}  // namespace vantrel
