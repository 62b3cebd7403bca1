#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::test {

// Whether a test may make symbolic links: Windows allows that only with a privilege (or in
// developer mode), so there a set-up does without them.
#ifdef _WIN32
inline constexpr bool CAN_MAKE_LINKS = false;
#else
inline constexpr bool CAN_MAKE_LINKS = true;
#endif

// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes out of scope.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vantrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const {
    return path_ / child;
  }

 private:
  std::filesystem::path path_;
};

// The whole content of a file, byte for byte; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace vantrel::test
