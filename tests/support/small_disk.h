#pragma once

#include <cstddef>
#include <filesystem>

namespace vantrel::test {

// A disk that really fills up and empties again: a tmpfs of `bytes` mounted on `folder` in a
// mount namespace of this process alone (inside a user namespace of its own where the process
// may not mount), unmounted when the object goes. Linux only. mounted() is false, with errno
// telling why, where the system allows neither namespace; the test then has nothing to fill.
// Each test case runs in a process of its own, so the namespace outlives no other case.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& folder, std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }

  // Writes `file` on the disk until the disk is full; true when the disk said so (ENOSPC).
  static bool fill(const std::filesystem::path& file);

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace vantrel::test
