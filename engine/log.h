#pragma once

#include <functional>
#include <string>

namespace vantrel {

// Receives one UTF-8 line per call. A line may begin with "\n" to open a section.
using LogFn = std::function<void(const std::string&)>;

// A log that drops every line, for callers that only want a count.
inline void discard_log(const std::string&) {}

}  // namespace vantrel
