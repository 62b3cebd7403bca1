/*
 * Drives the supplied browser operations through a run: start, launch, a page opened and closed
 * per visit, then close. The two flags and the page id record what is open, so both closing paths
 * release only that. When close() throws midway, the later flags stay set for shut_down_quietly(),
 * which the destructor also calls.
 */
#include "engine/browser_session.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "engine/failure_text.h"
#include "engine/settings.h"

namespace vantrel {

BrowserSession::BrowserSession(BrowserOps ops) : ops_(std::move(ops)) {}

BrowserSession::~BrowserSession() { shut_down_quietly(); }

void BrowserSession::start() {
  ops_.start();
  started_ = true;
}

void BrowserSession::launch(const StopEvent& stop_event) {
  std::optional<std::string> chrome_failure;
  try {
    ops_.launch(std::string("chrome"));
    launched_ = true;
    return;
  } catch (const BrowserNotFound&) {
  } catch (const std::exception& e) {
    chrome_failure = describe_failure(e);
  } catch (...) {
    chrome_failure = "알 수 없는 오류";
  }
  if (stop_event.is_set()) throw std::runtime_error(VISIT_STOPPED);
  try {
    ops_.launch(std::nullopt);
  } catch (const BrowserNotFound&) {
    // Chrome was found but failed, and now nothing else is found: Chrome's reason is thrown
    // instead of the not-found error.
    if (chrome_failure) throw std::runtime_error(*chrome_failure);
    throw;
  } catch (const std::exception& e) {
    if (chrome_failure) throw std::runtime_error(*chrome_failure + " / " + describe_failure(e));
    throw;
  }
  launched_ = true;
}

void BrowserSession::open_page() {
  page_ = ops_.new_page();
  // page_ is already set, so if this throws, close_page() can still release the page.
  ops_.set_viewport(*page_, VIEWPORT_WIDTH, VIEWPORT_HEIGHT);
}

void BrowserSession::close_page() {
  if (!page_) return;
  const std::string page = std::exchange(page_, std::nullopt).value();
  ops_.close_page(page);
}

void BrowserSession::close() {
  close_page();
  if (std::exchange(launched_, false)) ops_.close_browser();
  if (std::exchange(started_, false)) ops_.stop();
}

void BrowserSession::shut_down_quietly() noexcept {
  try {
    close_page();
  } catch (...) {
  }
  // Its own try block, so a page that fails to close cannot keep the browser open.
  try {
    if (std::exchange(launched_, false)) ops_.close_browser();
  } catch (...) {
  }
  try {
    if (std::exchange(started_, false)) ops_.stop();
  } catch (...) {
  }
}

}  // namespace vantrel
