#include "browser/transport.h"

#include <initializer_list>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "os/fs_util.h"
#include "os/platform.h"

namespace vantrel::cdp {

namespace {

namespace fs = std::filesystem;

void add_existing(std::vector<fs::path>& out, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  for (const fs::path& known : out) {
    if (fs::equivalent(known, path, ec)) return;
  }
  out.push_back(path);
}

// A Windows browser: where the registry's App Paths entry says it is, then under the usual
// folders `bases` (environment variables) with `suffix`, then under the system drive's program
// folders.
void add_windows_browser(std::vector<fs::path>& out, const char* exe_name,
                         std::initializer_list<const char*> bases, const fs::path& suffix) {
  for (const fs::path& registered : platform::registered_app_paths(exe_name)) {
    add_existing(out, registered);
  }
  for (const char* name : bases) {
    if (auto base = platform::environment_path(name)) add_existing(out, *base / suffix);
  }
  if (auto drive = platform::environment_path("HOMEDRIVE")) {
    fs::path root = *drive;
    root += "\\";
    add_existing(out, root / "Program Files" / suffix);
    add_existing(out, root / "Program Files (x86)" / suffix);
  }
}

std::vector<std::string> pipe_switches(const ExtraPipes& pipes) {
  std::vector<std::string> switches = {"--remote-debugging-pipe"};
  if (pipes.must_be_named) {
    // The browser reads the first handle and writes the second.
    switches.push_back("--remote-debugging-io-pipes=" + pipes.child_reads + "," +
                       pipes.child_writes);
  }
  return switches;
}

ChildProcess start_browser(const fs::path& executable, const std::vector<std::string>& arguments,
                           BrowserProcess::BytesFn on_bytes, BrowserProcess::ClosedFn on_closed) {
  ChildProcess::Setup setup;
  setup.executable = executable;
  setup.arguments = arguments;
  setup.pipe_switches = pipe_switches;
  setup.on_bytes = std::move(on_bytes);
  setup.on_closed = std::move(on_closed);
  try {
    return ChildProcess(std::move(setup));
  } catch (const SpawnError& e) {
    throw std::runtime_error("브라우저를 실행할 수 없습니다: " + path_to_utf8(executable) + " (" +
                             e.reason() + ")");
  }
}

}  // namespace

std::vector<fs::path> chrome_channel_candidates() {
  std::vector<fs::path> out;
  if constexpr (platform::IS_WINDOWS) {
    add_windows_browser(out, "chrome.exe", {"LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)"},
                        fs::path("Google") / "Chrome" / "Application" / "chrome.exe");
  } else if constexpr (platform::IS_MACOS) {
    add_existing(out, "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  } else {
    add_existing(out, "/opt/google/chrome/chrome");
  }
  return out;
}

std::vector<fs::path> fallback_chromium_candidates(const fs::path& folder) {
  std::vector<fs::path> out;
  if constexpr (platform::IS_WINDOWS) {
    if (!folder.empty()) add_existing(out, folder / "chrome.exe");
    // Every Windows 10 and 11 has Edge, which speaks the same protocol over the same pipe.
    add_windows_browser(out, "msedge.exe", {"PROGRAMFILES(X86)", "PROGRAMFILES", "LOCALAPPDATA"},
                        fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe");
  } else {
    if constexpr (platform::IS_MACOS) {
      add_existing(out, folder / "Chromium.app" / "Contents" / "MacOS" / "Chromium");
    }
    if (!folder.empty()) {
      add_existing(out, folder / "chrome");
      add_existing(out, folder / "chromium");
    }
    if constexpr (!platform::IS_MACOS) add_existing(out, "/usr/bin/chromium");
  }
  return out;
}

BrowserProcess::BrowserProcess(const fs::path& executable,
                               const std::vector<std::string>& arguments, BytesFn on_bytes,
                               ClosedFn on_closed)
    : child_(start_browser(executable, arguments, std::move(on_bytes), std::move(on_closed))) {}

}  // namespace vantrel::cdp
