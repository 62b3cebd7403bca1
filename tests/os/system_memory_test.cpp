#include "os/memory/system_memory.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os/cpu_time.h"
#include "os/platform.h"

namespace vantrel {
namespace {

// The matcher sizes its work buffers from this figure: a wrong unit (pages, kilobytes)
// would give it a budget a thousand times off.
TEST(SystemMemory, GivesTheMachinesPhysicalMemoryInBytes) {
  const auto bytes = physical_memory_bytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GE(*bytes, std::uint64_t{256} << 20);
  EXPECT_LT(*bytes, std::uint64_t{1} << 50);
  if constexpr (!platform::IS_WINDOWS) {
    // The kernel's own count, in KiB.
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    std::uint64_t kib = 0;
    while (meminfo >> name >> kib && name != "MemTotal:") meminfo.ignore(256, '\n');
    ASSERT_EQ(name, "MemTotal:");
    EXPECT_EQ(*bytes / 1024, kib);
  }
}

// The benchmarks' CPU figure: every thread's time, in seconds. Two threads spin until the
// figure has grown by 0.2 s; it cannot have grown by more than two threads' wall time.
TEST(SystemCpuTime, CountsEveryThreadInSeconds) {
  const auto start = std::chrono::steady_clock::now();
  const double before = process_cpu_seconds();
  std::atomic<bool> done{false};
  const auto spin = [&] {
    while (!done && process_cpu_seconds() - before < 0.2 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    }
    done = true;
  };
  std::thread helper(spin);
  spin();
  helper.join();
  const double used = process_cpu_seconds() - before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(used, 0.2);
  EXPECT_LE(used, 2 * wall + 0.05);
}

}  // namespace
}  // namespace vantrel
