#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

// The small operating-system layer of the engine. Each function has one implementation per
// platform, in platform_posix.cpp and platform_windows.cpp.
namespace vantrel::platform {

// Which system this build is for, for code that differs only in data (where programs are
// installed, what their files are called), so that it needs no preprocessor test of its own.
#if defined(_WIN32)
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif
#if defined(__APPLE__)
inline constexpr bool IS_MACOS = true;
#else
inline constexpr bool IS_MACOS = false;
#endif

// The value of the environment variable `name` (ASCII) as a path; nothing when it is unset or
// empty. Windows reads it in UTF-16, so that any folder name survives.
std::optional<std::filesystem::path> environment_path(const char* name);

// Where the registry's App Paths entry of the program `exe_name` ("chrome.exe", ASCII) says it
// is, per user first, then per machine, as installers record it; without quotes and with its
// environment variables expanded. Empty on other systems and when there is no entry.
std::vector<std::filesystem::path> registered_app_paths(const char* exe_name);

// Full path of the running executable as the operating system records it
// (/proc/self/exe on Linux, GetModuleFileNameW on Windows). Throws std::runtime_error
// if the system cannot tell, which does not happen on a working system.
std::filesystem::path executable_path();

// True when the process runs with administrator rights (root on POSIX).
bool running_as_admin();

// Ends the process at once with `exit_code`, as std::quick_exit does: the C streams are
// flushed, but no destructor of a static object and no atexit handler runs, so that a thread
// still working cannot meet a destroyed object. Handlers registered with std::at_quick_exit
// run on POSIX; on Windows nothing of ours registers any.
[[noreturn]] void exit_now(int exit_code) noexcept;

// The longest full path that this process can hand to the file system, counted in the units
// of std::filesystem::path::native(): on Windows MAX_PATH less its terminating NUL (259 UTF-16
// units), or 32767 when the program is long-path aware and the system allows long paths; on
// POSIX PATH_MAX less its NUL, in bytes.
std::size_t max_path_length();

}  // namespace vantrel::platform
