#include "os/memory/system_memory.h"

#include <windows.h>

namespace vantrel {

std::optional<std::uint64_t> physical_memory_bytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return std::nullopt;
  return status.ullTotalPhys;
}

}  // namespace vantrel
