#include "os/system_memory.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantrel
