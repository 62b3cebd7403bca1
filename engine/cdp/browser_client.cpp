#include "cdp/browser_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cdp/cdp_browser_settings.h"
#include "cdp/cdp_connection.h"
#include "cdp/cdp_profile.h"
#include "cdp/cdp_protocol.h"
#include "cdp/cdp_transport.h"
#include "cdp/png_stitch.h"
#include "os/fs_util.h"

namespace vantrel::cdp {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto LAUNCH_TIMEOUT = seconds(30);
constexpr auto NEW_PAGE_TIMEOUT = seconds(30);
constexpr auto SHORT_TIMEOUT = seconds(10);
constexpr auto SCREENSHOT_TIMEOUT = seconds(60);
constexpr auto SETTLE_TIMEOUT = seconds(4);
constexpr auto CLOSE_TIMEOUT = seconds(10);
constexpr auto WRITE_TIMEOUT = seconds(10);

// Before a capture the page is walked down as a visitor would scroll it, so that what loads
// when it comes into view (advertisement slots, lazy images, endless feeds) does load: one
// viewport per step, two animation frames each (the second lets intersection observers
// run), until the bottom, MAX_SCREENSHOT_HEIGHT or the time below, however the page grows.
// Scrolling is instant even where the page asks for smooth scrolling.
constexpr auto WALK_TIME = milliseconds(3000);
// A step that shows something the page watches (see WATCH_SCRIPT) for the first time is held
// this long: slots that count a view only after one to two seconds in sight (as viewable-
// impression tags do) then load. Holds add up to VIEW_BUDGET at most, which covers the
// first four or so such viewports of a page: a page with several slots costs up to that much
// more per visit, a page that watches nothing costs nothing more.
constexpr auto VIEW_TIME = milliseconds(2500);
constexpr auto VIEW_BUDGET = milliseconds(12000);
// Then what the walk started loading gets this long to finish ...
constexpr auto LOAD_WAIT = seconds(3);
// ... where the page counts as loaded once nothing has loaded for this long.
constexpr auto NETWORK_QUIET = milliseconds(500);
// A page that went on to another document is given this long to show it before it is walked.
constexpr auto NEW_DOCUMENT_WAIT = seconds(10);

// Runs in every document before the page's own scripts: notes which elements the page gives
// to an IntersectionObserver, for the walk to hold the viewports that show them.
constexpr char WATCH_SCRIPT[] = R"JS((() => {
  const Observer = window.IntersectionObserver;
  if (typeof Observer !== 'function') return;
  const watched = new Set();
  const of = new WeakMap();
  const mine = (observer) => {
    let set = of.get(observer);
    if (!set) { set = new Set(); of.set(observer, set); }
    return set;
  };
  const proto = Observer.prototype;
  const observe = proto.observe, unobserve = proto.unobserve, disconnect = proto.disconnect;
  proto.observe = function (target) {
    if (target instanceof Element) { watched.add(target); mine(this).add(target); }
    return observe.apply(this, arguments);
  };
  proto.unobserve = function (target) {
    watched.delete(target);
    mine(this).delete(target);
    return unobserve.apply(this, arguments);
  };
  proto.disconnect = function () {
    for (const target of mine(this)) watched.delete(target);
    of.delete(this);
    return disconnect.apply(this, arguments);
  };
  Object.defineProperty(window, '__vantrelWatched', { value: watched });
})();)JS";

// The scrolling box that stands in for a document that does not scroll itself (its overflow
// hidden, or its content no taller than the viewport): the largest element that scrolls
// vertically and covers at least half the viewport's width and height. Null when the document
// scrolls or no such box exists. Kept on the window for the capture's later steps.
constexpr char FIND_SCROLLER[] = R"JS(const vantrelScroller = () => {
  const root = document.scrollingElement || document.documentElement;
  const overflow = (element) => element ? getComputedStyle(element).overflowY : 'visible';
  let viewport = overflow(document.documentElement);
  if (viewport === 'visible') viewport = overflow(document.body);
  const locked = viewport === 'hidden' || viewport === 'clip';
  let best = null, bestArea = 0;
  if (locked || root.scrollHeight <= innerHeight + 1) {
    for (const element of document.querySelectorAll('*')) {
      if (element === root || element.scrollHeight <= element.clientHeight + 1) continue;
      const style = overflow(element);
      if (style !== 'auto' && style !== 'scroll' && style !== 'overlay') continue;
      const box = element.getBoundingClientRect();
      const w = Math.min(box.right, innerWidth) - Math.max(box.left, 0);
      const h = Math.min(box.bottom, innerHeight) - Math.max(box.top, 0);
      if (w < innerWidth / 2 || h < innerHeight / 2 || w * h <= bestArea) continue;
      best = element;
      bestArea = w * h;
    }
  }
  Object.defineProperty(window, '__vantrelScroller', { value: best, configurable: true });
  return best;
};
const vantrelScrollTo = (target, y) => {
  try { target.scrollTo({ left: 0, top: y, behavior: 'instant' }); } catch (e) { target.scrollTo(0, y); }
};
const vantrelFrame = () => new Promise((done) => {
  requestAnimationFrame(() => setTimeout(done, 0));
  setTimeout(done, 100);
});
)JS";

std::string walk_script() {
  return std::string("(async (budget, viewBudget, viewTime, cap) => {\n") + FIND_SCROLLER +
         R"JS(const box = vantrelScroller();
  const started = performance.now();
  let held = 0;
  const seen = new Set();
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  // A box that reaches below the viewport is stepped by the part of it that shows.
  const visible = () => box ? Math.max(1, Math.min(box.clientHeight,
      innerHeight - Math.max(0, box.getBoundingClientRect().top))) : innerHeight;
  const full = () => box ? box.scrollHeight : Math.max(document.documentElement.scrollHeight,
      document.body ? document.body.scrollHeight : 0);
  const bottom = () => Math.max(0, Math.min(cap, full()) - visible());
  // Whether the viewport shows, at least half of it (or half the viewport), something the page
  // watches or a frame that was not shown before.
  const due = () => {
    const watched = window.__vantrelWatched;
    let any = false;
    for (const element of [...(watched || []), ...document.querySelectorAll('iframe')]) {
      if (seen.has(element) || !element.isConnected) continue;
      const r = element.getBoundingClientRect();
      const area = r.width * r.height;
      const w = Math.min(r.right, innerWidth) - Math.max(r.left, 0);
      const h = Math.min(r.bottom, innerHeight) - Math.max(r.top, 0);
      if (area <= 0 || w <= 0 || h <= 0) continue;
      if (w * h < 0.5 * Math.min(area, innerWidth * innerHeight)) continue;
      seen.add(element);
      any = true;
    }
    return any;
  };
  const step = Math.max(visible(), 100);
  for (let y = 0; ; y = Math.min(y + step, bottom())) {
    vantrelScrollTo(box || window, y);
    await vantrelFrame();
    await vantrelFrame();
    if (held < viewBudget && due()) {
      const from = performance.now();
      await sleep(Math.min(viewTime, viewBudget - held));
      held += performance.now() - from;
    }
    if (y >= bottom() || performance.now() - started - held > budget) break;
  }
})()JS" + std::to_string(WALK_TIME.count()) +
         ", " + std::to_string(VIEW_BUDGET.count()) + ", " + std::to_string(VIEW_TIME.count()) +
         ", " + std::to_string(MAX_SCREENSHOT_HEIGHT) + ")";
}

// The capture shows the page from its top, as a visitor first sees it: fixed and sticky
// parts stand where they stand at the top, not where the last screen of the walk (or the
// run's own scroll to the bottom) would put them. Lazy images are switched to eager (the
// capture draws the whole page, not just the viewport) and all images get up to 1.5 s;
// then two animation frames paint the top, and the transitions and animations that fixed or
// sticky parts run (a bar that fades in at the top) get up to 0.5 s to end. Timers race every
// wait, so a page that never paints cannot hold the capture.
std::string back_to_top_script() {
  return std::string("(async () => {\n") + FIND_SCROLLER + R"JS(
  const box = window.__vantrelScroller;
  vantrelScrollTo(window, 0);
  if (box && box.isConnected) vantrelScrollTo(box, 0);
  const images = Array.from(document.images);
  for (const image of images) { if (image.loading === 'lazy') image.loading = 'eager'; }
  const pending = images.filter((image) => !image.complete).map((image) => new Promise((done) => {
    image.addEventListener('load', done, { once: true });
    image.addEventListener('error', done, { once: true });
  }));
  const timer = (ms) => new Promise((done) => setTimeout(done, ms));
  if (pending.length > 0) await Promise.race([Promise.all(pending), timer(1500)]);
  await Promise.race([
    new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
    timer(300),
  ]);
  const pinned = (element) => {
    for (; element instanceof Element; element = element.parentElement) {
      const position = getComputedStyle(element).position;
      if (position === 'fixed' || position === 'sticky') return true;
    }
    return false;
  };
  const moving = document.getAnimations ? document.getAnimations().filter((animation) =>
      animation.playState === 'running' && animation.effect && pinned(animation.effect.target))
      : [];
  if (moving.length > 0) {
    await Promise.race([Promise.all(moving.map((a) => a.finished.catch(() => {}))), timer(500)]);
    await Promise.race([vantrelFrame(), timer(100)]);
  }
})())JS";
}

// The scrolling box's place, for a capture through it (see FIND_SCROLLER); null without one.
std::string scroller_geometry_script() {
  return std::string("(() => {\n") + FIND_SCROLLER + R"JS(
  const box = vantrelScroller();
  if (!box) return null;
  const top = Math.max(0, Math.round(box.getBoundingClientRect().top + box.clientTop));
  return { top, shown: Math.max(1, Math.min(box.clientHeight, innerHeight - top)),
           content: box.scrollHeight, width: innerWidth, viewport: innerHeight };
})())JS";
}

// Scrolls the box found before to `y`, lets it paint, and returns where it stands.
std::string scroll_box_script(int y) {
  return std::string("(async (y) => {\n") + FIND_SCROLLER + R"JS(
  const box = window.__vantrelScroller;
  if (!box) return -1;
  vantrelScrollTo(box, y);
  await vantrelFrame();
  await vantrelFrame();
  return Math.round(box.scrollTop);
})()JS" + std::to_string(y) +
         ")";
}

// Resolves once the document has been parsed.
constexpr char DOCUMENT_PARSED_SCRIPT[] =
    "new Promise((done) => document.readyState !== 'loading' ? done()"
    " : addEventListener('DOMContentLoaded', done))";

// Runs in every document of a page before the page's own scripts: print() does nothing, for
// a print preview holds the page until someone answers it (the browser's printing
// preference does not stop it). The property cannot be redefined or deleted.
constexpr char NO_PRINT_SCRIPT[] =
    "Object.defineProperty(window, 'print', {value: function print() {}, writable: false,"
    " configurable: false});";

// The line of the browser's stderr that says why it stopped: the last fatal line, else the
// last error line, else the last line. Chromium's "[pid:tid:time:ERROR:file(line)] " prefix is
// dropped.
std::string browser_error_line(const std::string& tail) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < tail.size()) {
    auto end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    std::string line = tail.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  if (lines.empty()) return {};
  // A fatal line says why the browser stopped; error lines from its crash handler may follow
  // it and say nothing about that.
  std::string chosen = lines.back();
  for (const char* mark : {":ERROR:", ":FATAL:"}) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->find(mark) != std::string::npos) {
        chosen = *it;
        break;
      }
    }
  }
  if (!chosen.empty() && chosen.front() == '[') {
    const auto close = chosen.find("] ");
    if (close != std::string::npos) chosen.erase(0, close + 2);
  }
  return chosen;
}

std::vector<unsigned char> decode_base64(std::string_view text) {
  static const std::array<signed char, 256> table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) throw std::runtime_error("스크린샷 데이터가 손상되었습니다");
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<unsigned char>(bits >> 16));
      out.push_back(static_cast<unsigned char>(bits >> 8));
      out.push_back(static_cast<unsigned char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 3) {
    out.push_back(static_cast<unsigned char>(bits >> 10));
    out.push_back(static_cast<unsigned char>(bits >> 2));
  } else if (count == 2) {
    out.push_back(static_cast<unsigned char>(bits >> 4));
  } else if (count == 1) {
    throw std::runtime_error("스크린샷 데이터가 손상되었습니다");
  }
  return out;
}

std::string lifecycle_name(const std::string& wait_until) {
  if (wait_until == "domcontentloaded") return protocol::LIFECYCLE_DOM_CONTENT_LOADED;
  if (wait_until == "load") return "load";
  throw std::invalid_argument("지원하지 않는 대기 조건입니다: " + wait_until);
}

std::string timeout_text(milliseconds timeout) { return std::to_string(timeout.count()) + "ms"; }

// Why a navigation failed, for the operator: the browser's network error code (or its own
// text) stays, after a Korean account of the commonest causes.
std::string describe_navigation_error(const std::string& error_text) {
  struct Cause {
    std::string_view code_prefix;
    std::string_view korean;
  };
  static constexpr Cause CAUSES[] = {
      {"net::ERR_NAME_NOT_RESOLVED", "주소의 도메인을 찾을 수 없습니다"},
      {"net::ERR_NAME_RESOLUTION_FAILED", "주소의 도메인을 찾을 수 없습니다"},
      {"net::ERR_CONNECTION_REFUSED", "서버가 연결을 거부했습니다"},
      {"net::ERR_CONNECTION_TIMED_OUT", "서버 연결 시간이 초과되었습니다"},
      {"net::ERR_TIMED_OUT", "서버 연결 시간이 초과되었습니다"},
      {"net::ERR_CONNECTION_RESET", "서버와의 연결이 끊어졌습니다"},
      {"net::ERR_CONNECTION_CLOSED", "서버와의 연결이 끊어졌습니다"},
      {"net::ERR_EMPTY_RESPONSE", "서버가 아무것도 보내지 않았습니다"},
      {"net::ERR_ADDRESS_UNREACHABLE", "서버에 닿을 수 없습니다"},
      {"net::ERR_INTERNET_DISCONNECTED", "인터넷에 연결되어 있지 않습니다"},
      {"net::ERR_CERT_", "서버의 보안 인증서를 신뢰할 수 없습니다"},
      {"net::ERR_SSL_", "보안 연결을 맺을 수 없습니다"},
      {"net::ERR_TOO_MANY_REDIRECTS", "페이지가 너무 여러 번 다른 주소로 넘깁니다"},
      {"net::ERR_INVALID_URL", "올바른 주소가 아닙니다"},
      {"net::ERR_BLOCKED_", "브라우저가 접속을 막았습니다"},
      {"net::ERR_ABORTED", "로딩이 중단되었습니다"},
  };
  for (const Cause& cause : CAUSES) {
    if (std::string_view(error_text).starts_with(cause.code_prefix)) {
      return "페이지를 열 수 없습니다: " + std::string(cause.korean) + " (" + error_text + ")";
    }
  }
  return "페이지를 열 수 없습니다 (" + error_text + ")";
}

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

// Every browser launched in this process and not yet discarded, for end_all_browsers().
struct LiveBrowser {
  BrowserProcess* process;
  std::filesystem::path profile_folder;
};

std::mutex live_browsers_mutex;
std::vector<LiveBrowser> live_browsers;

void register_live_browser(BrowserProcess* process, const std::filesystem::path& folder) {
  const std::lock_guard lock(live_browsers_mutex);
  live_browsers.push_back({process, folder});
}

void unregister_live_browser(BrowserProcess* process) noexcept {
  const std::lock_guard lock(live_browsers_mutex);
  std::erase_if(live_browsers, [process](const LiveBrowser& b) { return b.process == process; });
}

}  // namespace

struct Client::Impl {
  ClientTuning tuning;
  bool started = false;
  // Declared in this order so that they go in reverse: the process (and its reader thread,
  // which feeds the connection) first, the profile folder last, once the browser is gone.
  std::unique_ptr<BrowserProfile> profile;
  std::unique_ptr<Connection> connection;
  std::unique_ptr<BrowserProcess> process;
  // What the connection writes through; the reader thread reads it while answering dialogs,
  // so it is cleared before the process goes.
  std::atomic<BrowserProcess*> writer{nullptr};
  std::map<PageId, PageState> pages;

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
    profile.reset();  // removes the folder, now that nothing uses it
  }

  // Runs `expression` (awaiting its promise) for at most `limit`; only a page or browser
  // that has gone fails it, a slow or hostile page merely shortens it.
  void run_bounded(const PageState& page, const std::string& expression, Deadline limit);
  // Runs `expression` (awaiting its promise) and returns its value; null when the page failed
  // it or did not answer by `limit`. Only a page or browser that has gone fails it.
  Json value_of(const PageState& page, const std::string& expression, Deadline limit);
  // Walks the page down and waits for what that started loading (see walk_script).
  void walk_down(const PageState& page, Deadline deadline);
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

Client::Client() : Client(ClientTuning{}) {}

Client::Client(ClientTuning tuning) : impl_(std::make_unique<Impl>()) {
  impl_->tuning = std::move(tuning);
}

Client::~Client() { stop(); }

void Client::start() {
  ignore_broken_pipe_signal();
  remove_stale_profiles(impl_->profile_root());
  impl_->started = true;
}

void Client::launch(const LaunchOptions& options) {
  Impl& m = *impl_;
  if (!m.started) throw std::logic_error("브라우저 클라이언트가 시작되지 않았습니다");
  if (m.process && m.connection && m.connection->closed()) close_browser();  // it died: clean up
  if (m.process) throw std::logic_error("브라우저가 이미 실행 중입니다");

  std::filesystem::path executable;
  if (options.channel && *options.channel == "chrome") {
    const auto found = chrome_channel_candidates();
    if (found.empty()) throw std::runtime_error("Google Chrome이 설치되어 있지 않습니다");
    executable = found.front();
  } else if (options.channel && !options.channel->empty()) {
    throw std::runtime_error("지원하지 않는 브라우저 채널입니다: " + *options.channel);
  } else if (m.tuning.executable) {
    executable = *m.tuning.executable;
  } else {
    const auto found = fallback_chromium_candidates(options.own_chromium_dir);
    if (found.empty()) {
      throw std::runtime_error("Chromium을 찾을 수 없습니다: " +
                               path_to_utf8(options.own_chromium_dir) + " 폴더가 없습니다");
    }
    executable = found.front();
  }

  m.profile = std::make_unique<BrowserProfile>(m.profile_root());
  try {
    write_profile_preferences(m.profile->user_data_dir());
    m.connection = std::make_unique<Connection>(
        [&m](std::string_view frame) {
          BrowserProcess* process = m.writer.load();
          return process != nullptr && process->write(frame, WRITE_TIMEOUT);
        },
        answer_dialogs);
    Connection* connection = m.connection.get();
    m.process = std::make_unique<BrowserProcess>(
        executable, browser_arguments(m.profile->user_data_dir(), options.headless),
        [connection](std::string_view bytes) { connection->receive_bytes(bytes); },
        [connection] { connection->close("브라우저가 종료되었습니다"); });
    m.writer = m.process.get();
    register_live_browser(m.process.get(), m.profile->folder());
  } catch (...) {
    m.discard_browser();
    throw;
  }

  Reply reply;
  try {
    reply = m.connection->wait_reply(
        m.connection->send("", protocol::BROWSER_GET_VERSION, Json::object()),
        Clock::now() + LAUNCH_TIMEOUT);
  } catch (const std::exception&) {  // the pipe broke before the question went out
    reply.outcome = Outcome::closed;
  }
  if (reply.outcome == Outcome::ok) {
    // Nothing a site sends is saved. Should the browser not take the command, the profile's
    // preferences still keep downloads inside the profile, which goes with the browser; a
    // browser that went meanwhile fails at its first page.
    try {
      m.connection->wait_reply(m.connection->send("", protocol::BROWSER_SET_DOWNLOAD_BEHAVIOR,
                                                  Json{{"behavior", protocol::DOWNLOAD_DENY}}),
                               Clock::now() + SHORT_TIMEOUT);
    } catch (const std::exception&) {
    }
    return;
  }

  std::string why;
  std::string detail;
  if (reply.outcome == Outcome::timed_out) {
    why = "30초 안에 응답하지 않았습니다";
  } else if (reply.outcome == Outcome::closed) {
    why = "브라우저가 곧바로 종료되었습니다";
  } else {
    why = "브라우저가 첫 요청을 거부했습니다";
    detail = reply.error_text;
  }
  m.process->kill_tree();
  m.process->wait_exit(seconds(2));
  // The browser's last words may still be on their way through the stderr pipe.
  m.process->wait_stderr_closed(seconds(2));
  const std::string line = browser_error_line(m.process->stderr_tail());
  m.discard_browser();
  // The browser's own words (its last stderr line, else its answer) stay in the suffix.
  if (!line.empty()) detail = line;
  throw std::runtime_error("브라우저를 시작할 수 없습니다: " + why + " (" +
                           path_to_utf8(executable) + (detail.empty() ? "" : ": " + detail) + ")");
}

PageId Client::new_page() {
  Impl& m = *impl_;
  Connection& c = m.browser();
  const Deadline deadline = Clock::now() + NEW_PAGE_TIMEOUT;
  const Json created =
      c.call("", protocol::TARGET_CREATE_TARGET, Json{{"url", "about:blank"}}, deadline);
  const std::string target_id = created.value("targetId", std::string());
  try {
    const Json attached = c.call("", protocol::TARGET_ATTACH_TO_TARGET,
                                 Json{{"targetId", target_id}, {"flatten", true}}, deadline);
    PageState state;
    state.session_id = attached.value("sessionId", std::string());
    // Sent together, answered in order: one round trip instead of five.
    const std::string& s = state.session_id;
    const auto enable = c.send(s, protocol::PAGE_ENABLE, Json::object());
    const auto lifecycle =
        c.send(s, protocol::PAGE_SET_LIFECYCLE_EVENTS_ENABLED, Json{{"enabled", true}});
    const auto inspector = c.send(s, protocol::INSPECTOR_ENABLE, Json::object());
    const auto tree = c.send(s, protocol::PAGE_GET_FRAME_TREE, Json::object());
    const auto no_print = c.send(s, protocol::PAGE_ADD_SCRIPT_TO_EVALUATE_ON_NEW_DOCUMENT,
                                 Json{{"source", NO_PRINT_SCRIPT}});
    const auto watch = c.send(s, protocol::PAGE_ADD_SCRIPT_TO_EVALUATE_ON_NEW_DOCUMENT,
                              Json{{"source", WATCH_SCRIPT}});
    for (const auto id : {enable, lifecycle, no_print, watch}) {
      Reply r = c.wait_reply(id, deadline);
      if (r.outcome != Outcome::ok) throw std::runtime_error(r.message);
    }
    c.wait_reply(inspector, deadline);  // only adds crash reports; older browsers may lack it
    Reply frames = c.wait_reply(tree, deadline);
    if (frames.outcome != Outcome::ok) throw std::runtime_error(frames.message);
    state.frame_id = frames.result.value(Json::json_pointer("/frameTree/frame/id"), std::string());
    if (state.frame_id.empty()) throw std::runtime_error("새 페이지의 프레임을 알 수 없습니다");
    m.pages[target_id] = std::move(state);
    return target_id;
  } catch (...) {
    c.send_detached("", protocol::TARGET_CLOSE_TARGET, Json{{"targetId", target_id}});
    throw;
  }
}

void Client::set_viewport(const PageId& page, int width, int height) {
  Impl& m = *impl_;
  const PageState& p = m.page(page);
  Connection& c = *m.connection;
  const Deadline deadline = Clock::now() + SHORT_TIMEOUT;
  const auto metrics =
      c.send(p.session_id, protocol::EMULATION_SET_DEVICE_METRICS_OVERRIDE,
             Json{{"width", width},
                  {"height", height},
                  {"deviceScaleFactor", 1},
                  {"mobile", false},
                  {"screenWidth", width},
                  {"screenHeight", height},
                  {"screenOrientation", {{"angle", 0}, {"type", "landscapePrimary"}}}});
  // Without this a visible browser lays the page out 15 px narrower beside its scroll bar.
  const auto scrollbars =
      c.send(p.session_id, protocol::EMULATION_SET_SCROLLBARS_HIDDEN, Json{{"hidden", true}});
  for (const auto id : {metrics, scrollbars}) {
    Reply r = c.wait_reply(id, deadline);
    if (r.outcome != Outcome::ok) throw std::runtime_error(r.message);
  }
}

void Client::navigate(const PageId& page, const std::string& url, milliseconds timeout,
                      const std::string& wait_until) {
  Impl& m = *impl_;
  const PageState& p = m.page(page);
  Connection& c = *m.connection;
  const std::string wanted = lifecycle_name(wait_until);
  const Deadline deadline = Clock::now() + timeout;
  auto timed_out = [&](const std::string& phase) {
    c.send_detached(p.session_id, protocol::PAGE_STOP_LOADING, Json::object());
    return std::runtime_error("페이지 로딩 시간 초과 (" + timeout_text(timeout) + "): " + phase);
  };

  // Events from here on belong to this navigation or a later one; older ones are not seen.
  std::uint64_t cursor = c.event_cursor();
  Reply reply = c.wait_reply(
      c.send(p.session_id, protocol::PAGE_NAVIGATE, Json{{"url", url}, {"frameId", p.frame_id}}),
      deadline);
  switch (reply.outcome) {
    case Outcome::ok:
      break;
    case Outcome::timed_out:
      throw timed_out("서버 응답을 기다리는 중");
    case Outcome::failed:
      throw std::runtime_error(describe_navigation_error(reply.error_text));
    default:
      throw std::runtime_error(reply.message);
  }
  const std::string error = reply.result.value("errorText", std::string());
  if (!error.empty()) throw std::runtime_error(describe_navigation_error(error));
  if (reply.result.value("isDownload", false)) {
    throw std::runtime_error("페이지가 아니라 내려받을 파일입니다");
  }
  std::string loader = reply.result.value("loaderId", std::string());
  if (loader.empty()) return;  // same-document navigation: nothing more to load

  for (;;) {
    Event event;
    const WaitResult result = c.wait_event(
        cursor, p.session_id,
        [&](const Event& e) {
          if (e.method == protocol::EVENT_LIFECYCLE) {
            return e.params.value("frameId", std::string()) == p.frame_id &&
                   e.params.value("name", std::string()) == wanted &&
                   e.params.value("loaderId", std::string()) == loader;
          }
          if (e.method == protocol::EVENT_FRAME_NAVIGATED) {
            const auto it = e.params.find("frame");
            if (it == e.params.end() || !it->is_object()) return false;
            const Json& frame = *it;
            return frame.value("id", std::string()) == p.frame_id &&
                   !frame.value("loaderId", std::string()).empty() &&
                   frame.value("loaderId", std::string()) != loader;
          }
          return false;
        },
        deadline, &event);
    switch (result) {
      case WaitResult::found:
        if (event.method == protocol::EVENT_LIFECYCLE) {
          m.pages[page].loader_id = loader;
          return;
        }
        // The page replaced itself (a redirect by script): its new document counts.
        loader = event.params["frame"].value("loaderId", std::string());
        continue;
      case WaitResult::timed_out:
        throw timed_out(wanted + " 이벤트를 기다리는 중");
      case WaitResult::session_gone:
        throw std::runtime_error("페이지를 더 이상 쓸 수 없습니다: " +
                                 c.session_gone_reason(p.session_id));
      case WaitResult::closed:
        throw std::runtime_error("브라우저 연결이 끊어졌습니다: " + c.close_reason());
    }
  }
}

void Client::evaluate(const PageId& page, const std::string& expression) {
  Impl& m = *impl_;
  const PageState& p = m.page(page);
  Connection& c = *m.connection;
  Reply reply = c.wait_reply(
      c.send(p.session_id, protocol::RUNTIME_EVALUATE,
             Json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}),
      Clock::now() + SHORT_TIMEOUT);
  if (reply.outcome == Outcome::timed_out) {
    throw std::runtime_error("스크립트 실행 시간 초과 (" + timeout_text(SHORT_TIMEOUT) + ")");
  }
  if (reply.outcome == Outcome::failed) {
    throw std::runtime_error("스크립트를 실행할 수 없습니다 (" + reply.error_text + ")");
  }
  if (reply.outcome != Outcome::ok) throw std::runtime_error(reply.message);
  if (auto details = reply.result.find("exceptionDetails"); details != reply.result.end()) {
    // The page's own error text (in English) is kept as the suffix.
    std::string text = details->value("text", std::string());
    if (auto ex = details->find("exception"); ex != details->end() && ex->contains("description")) {
      text = (*ex)["description"].get<std::string>();
    }
    text = text.substr(0, text.find_first_of("\r\n"));  // its first line; a stack follows
    throw std::runtime_error("페이지에서 스크립트가 오류로 끝났습니다" +
                             (text.empty() ? std::string() : " (" + text + ")"));
  }
}

void Client::Impl::run_bounded(const PageState& page, const std::string& expression,
                               Deadline limit) {
  Reply reply = connection->wait_reply(
      connection->send(page.session_id, protocol::RUNTIME_EVALUATE,
                       Json{{"expression", expression}, {"awaitPromise", true}}),
      limit);
  if (reply.outcome == Outcome::closed || reply.outcome == Outcome::session_gone) {
    throw std::runtime_error(reply.message);
  }
}

void Client::Impl::walk_down(const PageState& page, Deadline deadline) {
  Connection& c = *connection;
  // Requests are followed from here on: those the walk starts are the ones waited for.
  std::uint64_t cursor = c.event_cursor();
  c.wait_reply(c.send(page.session_id, protocol::NETWORK_ENABLE, Json::object()),
               std::min(deadline, Clock::now() + seconds(2)));
  // The script keeps its own time; the margin covers its last frames and a slow reply.
  run_bounded(page, walk_script(),
              std::min(deadline, Clock::now() + WALK_TIME + VIEW_BUDGET + seconds(2)));

  std::set<std::string> loading;
  auto last_change = Clock::now();
  const Deadline limit = std::min(deadline, last_change + LOAD_WAIT);
  const auto follow = [&](const Event& e) {
    const std::string id = e.params.value("requestId", std::string());
    if (e.method == protocol::EVENT_REQUEST_WILL_BE_SENT) {
      loading.insert(id);
    } else if (e.method == protocol::EVENT_LOADING_FINISHED ||
               e.method == protocol::EVENT_LOADING_FAILED) {
      loading.erase(id);
    } else {
      return false;
    }
    last_change = Clock::now();
    return false;
  };
  for (;;) {
    const auto now = Clock::now();
    if ((loading.empty() && now - last_change >= NETWORK_QUIET) || now >= limit) break;
    const WaitResult result =
        c.wait_event(cursor, page.session_id, follow, std::min(limit, now + milliseconds(50)));
    if (result == WaitResult::session_gone) {
      throw std::runtime_error("페이지를 더 이상 쓸 수 없습니다: " +
                               c.session_gone_reason(page.session_id));
    }
    if (result == WaitResult::closed) {
      throw std::runtime_error("브라우저 연결이 끊어졌습니다: " + c.close_reason());
    }
  }
  c.send_detached(page.session_id, protocol::NETWORK_DISABLE, Json::object());
}

std::uint64_t Client::Impl::send_capture(const std::string& session, const Json& clip, bool fast,
                                         bool beyond) {
  return connection->send(session, protocol::PAGE_CAPTURE_SCREENSHOT,
                          Json{{"format", "png"},
                               {"captureBeyondViewport", beyond},
                               {"optimizeForSpeed", fast},
                               {"clip", clip}});
}

std::vector<unsigned char> Client::Impl::capture(const std::string& session, const Json& clip,
                                                 bool fast, Deadline deadline) {
  return finish_capture(send_capture(session, clip, fast), session, clip, fast, deadline);
}

std::vector<unsigned char> Client::Impl::finish_capture(std::uint64_t id,
                                                        const std::string& session,
                                                        const Json& clip, bool fast,
                                                        Deadline deadline, bool beyond) {
  Reply reply = connection->wait_reply(id, deadline);
  if (reply.outcome == Outcome::failed &&
      reply.error_text.find("Unable to capture screenshot") != std::string::npos) {
    // An occasional transient failure of visible browsers: one retry.
    std::this_thread::sleep_for(milliseconds(250));
    reply = connection->wait_reply(send_capture(session, clip, fast, beyond), deadline);
  }
  if (reply.outcome == Outcome::timed_out) {
    throw std::runtime_error("스크린샷 시간 초과 (" + std::to_string(SCREENSHOT_TIMEOUT.count()) +
                             "초)");
  }
  if (reply.outcome == Outcome::failed) {
    throw std::runtime_error("스크린샷을 찍을 수 없습니다 (" + reply.error_text + ")");
  }
  if (reply.outcome != Outcome::ok) throw std::runtime_error(reply.message);
  if (!reply.bulk_data.empty()) return decode_base64(reply.bulk_data);
  return decode_base64(reply.result.value("data", std::string()));
}

Json Client::Impl::value_of(const PageState& page, const std::string& expression, Deadline limit) {
  Reply reply = connection->wait_reply(
      connection->send(
          page.session_id, protocol::RUNTIME_EVALUATE,
          Json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}),
      limit);
  if (reply.outcome == Outcome::closed || reply.outcome == Outcome::session_gone) {
    throw std::runtime_error(reply.message);
  }
  if (reply.outcome != Outcome::ok || reply.result.contains("exceptionDetails")) return nullptr;
  return reply.result.value(Json::json_pointer("/result/value"), Json());
}

Document Client::Impl::document_of(const PageState& page, Deadline deadline) {
  const Json tree =
      connection->call(page.session_id, protocol::PAGE_GET_FRAME_TREE, Json::object(), deadline);
  const Json frame = tree.value(Json::json_pointer("/frameTree/frame"), Json::object());
  return {frame.value("loaderId", std::string()),
          frame.value("url", std::string()) + frame.value("urlFragment", std::string())};
}

bool Client::Impl::went_on(const PageState& page, Deadline deadline) {
  if (page.loader_id.empty() || document_of(page, deadline).loader_id == page.loader_id) {
    return false;
  }
  run_bounded(page, DOCUMENT_PARSED_SCRIPT, std::min(deadline, Clock::now() + NEW_DOCUMENT_WAIT));
  return true;
}

int Client::Impl::capture_through_box(const PageState& page, const Json& box, int limit,
                                      const std::filesystem::path& path, Deadline deadline) {
  const int top = box.value("top", 0);
  const int shown = std::max(1, box.value("shown", 1));
  const int content = box.value("content", 0);
  const int width = std::max(1, box.value("width", 1));
  const int viewport = box.value("viewport", 0);
  // The viewport with the box at its top, the rest of the box's content below it, then what
  // stands below the box in the viewport.
  const int below = std::max(0, viewport - top - shown);
  const int whole = top + std::max(content, shown) + below;
  const int rows = std::min(whole, limit);
  auto clip = [width](int y, int h) {
    return Json{{"x", 0}, {"y", y}, {"width", width}, {"height", h}, {"scale", 1}};
  };
  PngStitcher stitcher;
  int done = 0;
  const auto add = [&](int y, int h) {
    h = std::min(h, rows - done);
    if (h <= 0) return;
    const Json strip = clip(y, h);
    const auto png = finish_capture(send_capture(page.session_id, strip, true, false),
                                    page.session_id, strip, true, deadline, false);
    stitcher.add(png);
    done += h;
    if (stitcher.height() != static_cast<std::uint32_t>(done) ||
        stitcher.width() != static_cast<std::uint32_t>(width)) {
      throw std::runtime_error("스크린샷 조각의 크기가 맞지 않습니다");
    }
  };
  add(0, top + shown);
  for (int offset = shown; offset < content && done < rows; offset += shown) {
    const Json at = value_of(page, scroll_box_script(offset), deadline);
    if (!at.is_number_integer() || at.get<int>() < 0 || at.get<int>() > offset) {
      throw std::runtime_error("스크롤 상자를 더 내릴 수 없습니다");
    }
    const int skip = offset - at.get<int>();
    add(top + skip, std::min(shown - skip, content - offset));
  }
  add(top + shown, below);
  const std::vector<unsigned char> png = stitcher.finish();
  write_file_atomically(path, png.data(), png.size());
  return whole;
}

CaptureInfo Client::screenshot_full_page(const PageId& page, const std::filesystem::path& path) {
  return screenshot_full_page(page, path, impl_->tuning.screenshot_mode);
}

CaptureInfo Client::screenshot_full_page(const PageId& page, const std::filesystem::path& path,
                                         ScreenshotMode mode) {
  Impl& m = *impl_;
  const PageState& p = m.page(page);
  Connection& c = *m.connection;
  const Deadline deadline = Clock::now() + SCREENSHOT_TIMEOUT;

  // A page that went on to another document (while the run scrolled it, say) is walked as it
  // now is; one that goes on during the walk is walked once more.
  m.went_on(p, deadline);
  m.walk_down(p, deadline);
  if (m.went_on(p, deadline)) m.walk_down(p, deadline);
  m.run_bounded(p, back_to_top_script(), std::min(deadline, Clock::now() + SETTLE_TIMEOUT));

  CaptureInfo info;
  const auto height_limit = [](int width) {
    return static_cast<int>(
        std::min<long long>(MAX_SCREENSHOT_HEIGHT, std::max(1LL, MAX_SCREENSHOT_AREA / width)));
  };
  const Json box = m.value_of(p, scroller_geometry_script(), deadline);
  if (box.is_object()) {
    info.page_width = info.width = std::clamp(box.value("width", 1), 1, MAX_SCREENSHOT_WIDTH);
    const int limit = height_limit(info.width);
    info.page_height = m.capture_through_box(p, box, limit, path, deadline);
    info.height = std::min(info.page_height, limit);
  } else {
    const Json metrics =
        c.call(p.session_id, protocol::PAGE_GET_LAYOUT_METRICS, Json::object(), deadline);
    const Json& size =
        metrics.contains("cssContentSize") ? metrics["cssContentSize"] : metrics["contentSize"];
    info.page_width = std::max(1, static_cast<int>(std::ceil(size.value("width", 0.0))));
    info.page_height = std::max(1, static_cast<int>(std::ceil(size.value("height", 0.0))));
    info.width = std::min(info.page_width, MAX_SCREENSHOT_WIDTH);
    info.height = std::min(info.page_height, height_limit(info.width));
    m.capture_page(p, info.width, info.height, mode, path, deadline);
  }

  const Document now = m.document_of(p, deadline);
  if (!p.loader_id.empty() && now.loader_id != p.loader_id) info.moved_to = now.url;
  return info;
}

void Client::Impl::capture_page(const PageState& p, int width, int height, ScreenshotMode mode,
                                const std::filesystem::path& path, Deadline deadline) {
  auto clip = [width](int y, int h) {
    return Json{{"x", 0}, {"y", y}, {"width", width}, {"height", h}, {"scale", 1}};
  };

  const int strip = std::max(1, tuning.strip_height);
  const bool single =
      mode == ScreenshotMode::single || (mode == ScreenshotMode::automatic && height <= strip);
  if (single) {
    const auto png = capture(p.session_id, clip(0, height), false, deadline);
    write_file_atomically(path, png.data(), png.size());
    return;
  }

  // One capture in flight at a time (two would resize the same view and mix their bands),
  // but the next one is asked for before this one is joined, so that the browser renders
  // while we stitch.
  PngStitcher stitcher;
  Json strip_clip = clip(0, std::min(strip, height));
  std::uint64_t in_flight = send_capture(p.session_id, strip_clip, true);
  for (int y = 0; y < height; y += strip) {
    const int h = std::min(strip, height - y);
    std::vector<unsigned char> png =
        finish_capture(in_flight, p.session_id, strip_clip, true, deadline);
    if (y + h < height) {
      strip_clip = clip(y + h, std::min(strip, height - y - h));
      in_flight = send_capture(p.session_id, strip_clip, true);
    } else {
      in_flight = 0;
    }
    try {
      stitcher.add(png);
      if (stitcher.height() != static_cast<std::uint32_t>(y + h) ||
          stitcher.width() != static_cast<std::uint32_t>(width)) {
        throw std::runtime_error("스크린샷 조각의 크기가 맞지 않습니다");
      }
    } catch (...) {
      if (in_flight != 0) connection->forget(in_flight);
      throw;
    }
  }
  const std::vector<unsigned char> png = stitcher.finish();
  write_file_atomically(path, png.data(), png.size());
}

void Client::close_page(const PageId& page) {
  Impl& m = *impl_;
  Connection& c = m.browser();
  auto it = m.pages.find(page);
  if (it == m.pages.end()) return;
  const std::string session = it->second.session_id;
  m.pages.erase(it);
  const Deadline deadline = Clock::now() + CLOSE_TIMEOUT;
  std::uint64_t cursor = c.event_cursor();
  // closeTarget, unlike Page.close, does not run beforeunload: a page cannot refuse to go.
  Reply reply =
      c.wait_reply(c.send("", protocol::TARGET_CLOSE_TARGET, Json{{"targetId", page}}), deadline);
  if (reply.outcome == Outcome::closed) throw std::runtime_error(reply.message);
  if (reply.outcome != Outcome::ok) return;  // already gone
  const WaitResult detached = c.wait_event(
      cursor, "",
      [&](const Event& e) {
        return e.method == protocol::EVENT_DETACHED_FROM_TARGET &&
               e.params.value("sessionId", std::string()) == session;
      },
      deadline);
  if (detached == WaitResult::closed)
    throw std::runtime_error("브라우저 연결이 끊어졌습니다: " + c.close_reason());
}

void Client::close_browser() {
  Impl& m = *impl_;
  if (!m.process) return;
  if (m.connection && !m.connection->closed()) {
    m.connection->send_detached("", protocol::BROWSER_CLOSE, Json::object());
  }
  if (!m.process->wait_exit(CLOSE_TIMEOUT)) m.process->kill_tree();
  m.discard_browser();
}

void Client::stop() {
  try {
    close_browser();
  } catch (...) {
  }
  impl_->discard_browser();
  impl_->started = false;
}

void end_all_browsers() noexcept {
  const std::lock_guard lock(live_browsers_mutex);
  for (const LiveBrowser& browser : live_browsers) browser.process->kill_tree();
  for (const LiveBrowser& browser : live_browsers) {
    // The killed processes may take a moment to go; until then they can still hold files.
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(browser.profile_folder, ec);
      if (!ec && !std::filesystem::exists(browser.profile_folder, ec)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

std::int64_t Client::browser_pid() const { return impl_->process ? impl_->process->pid() : 0; }

}  // namespace vantrel::cdp
