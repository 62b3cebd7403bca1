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

std::vector<std::filesystem::path> registered_app_paths(const char* exe_name) {
  const std::string name(exe_name);
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" +
                           std::wstring(name.begin(), name.end());  // ASCII
  std::vector<std::filesystem::path> out;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    DWORD size = 0;
    // REG_SZ; a REG_EXPAND_SZ value comes expanded, as REG_SZ.
    const DWORD types = RRF_RT_REG_SZ;
    if (::RegGetValueW(root, key.c_str(), nullptr, types, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size < sizeof(wchar_t)) {
      continue;
    }
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(root, key.c_str(), nullptr, types, nullptr, value.data(), &size) !=
        ERROR_SUCCESS) {
      continue;
    }
    value.resize(::wcsnlen(value.data(), value.size()));
    // Some installers quote the path.
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) out.emplace_back(value);
  }
  return out;
}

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
