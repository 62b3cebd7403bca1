#include "os/local_time.h"

namespace vantrel {

std::string format_local_time(std::time_t when, const char* format) {
  std::tm parts{};
  if (::localtime_s(&parts, &when) != 0) return {};
  char buffer[256];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

}  // namespace vantrel
