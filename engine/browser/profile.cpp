#include "browser/profile.h"

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "os/fs_util.h"

namespace vantrel::cdp {

namespace {

constexpr char LOCK_FILE[] = "owner.lock";
constexpr char PROFILE_FOLDER[] = "profile";
// A folder without a lock file may be one that another program is creating this instant.
constexpr auto UNLOCKED_GRACE = std::chrono::minutes(2);

// Compared in the system's own form: on Windows a name outside the ANSI code page cannot be
// turned into a narrow string at all.
bool starts_with_prefix(const std::filesystem::path& name) {
  static const std::filesystem::path::string_type prefix =
      std::filesystem::path(PROFILE_PREFIX).native();
  return name.native().compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

BrowserProfile::BrowserProfile(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 50 && folder_.empty(); ++attempt) {
    auto candidate = root / (std::string(PROFILE_PREFIX) + std::to_string(random()) + "-" +
                             std::to_string(counter++));
    if (std::filesystem::create_directory(candidate, ec)) folder_ = candidate;
  }
  if (folder_.empty()) {
    throw std::runtime_error("브라우저 임시 프로필 폴더를 만들 수 없습니다: " + path_to_utf8(root));
  }
  lock_ = lock_owner_file(folder_ / LOCK_FILE);
  user_data_dir_ = folder_ / PROFILE_FOLDER;
  if (!lock_ || !std::filesystem::create_directory(user_data_dir_, ec)) {
    lock_.release();
    std::filesystem::remove_all(folder_, ec);
    throw std::runtime_error("브라우저 임시 프로필 폴더를 만들 수 없습니다: " +
                             path_to_utf8(folder_));
  }
}

BrowserProfile::~BrowserProfile() {
  std::error_code ec;
  std::filesystem::remove_all(user_data_dir_, ec);
  // The profile goes while we still hold the lock, so no other start takes the folder for a
  // stale one halfway; the lock file itself is closed first, since Windows deletes no open
  // file.
  lock_.release();
  std::filesystem::remove_all(folder_, ec);
}

void remove_stale_profiles(const std::filesystem::path& root) noexcept {
  try {
    std::error_code ec;
    std::vector<std::filesystem::path> stale;
    for (auto it = std::filesystem::directory_iterator(root, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (!starts_with_prefix(it->path().filename())) continue;
      std::error_code type_ec;
      if (!it->is_directory(type_ec)) continue;
      const auto lock_path = it->path() / LOCK_FILE;
      if (!std::filesystem::exists(lock_path, type_ec)) {
        const auto age = std::filesystem::file_time_type::clock::now() -
                         std::filesystem::last_write_time(it->path(), type_ec);
        if (!type_ec && age > UNLOCKED_GRACE) stale.push_back(it->path());
        continue;
      }
      if (!lock_owner_file(lock_path)) continue;  // a live owner holds it
      stale.push_back(it->path());
    }
    for (const auto& folder : stale) std::filesystem::remove_all(folder, ec);
  } catch (...) {
  }
}

}  // namespace vantrel::cdp
