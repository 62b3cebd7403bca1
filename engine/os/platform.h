#pragma once

#include <filesystem>

// The small operating-system layer of the engine. Each function has one implementation per
// platform, in platform_posix.cpp and platform_windows.cpp.
namespace vantrel::platform {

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

}  // namespace vantrel::platform
