#include "page_capture/browser_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/errors.h"
#include "browser/live_browsers.h"
#include "browser/profile.h"
#include "browser/settings.h"
#include "browser/transport.h"
#include "cdp/connection.h"
#include "cdp/protocol.h"
#include "os/fs_util.h"
#include "page_capture/browser_client_impl.h"
#include "page_capture/page_scripts.h"

namespace vantrel::cdp {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto LAUNCH_TIMEOUT = seconds(30);
constexpr auto NEW_PAGE_TIMEOUT = seconds(30);
constexpr auto SHORT_TIMEOUT = seconds(10);
constexpr auto CLOSE_TIMEOUT = seconds(10);
constexpr auto BLANK_TIMEOUT = seconds(5);
constexpr auto WRITE_TIMEOUT = seconds(10);
// The browser's answer to a command whose page went to another document before it replied.
constexpr std::string_view CONTEXT_NAVIGATED = "Inspected target navigated or closed";

std::string lifecycle_name(const std::string& wait_until) {
  if (wait_until == "domcontentloaded") return protocol::LIFECYCLE_DOM_CONTENT_LOADED;
  if (wait_until == "load") return "load";
  throw std::invalid_argument("지원하지 않는 대기 조건입니다: " + wait_until);
}

std::string timeout_text(milliseconds timeout) { return std::to_string(timeout.count()) + "ms"; }

// Microsoft Edge speaks the same protocol over the same pipe; only its name differs.
bool is_edge(const std::filesystem::path& executable) {
  std::string stem = path_to_utf8(executable.stem());
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return stem == "msedge";
}

// An exit code as the system shows it: Windows' status codes (0xC0000135) in hexadecimal.
std::string exit_code_text(int code) {
  if (code >= 0 && code < 256) return std::to_string(code);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace

Client::Client() : Client(ClientTuning{}) {}

Client::Client(ClientTuning tuning) : impl_(std::make_unique<Impl>()) {
  impl_->tuning = std::move(tuning);
  std::random_device random;
  std::uniform_int_distribution<int> letter('a', 'z');
  for (int i = 0; i < 16; ++i) impl_->channel += static_cast<char>(letter(random));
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
  std::string name = "Chromium";
  if (options.channel && *options.channel == "chrome") {
    const auto found = chrome_channel_candidates();
    if (found.empty()) throw BrowserNotFound("Google Chrome이 설치되어 있지 않습니다");
    executable = found.front();
    name = "Google Chrome";
  } else if (options.channel && !options.channel->empty()) {
    throw std::runtime_error("지원하지 않는 브라우저 채널입니다: " + *options.channel);
  } else if (m.tuning.executable) {
    executable = *m.tuning.executable;
  } else {
    const auto found = fallback_chromium_candidates(options.own_chromium_dir);
    if (found.empty()) {
      // Reached when Chrome could not be started either: the operator is told both ways out.
      throw BrowserNotFound(
          "Chromium을 찾을 수 없습니다. Google Chrome을 설치하거나 프로그램 옆 chromium "
          "폴더에 Chromium을 넣어 주세요 (" +
          path_to_utf8(options.own_chromium_dir) + ")");
    }
    executable = found.front();
  }
  if (is_edge(executable)) name = "Microsoft Edge";
  m.description.clear();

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
    // Spawned and listed in one step, so that the program's way out ends it too.
    m.process = spawn_live_browser(
        [&] {
          return std::make_unique<BrowserProcess>(
              executable, browser_arguments(m.profile->user_data_dir(), options.headless),
              [connection](std::string_view bytes) { connection->receive_bytes(bytes); },
              [connection] { connection->close("브라우저가 종료되었습니다"); });
        },
        m.profile->folder());
    m.writer = m.process.get();
  } catch (...) {
    m.discard_browser();
    throw;
  }

  Reply reply;
  try {
    const Impl::Stoppable stoppable(m);
    reply = m.connection->wait_reply(
        m.connection->send("", protocol::BROWSER_GET_VERSION, Json::object()),
        Clock::now() + LAUNCH_TIMEOUT);
  } catch (const Interrupted&) {
    m.process->kill_tree();
    m.discard_browser();
    throw;
  } catch (const std::exception&) {  // the pipe broke before the question went out
    reply.outcome = Outcome::closed;
  }
  if (reply.outcome == Outcome::ok) {
    // Nothing a site sends is saved. Should the browser not take the command, the profile's
    // preferences still keep downloads inside the profile, which goes with the browser; a
    // browser that went meanwhile fails at its first page.
    try {
      const std::string product = reply.result.value("product", std::string());
      const auto slash = product.find('/');
      m.description = name + (slash == std::string::npos ? "" : " " + product.substr(slash + 1));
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
    why = "30초 동안 응답 없음";
  } else if (reply.outcome == Outcome::closed) {
    why = "시작하자마자 종료되었습니다";
  } else {
    why = "첫 요청을 거부했습니다";
    detail = reply.error_text;
  }
  m.process->kill_tree();
  m.process->wait_exit(seconds(2));
  // A browser that ended by itself said how; the kill after it does not change that.
  if (const auto code = m.process->exit_code(); code && reply.outcome == Outcome::closed) {
    why += " (종료 코드 " + exit_code_text(*code) + ")";
  }
  // The browser's last words may still be on their way through the stderr pipe.
  m.process->wait_stderr_closed(seconds(2));
  const std::string line = browser_error_line(m.process->stderr_tail());
  m.discard_browser();
  // The browser's own words (its last stderr line, else its answer) stay in the suffix.
  if (!line.empty()) detail = line;
  throw std::runtime_error(name + (name.ends_with("Edge") ? "를" : "을") +
                           " 시작할 수 없습니다: " + why + " (" + path_to_utf8(executable) +
                           (detail.empty() ? "" : ": " + detail) + ")");
}

PageId Client::new_page() {
  Impl& m = *impl_;
  Connection& c = m.browser();
  const Impl::Stoppable stoppable(m);
  if (m.spare) {
    auto spare = std::move(*m.spare);
    m.spare.reset();
    if (c.session_gone_reason(spare.second.session_id).empty()) {
      m.pages[spare.first] = std::move(spare.second);
      return spare.first;
    }
  }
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
    const auto world = c.send(s, protocol::PAGE_ADD_SCRIPT_TO_EVALUATE_ON_NEW_DOCUMENT,
                              Json{{"source", world_script(m.channel)}, {"worldName", WORLD_NAME}});
    const auto watch = c.send(s, protocol::PAGE_ADD_SCRIPT_TO_EVALUATE_ON_NEW_DOCUMENT,
                              Json{{"source", watch_script(m.channel)}});
    for (const auto id : {enable, lifecycle, no_print, world, watch}) {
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
  const Impl::Stoppable stoppable(m);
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
  const Impl::Stoppable stoppable(m);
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

void Client::evaluate(const PageId& page, const std::string& expression, World world) {
  Impl& m = *impl_;
  const PageState& p = m.page(page);
  const Impl::Stoppable stoppable(m);
  Connection& c = *m.connection;
  const Deadline deadline = Clock::now() + SHORT_TIMEOUT;
  Reply reply = world == World::own ? m.evaluate_in_world(p, expression, true, deadline)
                                    : c.wait_reply(c.send(p.session_id, protocol::RUNTIME_EVALUATE,
                                                          Json{{"expression", expression},
                                                               {"returnByValue", true},
                                                               {"awaitPromise", true}}),
                                                   deadline);
  if (reply.outcome == Outcome::timed_out) {
    throw std::runtime_error("스크립트 실행 시간 초과 (" + timeout_text(SHORT_TIMEOUT) + ")");
  }
  if (reply.outcome == Outcome::failed) {
    // The script started, and what it did (a scroll that a page answers by moving on) took
    // the page to another document before the reply was sent: the script has done its part.
    // Whatever the page is now, the next step sees it.
    if (reply.error_text == CONTEXT_NAVIGATED) return;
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

void Client::close_page(const PageId& page) {
  Impl& m = *impl_;
  Connection& c = m.browser();
  auto it = m.pages.find(page);
  if (it == m.pages.end()) return;
  const std::string session = it->second.session_id;
  // The page is kept, blank, for the next new_page: a new page would be a new browser window
  // (or a new tab, which brings its window to the front as well), and each would take the
  // screen and the focus from the program on every visit.
  if (!m.spare && c.session_gone_reason(session).empty()) {
    try {
      const Reply blank =
          c.wait_reply(c.send(session, protocol::PAGE_NAVIGATE,
                              Json{{"url", "about:blank"}, {"frameId", it->second.frame_id}}),
                       Clock::now() + BLANK_TIMEOUT);
      if (blank.outcome == Outcome::ok && blank.result.value("errorText", std::string()).empty()) {
        PageState state = std::move(it->second);
        state.loader_id.clear();
        m.pages.erase(it);
        m.spare.emplace(page, std::move(state));
        return;
      }
    } catch (const std::exception&) {  // closed below instead
    }
  }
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

void Client::set_stop_check(std::function<bool()> check) { impl_->stop_check = std::move(check); }

std::string Client::browser_description() const { return impl_->description; }

std::int64_t Client::browser_pid() const { return impl_->process ? impl_->process->pid() : 0; }

}  // namespace vantrel::cdp
