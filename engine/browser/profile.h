#pragma once

// Throw-away browser profiles. Each launch gets a fresh folder "vantrel-browser-*" under a
// root folder (the system's temporary folder by default), holding the profile itself and a
// lock file that marks the folder as owned by a live process. A folder whose lock nobody
// holds was left behind by a program that was killed, and is removed at the next start.

#include <filesystem>

#include "os/process/process.h"

namespace vantrel::cdp {

inline constexpr char PROFILE_PREFIX[] = "vantrel-browser-";

class BrowserProfile {
 public:
  // Creates a fresh profile folder under `root` (created if missing) and takes its lock.
  // Throws std::runtime_error naming the folder on failure.
  explicit BrowserProfile(const std::filesystem::path& root);
  // Removes the folder with everything in it. Call only after the browser has exited.
  ~BrowserProfile();
  BrowserProfile(const BrowserProfile&) = delete;
  BrowserProfile& operator=(const BrowserProfile&) = delete;

  // The folder to pass to the browser as --user-data-dir.
  const std::filesystem::path& user_data_dir() const { return user_data_dir_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path user_data_dir_;
  OwnerLock lock_;
};

// Removes every profile folder under `root` that no live process holds. Never throws;
// folders that cannot be removed now are left for a later start.
void remove_stale_profiles(const std::filesystem::path& root) noexcept;

}  // namespace vantrel::cdp
