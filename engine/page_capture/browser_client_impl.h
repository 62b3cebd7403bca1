#pragma once

// The insides of Client, shared by browser_client.cpp (launching, pages, navigation) and
// page_capture.cpp (walking a page and capturing it). Not for the client's users.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "browser/live_browsers.h"
#include "browser/profile.h"
#include "browser/transport.h"
#include "cdp/connection.h"
#include "page_capture/browser_client.h"

namespace vantrel::cdp {

struct PageState {
  std::string session_id;
  std::string frame_id;
  // The loader of the document that the last navigate() waited for: a later one in the main
  // frame means the page went on to another document by itself.
  std::string loader_id;
};

// The document a page's main frame shows.
struct Document {
  std::string loader_id;
  std::string url;
};

struct Client::Impl {
  ClientTuning tuning;
  bool started = false;
  // The name of the events by which the page's world tells ours what the page watches; made
  // anew for every client, so that no page knows it beforehand.
  std::string channel;
  // Declared in this order so that they go in reverse: the process (and its reader thread,
  // which feeds the connection) first, the profile folder last, once the browser is gone.
  std::unique_ptr<BrowserProfile> profile;
  std::unique_ptr<Connection> connection;
  std::unique_ptr<BrowserProcess> process;
  // What the connection writes through; the reader thread reads it while answering dialogs,
  // so it is cleared before the process goes.
  std::atomic<BrowserProcess*> writer{nullptr};
  std::map<PageId, PageState> pages;
  // A closed page kept blank for the next new_page, so that the run keeps one window.
  std::optional<std::pair<PageId, PageState>> spare;
  std::function<bool()> stop_check;
  // "Google Chrome 120.0.6099.71": the browser launched and the version it gave; empty before.
  std::string description;

  // For the length of one operation, a stop asked for makes the connection's waits give up.
  class Stoppable {
   public:
    explicit Stoppable(Impl& m) : connection_(m.browser()) {
      connection_.set_stop_check(m.stop_check);
    }
    ~Stoppable() { connection_.set_stop_check({}); }
    Stoppable(const Stoppable&) = delete;
    Stoppable& operator=(const Stoppable&) = delete;

   private:
    Connection& connection_;
  };

  std::filesystem::path profile_root() const {
    if (!tuning.profile_root.empty()) return tuning.profile_root;
    return std::filesystem::temp_directory_path();
  }

  Connection& browser() {
    if (!connection) throw std::runtime_error("브라우저가 실행되고 있지 않습니다");
    return *connection;
  }

  const PageState& page(const PageId& id) {
    browser();
    auto it = pages.find(id);
    if (it == pages.end()) throw std::runtime_error("열려 있지 않은 페이지입니다: " + id);
    return it->second;
  }

  void discard_browser() noexcept {
    writer = nullptr;
    if (process) unregister_live_browser(process.get());
    process.reset();  // kills the tree, reaps it, joins the reader
    connection.reset();
    pages.clear();
    spare.reset();
    description.clear();
    profile.reset();  // removes the folder, now that nothing uses it
  }

  // Runtime.evaluate of `expression` (awaiting its promise) in our world of the document the
  // page's main frame shows now (see WORLD_NAME); `by_value`: the result comes as JSON.
  Reply evaluate_in_world(const PageState& page, const std::string& expression, bool by_value,
                          Deadline limit);
  // Runs `expression` in our world (awaiting its promise) for at most `limit`; only a page or
  // browser that has gone fails it, a slow or hostile page merely shortens it.
  void run_bounded(const PageState& page, const std::string& expression, Deadline limit);
  // Runs `expression` in our world (awaiting its promise) and returns its value; null when the
  // page failed it or did not answer by `limit`. Only a page or browser that has gone fails it.
  Json value_of(const PageState& page, const std::string& expression, Deadline limit);
  // Walks the page down and waits for what that started loading (see walk_script); returns how
  // long and how often it held viewports.
  std::pair<std::chrono::milliseconds, int> walk_down(const PageState& page, Deadline deadline);
  // The document the page's main frame shows now.
  Document document_of(const PageState& page, Deadline deadline);
  // Whether the page shows another document than the one navigate() waited for; when it
  // does, waits (NEW_DOCUMENT_WAIT at most) until that one has been parsed.
  bool went_on(const PageState& page, Deadline deadline);
  // Captures the page through its scrolling box `box` (scroller_geometry_script), at most
  // `limit` rows, into `path`; returns the rows of the whole.
  int capture_through_box(const PageState& page, const Json& box, int limit,
                          const std::filesystem::path& path, Deadline deadline);

  // fast: the browser compresses little, for strips that are compressed again when joined.
  std::vector<unsigned char> capture(const std::string& session, const Json& clip, bool fast,
                                     Deadline deadline);
  // beyond: the clip may reach outside the viewport (the view is resized for it); without
  // it, the clip is taken from what the viewport shows.
  std::uint64_t send_capture(const std::string& session, const Json& clip, bool fast,
                             bool beyond = true);
  // Waits for the capture `id` sent with these arguments (retrying once when the browser
  // could not capture) and returns the PNG.
  std::vector<unsigned char> finish_capture(std::uint64_t id, const std::string& session,
                                            const Json& clip, bool fast, Deadline deadline,
                                            bool beyond = true);
  // Captures the page's top `width` x `height` CSS pixels into `path`, in one capture or in
  // strips (see ScreenshotMode).
  void capture_page(const PageState& page, int width, int height, ScreenshotMode mode,
                    const std::filesystem::path& path, Deadline deadline);
};

}  // namespace vantrel::cdp
