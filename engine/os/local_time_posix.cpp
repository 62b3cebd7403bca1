#include "os/local_time.h"

namespace vantrel {

std::string format_local_time(std::time_t when, const char* format) {
  std::tm parts{};
  if (::localtime_r(&when, &parts) == nullptr) return {};
  char buffer[256];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

std::optional<int> local_utc_offset_minutes(std::time_t when) {
  std::tm parts{};
  if (::localtime_r(&when, &parts) == nullptr) return std::nullopt;
  return static_cast<int>(parts.tm_gmtoff / 60);
}

}  // namespace vantrel
