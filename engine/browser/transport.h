#pragma once

// The transport of the DevTools client: finds a browser on disk, starts it with the DevTools
// pipe attached, moves bytes both ways and ends the browser's whole process tree. The
// operating system's side (spawning, pipes, process groups and job objects) is the OS layer's
// child process (os/process/process.h); this adds what makes the child a browser.
//
// The browser reads commands on one pipe and writes replies and events on the other
// (--remote-debugging-pipe); on Windows it is told the two handles
// (--remote-debugging-io-pipes) and finds them as well at the C runtime's descriptors 3 and 4,
// where a Chrome older than that switch looks; elsewhere it finds them at descriptors 3 and 4.
//
// When our process dies without cleaning up, the system closes our pipe ends and the browser
// exits by itself within a second (measured); only its profile folder stays, which the next
// start removes (see profile.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/process/process.h"

namespace vantrel::cdp {

// Where Google Chrome is installed on this platform, most likely first (on Windows: the
// registry's App Paths entry, per user then per machine, then the usual folders). Only
// existing files are returned, each once.
std::vector<std::filesystem::path> chrome_channel_candidates();

// Our own Chromium: the browser binary inside `folder` (none when it is empty), then the
// system's Chromium, or on Windows Microsoft Edge (App Paths, then its usual folders), as the
// last resort. Only existing files are returned, each once.
std::vector<std::filesystem::path> fallback_chromium_candidates(
    const std::filesystem::path& base_dir);

// One running browser with its DevTools pipe. Starting it starts a reader thread that hands
// every chunk of bytes the browser writes to `on_bytes`, and calls `on_closed` once when the
// browser's end of the pipe closes (it exited or was killed). Destroying the object kills
// the whole process tree, reaps it and joins the reader thread, in bounded time.
class BrowserProcess {
 public:
  using BytesFn = ChildProcess::BytesFn;
  using ClosedFn = ChildProcess::ClosedFn;

  // Starts `executable` with `arguments` (UTF-8) and the pipe switches added. Throws
  // std::runtime_error naming the executable when the process cannot be created.
  BrowserProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                 BytesFn on_bytes, ClosedFn on_closed);

  // Writes all bytes to the browser. Returns false when the pipe is broken or the browser
  // has not taken them within `timeout`. Safe to call from several threads if serialised.
  bool write(std::string_view bytes, std::chrono::milliseconds timeout) {
    return child_.write(bytes, timeout);
  }
  // Waits up to `timeout` for the browser process itself to exit and reaps it. True when
  // it has exited.
  bool wait_exit(std::chrono::milliseconds timeout) { return child_.wait_exit(timeout); }
  // Kills every process of the browser's tree at once. Never throws; may be called often.
  void kill_tree() noexcept { child_.kill_tree(); }
  // The code the browser exited with, once wait_exit has seen it exit; empty before and when
  // a signal ended it.
  std::optional<int> exit_code() const { return child_.exit_code(); }
  // The last few kilobytes the browser wrote to its standard error.
  std::string stderr_tail() const { return child_.stderr_tail(); }
  // Waits up to `timeout` until everything the browser wrote to its standard error has been
  // taken in (its end is closed), so that stderr_tail() is complete. True when it has.
  bool wait_stderr_closed(std::chrono::milliseconds timeout) const {
    return child_.wait_stderr_closed(timeout);
  }
  // The operating system's id of the browser process.
  std::int64_t pid() const { return child_.pid(); }

 private:
  ChildProcess child_;
};

}  // namespace vantrel::cdp
