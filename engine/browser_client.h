#pragma once

// Browser-automation client: drives Google Chrome or Chromium over the DevTools protocol
// through a pipe. This header is the interface that the capture run uses; the transport,
// the framing parser and the protocol layer sit behind it in their own files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::cdp {

struct LaunchOptions {
  // "chrome": the installed Google Chrome. Empty: our own Chromium (a `chromium` folder
  // beside the executable, else the system's Chromium).
  std::optional<std::string> channel;
  bool headless = false;  // the product always runs visible; benchmarks may compare
};

// Identifies one open page of the launched browser.
using PageId = std::string;

// Pages taller than this are captured in strips of at most this height and stitched, since a
// GPU may not render a taller texture in one piece.
inline constexpr int SCREENSHOT_STRIP_HEIGHT = 8192;
// A page taller than this (an endless feed) is captured down to this height only.
inline constexpr int MAX_SCREENSHOT_HEIGHT = 60000;

// How full-page screenshots are taken. automatic: one capture up to the strip height, strips
// above it. single and strips force one way, so that tests can compare the two.
enum class ScreenshotMode { automatic, single, strips };

// Settings for tests and benchmarks; the program uses the defaults.
struct ClientTuning {
  // Replaces the browser lookup of the launch without channel.
  std::optional<std::filesystem::path> executable;
  // Where throw-away profiles are made (and stale ones removed); empty: the system's
  // temporary folder.
  std::filesystem::path profile_root;
  ScreenshotMode screenshot_mode = ScreenshotMode::automatic;
  int strip_height = SCREENSHOT_STRIP_HEIGHT;
};

// One client with at most one launched browser. Every operation throws std::runtime_error
// with a readable message when it fails; every wait has a deadline, so no call hangs.
// Created, used and stopped on one thread; the client adds only its own reader thread.
// The destructor stops the client: no browser process and no temporary profile is left.
class Client {
 public:
  Client();
  explicit Client(ClientTuning tuning);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void start();
  void launch(const LaunchOptions& options);
  PageId new_page();
  void set_viewport(const PageId& page, int width, int height);
  // wait_until: "domcontentloaded". Fails with the browser's error text or a time-out
  // message naming the phase.
  void navigate(const PageId& page, const std::string& url, std::chrono::milliseconds timeout,
                const std::string& wait_until);
  void evaluate(const PageId& page, const std::string& expression);
  // A PNG of the whole page from its top, one pixel per CSS pixel, written atomically.
  void screenshot_full_page(const PageId& page, const std::filesystem::path& path);
  // The same, with the way of capturing forced (tests compare strips with one capture).
  void screenshot_full_page(const PageId& page, const std::filesystem::path& path,
                            ScreenshotMode mode);
  void close_page(const PageId& page);
  void close_browser();
  void stop();

  // The operating system's id of the launched browser process, 0 when there is none.
  std::int64_t browser_pid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::cdp
