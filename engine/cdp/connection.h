#pragma once

// The protocol layer of the DevTools client: matches replies to requests by id, keeps a log
// of events that operations wait on, tracks which page sessions are gone, and notices when
// the browser's end of the pipe closes. It moves no bytes itself: the transport feeds it what
// the browser wrote, and it writes through a plain function value, so tests drive it with
// byte strings alone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/framing.h"

namespace vantrel::cdp {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// One event as the browser sent it. session_id is empty for the browser session.
struct Event {
  std::uint64_t seq = 0;
  std::string session_id;
  std::string method;
  Json params;
};

enum class Outcome { ok, failed, timed_out, session_gone, closed };

// The end of one request. `message` explains every outcome but ok in a Korean sentence that
// names the method; for `failed`, `error_text` holds the browser's own error text, for a
// caller that words the failure itself. A large "data" string of the result (a screenshot) is
// moved into `bulk_data` instead of the JSON tree.
struct Reply {
  Outcome outcome = Outcome::ok;
  Json result;
  std::string bulk_data;
  std::string message;
  std::string error_text;
};

// Outcome of waiting for an event.
enum class WaitResult { found, timed_out, session_gone, closed };

// Thrown by the waits of a Connection whose stop check answers true: the operation under way
// gives up at once, whatever it waited for.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("중지 요청으로 브라우저 작업을 멈췄습니다") {}
};

class Connection {
 public:
  // Writes one framed message; returns false when the pipe is broken.
  using SendFn = std::function<bool(std::string_view frame)>;
  // Runs on the reader thread for every event before the event is logged. It may send
  // (send_detached) but must not wait for replies.
  using EventHook = std::function<void(Connection&, const Event&)>;

  explicit Connection(SendFn send, EventHook hook = {}, std::size_t max_events = 4096,
                      std::size_t max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reader side. Bytes as they came from the pipe; a framing or JSON error closes the
  // connection with a message naming it. Never throws.
  void receive_bytes(std::string_view bytes) noexcept;
  // The pipe has closed (or the browser is being stopped): every pending request and every
  // later one fails at once with `reason`. The first reason is kept.
  void close(const std::string& reason) noexcept;

  // Caller side. Sends a request and returns its id; throws std::runtime_error when the
  // connection is closed, the session is gone or the write fails.
  std::uint64_t send(std::string_view session_id, std::string_view method, Json params);
  // Sends a request whose reply nobody waits for (the reply is dropped). Returns false on
  // any failure; never throws.
  bool send_detached(std::string_view session_id, std::string_view method, Json params) noexcept;
  // Waits for the reply of `id` until the deadline. A request that ends in anything but ok is
  // forgotten, so a late reply is dropped.
  Reply wait_reply(std::uint64_t id, Deadline deadline);
  // Gives up on the reply of `id`: it is dropped when it comes. Never throws.
  void forget(std::uint64_t id) noexcept;
  // send + wait_reply; throws std::runtime_error with the reply's message unless ok.
  Json call(std::string_view session_id, std::string_view method, Json params, Deadline deadline);

  // The sequence number the next event will get. Take it before sending the command whose
  // effects you wait for: events that arrive before its reply are then seen as well.
  std::uint64_t event_cursor() const;
  // Scans events from `cursor` on (advancing it) until one of `session_id` (any session when
  // empty) satisfies `match`, which is then copied to `found`. Gives up when the deadline
  // passes, the session is gone or the connection closes, each only after the events logged
  // so far have been scanned.
  WaitResult wait_event(std::uint64_t& cursor, std::string_view session_id,
                        const std::function<bool(const Event&)>& match, Deadline deadline,
                        Event* found = nullptr);

  // While `check` is set, every wait asks it at least every STOP_CHECK_INTERVAL and throws
  // Interrupted once it answers true (a request given up so is forgotten). Caller side only:
  // set, cleared and asked on the thread that waits.
  void set_stop_check(std::function<bool()> check) { stop_check_ = std::move(check); }
  static constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{50};

  bool closed() const;
  std::string close_reason() const;
  // Why the session is gone (a crash, a detach), or empty while it lives.
  std::string session_gone_reason(std::string_view session_id) const;

 private:
  // Frames and writes one command; on a failed write closes the connection and returns false.
  bool write_message(std::uint64_t id, std::string_view session_id, std::string_view method,
                     Json params);
  struct Pending {
    std::string session_id;
    std::string method;
    bool done = false;
    Reply reply;
  };

  void receive_message(std::string&& text);
  void note_session_event(const Event& event);
  void fail_session_locked(const std::string& session_id, const std::string& reason);

  // The next moment a wait wakes up for: the deadline, or sooner to ask the stop check.
  Deadline wake_time(Deadline deadline) const;
  void throw_if_stopped() const;

  SendFn send_;
  EventHook hook_;
  std::function<bool()> stop_check_;  // caller side only
  std::size_t max_events_;
  FrameReader frames_;  // reader thread only
  std::vector<std::string> scratch_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::mutex write_mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  std::set<std::uint64_t> detached_;
  std::deque<Event> events_;
  std::uint64_t next_seq_ = 0;
  std::map<std::string, std::string, std::less<>> gone_sessions_;
  bool closed_ = false;
  std::string close_reason_;
};

// The reader hook that keeps hostile pages from blocking: every JavaScript dialog is answered
// at once, alert/confirm/prompt dismissed and beforeunload accepted.
void answer_dialogs(Connection& connection, const Event& event);

}  // namespace vantrel::cdp
