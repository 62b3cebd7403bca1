#pragma once

// The transport of the DevTools client: finds a browser on disk, starts it with the DevTools
// pipe attached, moves bytes both ways and ends the browser's whole process tree. One
// implementation per platform (cdp_transport_posix.cpp, cdp_transport_windows.cpp).
//
// POSIX: the browser reads commands on fd 3 and writes on fd 4 (--remote-debugging-pipe);
// it runs in a process group of its own, so that one kill reaches every helper process.
// Windows: the two pipe handles are passed by value (--remote-debugging-io-pipes) and
// inherited through an explicit handle list; the browser runs in a job object that kills
// the whole tree when it is closed, also when our process dies.
//
// When our process dies without cleaning up, the kernel closes our pipe ends and the browser
// exits by itself within a second (measured); only its profile folder stays, which the next
// start removes (see cdp_profile.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cdp {

// Where Google Chrome is installed on this platform, most likely first. Only existing
// files are returned.
std::vector<std::filesystem::path> chrome_channel_candidates();

// Our own Chromium: the browser binary inside `folder` (none when it is empty), then (not on
// Windows) the system's Chromium. Only existing files are returned.
std::vector<std::filesystem::path> fallback_chromium_candidates(
    const std::filesystem::path& base_dir);

// One running browser with its DevTools pipe. Starting it starts a reader thread that hands
// every chunk of bytes the browser writes to `on_bytes`, and calls `on_closed` once when the
// browser's end of the pipe closes (it exited or was killed). Destroying the object kills
// the whole process tree, reaps it and joins the reader thread, in bounded time.
class BrowserProcess {
 public:
  using BytesFn = std::function<void(std::string_view)>;
  using ClosedFn = std::function<void()>;

  // Starts `executable` with `arguments` (UTF-8) and the pipe switches added. Throws
  // std::runtime_error naming the executable when the process cannot be created.
  BrowserProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                 BytesFn on_bytes, ClosedFn on_closed);
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  // Writes all bytes to the browser. Returns false when the pipe is broken or the browser
  // has not taken them within `timeout`. Safe to call from several threads if serialised.
  bool write(std::string_view bytes, std::chrono::milliseconds timeout);
  // Waits up to `timeout` for the browser process itself to exit and reaps it. True when
  // it has exited.
  bool wait_exit(std::chrono::milliseconds timeout);
  // Kills every process of the browser's tree at once. Never throws; may be called often.
  void kill_tree() noexcept;
  // The last few kilobytes the browser wrote to its standard error.
  std::string stderr_tail() const;
  // Waits up to `timeout` until everything the browser wrote to its standard error has been
  // taken in (its end is closed), so that stderr_tail() is complete. True when it has.
  bool wait_stderr_closed(std::chrono::milliseconds timeout) const;
  // The operating system's id of the browser process.
  std::int64_t pid() const;

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

// An exclusive lock on a file that lasts until release_owner_lock() or the end of this
// process, whichever comes first, so that a folder holding it is known to be in use.
// lock_owner_file creates the file when needed and writes our process id into it; it
// returns an opaque handle, or -1 when another holder has it (or it cannot be created).
std::intptr_t lock_owner_file(const std::filesystem::path& path);
void release_owner_lock(std::intptr_t handle) noexcept;

// Polls `flag` until it is set or `timeout` has passed; true when it was set.
bool wait_for_flag(const std::atomic<bool>& flag, std::chrono::milliseconds timeout);

// Makes writes to a pipe whose reader has gone fail with an error instead of a signal that
// ends the program. Idempotent.
void ignore_broken_pipe_signal() noexcept;

}  // namespace vantrel::cdp
