// Placeholder until the unit is written, so that everything links. Delete this file when
// the real implementation lands.
#include <stdexcept>
#include <string>

#include "engine/similarity_text.h"

namespace vantrel {

std::string format_similarity(double) { throw std::logic_error("format_similarity: not built yet"); }

}  // namespace vantrel
