#pragma once

// Browser-automation client: drives Google Chrome or Chromium over the DevTools protocol
// through a pipe. This header is the interface that the capture run uses; the transport,
// the framing parser and the protocol layer sit behind it in their own files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::cdp {

struct LaunchOptions {
  // "chrome": the installed Google Chrome. Empty: our own Chromium (in own_chromium_dir,
  // else the system's Chromium where the platform has one).
  std::optional<std::string> channel;
  bool headless = false;  // the product always runs visible; benchmarks may compare
  // The folder of our own Chromium build (the program's `chromium` folder); empty: none.
  std::filesystem::path own_chromium_dir;
};

// Identifies one open page of the launched browser.
using PageId = std::string;

// Pages taller than this are captured in strips of at most this height and stitched, since a
// GPU may not render a taller texture in one piece.
inline constexpr int SCREENSHOT_STRIP_HEIGHT = 8192;
// A page taller than this (an endless feed) is captured down to this height only.
inline constexpr int MAX_SCREENSHOT_HEIGHT = 60000;
// A capture holds at most this many pixels (a page as wide as the viewport, 60,000 px tall), so
// that a very wide page is cut higher up: its picture, and the search through it, stay within
// the memory of a tall page of the viewport's width.
inline constexpr long long MAX_SCREENSHOT_AREA = 1370LL * MAX_SCREENSHOT_HEIGHT;
// A page wider than this is captured from its left edge to this width: a visitor of the
// viewport sees its left part, and the search of a capture needs memory for its width as
// well as for its area.
inline constexpr int MAX_SCREENSHOT_WIDTH = 4096;

// What a full-page screenshot found out about the page beside its picture.
struct CaptureInfo {
  // The address of the document captured when the page had gone on to another document since
  // navigate() returned (a script sent it elsewhere while it was scrolled); empty when it stayed.
  std::string moved_to;
  // The whole page (or the scrolling box it was captured from) in CSS pixels, and the part of
  // it captured from its top left: less than the whole when a cap cut it.
  int page_width = 0;
  int page_height = 0;
  int width = 0;
  int height = 0;
  // How long, all together, and how many times the walk held a viewport for something to load.
  std::chrono::milliseconds held{0};
  int holds = 0;

  bool cut() const { return width < page_width || height < page_height; }
};

// Where a script of ours runs: in the page's own JavaScript world, where the page's scripts
// live and can change what it uses, or in an isolated world of ours beside it, which sees the
// same document and the browser's own built-ins.
enum class World { page, own };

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

// No browser to launch was found (as opposed to one that was found and did not start).
class BrowserNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One client with at most one launched browser. Every operation throws std::runtime_error
// with a readable message when it fails; every wait has a deadline, so no call hangs.
// JavaScript dialogs are answered as they open (alert, confirm and prompt dismissed,
// beforeunload accepted); print() does nothing and downloads are refused. A crashed page fails its
// own calls at once; a browser that has gone fails every pending and later call at once. Created,
// used and stopped on one thread; the client adds only its own reader thread. The destructor stops
// the client: no browser process and no temporary profile is left.
class Client {
 public:
  Client();
  explicit Client(ClientTuning tuning);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Prepares the client: removes profile folders that a killed program left behind.
  void start();
  // Starts a browser and waits (30 s at most) until it answers. channel "chrome": Google
  // Chrome where it is installed; fails with BrowserNotFound when it is not. No channel: the
  // browser in options.own_chromium_dir, else the system's Chromium (on Windows Microsoft
  // Edge), BrowserNotFound when there is none. A browser found that does not start fails with
  // its name, its path and the reason (its exit code, its last line on its standard error, or
  // no answer in time); nothing is left running.
  void launch(const LaunchOptions& options);
  // Opens a new blank page (tab): the last closed one, blanked, when there is one, so that a run
  // that opens one page at a time keeps one browser window and does not bring it to the front
  // at every visit. Fails at once when the browser has gone.
  PageId new_page();
  // Lays the page out at width x height CSS pixels, scale 1, without scroll bars.
  void set_viewport(const PageId& page, int width, int height);
  // Loads `url` as given and returns once this navigation's own document has fired the
  // event of wait_until ("domcontentloaded" or "load"). Fails with the browser's error text
  // (net::ERR_...) or with a time-out message naming the phase it was in; loading is
  // stopped then. An HTTP error status is a page like any other.
  void navigate(const PageId& page, const std::string& url, std::chrono::milliseconds timeout,
                const std::string& wait_until);
  // Runs a page script (awaiting a promise it returns, 10 s at most) in `world`; its result is
  // not used. A script error fails with the error's text. A page that leaves for another
  // document while the script's reply is on its way (scrolling can set that off) is not a
  // failure: the script ran.
  void evaluate(const PageId& page, const std::string& expression, World world = World::page);
  // A PNG of the whole page as a visitor first sees it, one pixel per CSS pixel, written
  // atomically (a reader never sees half a file). First the page is walked down a viewport at
  // a time, so that what loads as it comes into view loads: 3 s at most of stepping, however
  // tall the page is or grows, and a viewport that shows something the page watches coming
  // into view what may still load when seen (a frame, or an element given to an
  // IntersectionObserver that is empty or of an advertisement's size) is held until that has
  // filled or loaded, 3.5 s at most, 12 s at most in all, so that slots that wait to be seen for
  // a while load as well. The scripts that walk, measure and scroll the page run in our own
  // world, and what the page reports of its sizes is clamped to the caps. What that
  // started gets up to 3 s more, images up to 1.5 s; then the page is shown from its top, its
  // fixed and sticky parts get up to 0.5 s to end their transitions and animations, and it is
  // captured. A page whose document does not scroll but whose largest scrolling box fills the
  // viewport is walked and captured through that box: the viewport, then the rest of the box's
  // content below it as a visitor scrolling it sees it. Pages taller than
  // SCREENSHOT_STRIP_HEIGHT are taken in strips. The rows of frames whose documents the page
  // cannot read (those of other sites, drawn by renderers of their own that paint only what
  // the viewport shows) are taken with 100 px around them from the viewport, the page scrolled
  // to show them in its middle, once they have painted (1.5 s at most each), as long as the
  // page is no wider than its viewport. The capture is cut at MAX_SCREENSHOT_HEIGHT,
  // MAX_SCREENSHOT_WIDTH and MAX_SCREENSHOT_AREA. 60 s at most.
  CaptureInfo screenshot_full_page(const PageId& page, const std::filesystem::path& path);
  // The same, with the way of capturing forced (tests compare strips with one capture).
  CaptureInfo screenshot_full_page(const PageId& page, const std::filesystem::path& path,
                                   ScreenshotMode mode);
  // Closes the page: it is navigated to about:blank and kept for the next new_page (its
  // beforeunload handlers are accepted), or, when another page is kept already or the page
  // cannot be blanked, closed without running its beforeunload handlers. Closing a page that
  // is not open does nothing; fails only when the browser has gone.
  void close_page(const PageId& page);
  // Asks the browser to close, kills its whole process tree after 10 s at the latest, and
  // removes its profile. Does nothing when no browser runs.
  void close_browser();
  // close_browser, never failing; the client may be started again.
  void stop();

  // From now on new_page, set_viewport, navigate, evaluate and screenshot_full_page, and the
  // launch's wait for the browser's first answer, ask `check` at least every 50 ms while they
  // wait and give up with Interrupted (cdp/connection.h) once it answers true; what the
  // browser still does for them is dropped, and close_page and close_browser, which are not
  // stopped, leave it usable or gone. Empty: nothing stops them. Called on the client's thread.
  void set_stop_check(std::function<bool()> check);

  // The launched browser's name and version ("Google Chrome 120.0.6099.71"); empty when none
  // runs.
  std::string browser_description() const;

  // The operating system's id of the launched browser process, 0 when there is none.
  std::int64_t browser_pid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::cdp
