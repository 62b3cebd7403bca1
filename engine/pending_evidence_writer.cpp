// Placeholder until the unit is written, so that everything links. Delete this file when
// the real implementation lands.
#include <stdexcept>
#include <string>

#include "engine/evidence_writer.h"

namespace vantrel {

std::string get_domain(const std::string&) { throw std::logic_error("get_domain: not built yet"); }
std::filesystem::path save_evidence(cv::Mat&, const std::filesystem::path&, const MatchResult&, const std::string&) { throw std::logic_error("save_evidence: not built yet"); }
std::filesystem::path save_evidence(cv::Mat&, const std::filesystem::path&, const MatchResult&, const std::string&, const std::filesystem::path&) { throw std::logic_error("save_evidence: not built yet"); }

}  // namespace vantrel
