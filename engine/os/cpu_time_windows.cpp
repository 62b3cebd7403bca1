/*
 * Adds the kernel and user time from GetProcessTimes, or returns 0.0 when the call fails.
 */
#include "os/cpu_time.h"

#include <windows.h>

namespace vantrel {

double process_cpu_seconds() {
  FILETIME created{};
  FILETIME ended{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0.0;
  // Units of 100 ns.
  const auto seconds = [](const FILETIME& t) {
    // The halves form one 64-bit count: high 1 and low 0 give 4294967296 ticks, about 429.5
    // seconds.
    const ULONGLONG ticks = (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<double>(ticks) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

}  // namespace vantrel
