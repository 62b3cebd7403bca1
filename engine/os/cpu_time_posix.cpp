/*
 * Adds the user and system time that getrusage reports for the process, each converted from
 * seconds plus microseconds.
 */
#include "os/cpu_time.h"

#include <sys/resource.h>

namespace vantrel {

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace vantrel
