#include "os/platform.h"

#include <windows.h>
#include <shlobj.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vantrel::platform {

std::filesystem::path executable_path() {
  // Grow the buffer until the whole path fits: long paths exceed MAX_PATH.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw std::runtime_error("실행 파일 경로를 알 수 없습니다");
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const std::wstring wide_name(name, name + std::strlen(name));  // ASCII
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (written == 0 || written >= size) return std::nullopt;
  value.resize(written);
  return std::filesystem::path(value);
}

bool running_as_admin() { return ::IsUserAnAdmin() != FALSE; }

void exit_now(int exit_code) noexcept {
  // mingw-w64's runtime has no quick_exit; _exit skips the atexit handlers, which run the
  // static destructors, in both runtimes alike.
  std::fflush(nullptr);
  ::_exit(exit_code);
}

std::size_t max_path_length() {
  // Long paths need both the program's manifest (longPathAware) and the system's consent;
  // ntdll answers for the two together (Windows 10 1607 and later; older ones have neither).
  using Query = BOOLEAN(NTAPI*)();
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto query = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<Query>(reinterpret_cast<void*>(
                                            ::GetProcAddress(ntdll, "RtlAreLongPathsEnabled")));
  if (query != nullptr && query() != FALSE) return 32767;
  return MAX_PATH - 1;
}

}  // namespace vantrel::platform
