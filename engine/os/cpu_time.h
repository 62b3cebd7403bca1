#pragma once

namespace vantrel {

// The processor time this process has used so far, all its threads, user and system, in
// seconds (getrusage on POSIX, GetProcessTimes on Windows). For benchmarks on a shared
// machine, where it moves far less than the wall time.
double process_cpu_seconds();

}  // namespace vantrel
