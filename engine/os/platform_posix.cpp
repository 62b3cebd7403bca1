#include "os/platform.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "os/error_text.h"

namespace vantrel::platform {

std::filesystem::path executable_path() {
#if defined(__linux__)
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("실행 파일 경로를 알 수 없습니다: " + describe_error(ec));
  return path;
#else
#error "executable_path() needs an implementation for this platform"
#endif
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

bool running_as_admin() { return ::geteuid() == 0; }

std::vector<std::filesystem::path> registered_app_paths(const char*) { return {}; }

void exit_now(int exit_code) noexcept {
  std::fflush(nullptr);
  std::quick_exit(exit_code);
}

std::size_t max_path_length() { return PATH_MAX - 1; }

}  // namespace vantrel::platform
