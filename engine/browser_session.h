#pragma once

#include <optional>
#include <string>

#include "engine/browser_ops.h"
#include "engine/stop_event.h"

namespace vantrel {

// The reason in the row of a visit that a stop cut short.
inline const std::string VISIT_STOPPED = "중지 요청으로 방문을 마치지 못했습니다";

// The run's client, its browser and the page of the visit under way. Each resource is released
// once: an explicit close that fails is not repeated, the steps after it clean up instead.
// Destroying the session releases whatever is still open and never throws.
class BrowserSession {
 public:
  explicit BrowserSession(BrowserOps ops);
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  void start();
  // The installed Google Chrome first; any failure of it falls back to the client's Chromium.
  // When no browser starts, the failure names every one that was found and why it did not
  // start; only when none was found at all does it say which to install. A stop between the
  // two throws VISIT_STOPPED.
  void launch(const StopEvent& stop_event);
  // A new page at the viewport's size.
  void open_page();
  const std::string& page() const { return *page_; }
  const BrowserOps& ops() const { return ops_; }

  void close_page();
  // Closes the page, the browser and the client, in that order.
  void close();
  void shut_down_quietly() noexcept;

 private:
  BrowserOps ops_;
  bool started_ = false;
  bool launched_ = false;
  std::optional<std::string> page_;
};

}  // namespace vantrel
