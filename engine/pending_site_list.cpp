// Placeholder until the unit is written, so that everything links. Delete this file when
// the real implementation lands.
#include <stdexcept>
#include <string>

#include "engine/site_list.h"

namespace vantrel {

std::vector<std::string> load_urls(const LogFn&) { throw std::logic_error("load_urls: not built yet"); }
std::vector<std::string> load_urls(const std::filesystem::path&, const LogFn&) { throw std::logic_error("load_urls: not built yet"); }

}  // namespace vantrel
