#pragma once

#include <cstdint>
#include <optional>

namespace vantrel {

// The physical memory the machine has, in bytes (sysconf on POSIX, GlobalMemoryStatusEx on
// Windows); nothing where the system does not tell. Not what is free: that changes from one
// moment to the next, while what a program may plan on for its working buffers follows the
// machine's size.
std::optional<std::uint64_t> physical_memory_bytes();

}  // namespace vantrel
