#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel {

// What a screenshot found out about the page beside its picture.
struct CaptureFacts {
  // The address the page showed when it was captured, when it had gone on by itself to another
  // document after loading (a page that sends its visitor elsewhere when scrolled); else empty.
  std::string moved_to;
  // The whole page in pixels and the part of it that the capture holds, from its top left:
  // less when the capture was cut.
  int page_width = 0;
  int page_height = 0;
  int width = 0;
  int height = 0;

  bool cut() const { return width < page_width || height < page_height; }
};

// No browser of the kind asked for is on this computer (as opposed to one that did not start).
class BrowserNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operations a run performs on one browser-automation client, as plain function values.
// Every operation throws an exception with a readable message when it fails. A value of this
// type owns its client: the client lives as long as the last copy of these functions.
struct BrowserOps {
  std::function<void()> start;
  // channel "chrome" is the installed Google Chrome; no channel is the client's own Chromium
  // (on Windows, without one, Microsoft Edge). Throws BrowserNotFound when there is no such
  // browser, anything else when one was found and did not start.
  std::function<void(const std::optional<std::string>& channel)> launch;
  std::function<std::string()> new_page;  // returns the page's id
  std::function<void(const std::string& page, int width, int height)> set_viewport;
  std::function<void(const std::string& page, const std::string& url,
                     std::chrono::milliseconds timeout, const std::string& wait_until)>
      navigate;
  std::function<void(const std::string& page, const std::string& expression)> evaluate;
  // Captures the whole page into the PNG file at `path` and returns what it found out.
  std::function<CaptureFacts(const std::string& page, const std::filesystem::path& path)>
      screenshot;
  std::function<void(const std::string& page)> close_page;
  std::function<void()> close_browser;
  std::function<void()> stop;
  // Optional: the launched browser's name and version ("Google Chrome 120.0.6099.71").
  std::function<std::string()> browser_description;
  // Optional: from now on the client's page operations and its launch give up, failing, soon
  // after `stopped` answers true (within a tenth of a second), so that a stop need not wait
  // for a page that does not answer. close_page and close_browser are not cut short.
  std::function<void(std::function<bool()> stopped)> watch_stop;
};

// A fresh, unstarted browser-automation client behind BrowserOps, launching visible browsers;
// without a channel it takes the browser in `own_chromium_dir` when there is one there.
// The client is created here, on the calling thread; it stops itself when the last copy of
// the returned functions is destroyed.
BrowserOps make_client_browser(const std::filesystem::path& own_chromium_dir);
BrowserOps make_client_browser();  // with the `chromium` folder beside the executable

// Ends every browser that a run of this process launched and that still runs, with its
// process tree and profile folder, for the program's way out while a run may still be going
// on; that run's later browser calls then fail. Never throws; about a second per browser.
void end_all_browsers() noexcept;

}  // namespace vantrel
