#include "cdp/connection.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "cdp/protocol.h"

namespace vantrel::cdp {

namespace {

constexpr std::size_t BULK_DATA_THRESHOLD = 256 * 1024;
constexpr std::size_t MAX_GONE_SESSIONS = 1024;

// A screenshot reply is one huge base64 string: moving it out of the text before parsing
// spares the JSON tree a copy of it and the parser a walk over it. Base64 holds no escapes,
// so a value with a backslash is left to the parser.
bool split_bulk_data(std::string& text, std::string& data) {
  constexpr std::string_view key = "\"data\":\"";
  const auto at = text.find(key);
  if (at == std::string::npos) return false;
  const auto begin = at + key.size();
  const auto end = text.find('"', begin);
  if (end == std::string::npos) return false;
  if (std::memchr(text.data() + begin, '\\', end - begin) != nullptr) return false;
  data.assign(text, begin, end - begin);
  text.erase(begin, end - begin);
  return true;
}

std::string describe_session_gone(const std::string& reason) {
  return "페이지를 더 이상 쓸 수 없습니다: " + reason;
}

std::string describe_closed(const std::string& reason) {
  return "브라우저 연결이 끊어졌습니다: " + reason;
}

// The browser's answer to a request it could not carry out: its own text and code stay, as
// the suffix of a Korean sentence.
std::string describe_refusal(const std::string& method, const std::string& text, long long code) {
  return "브라우저가 요청을 처리하지 못했습니다 (" + method + ", " + std::to_string(code) + ": " +
         text + ")";
}

// The JSON library's texts are English; its bracketed code ("json.exception.parse_error.101")
// names the fault exactly.
std::string describe_unreadable(const nlohmann::json::exception& e) {
  const std::string what = e.what();
  std::string code = "json.exception " + std::to_string(e.id);
  if (what.size() > 1 && what.front() == '[') {
    const auto end = what.find(']');
    if (end != std::string::npos) code = what.substr(1, end - 1);
  }
  return "DevTools 메시지를 해석할 수 없습니다 (" + code + ")";
}

}  // namespace

Connection::Connection(SendFn send, EventHook hook, std::size_t max_events,
                       std::size_t max_message_bytes)
    : send_(std::move(send)),
      hook_(std::move(hook)),
      max_events_(max_events),
      frames_(max_message_bytes) {}

void Connection::receive_bytes(std::string_view bytes) noexcept {
  try {
    scratch_.clear();
    frames_.feed(bytes, scratch_);
    for (auto& text : scratch_) receive_message(std::move(text));
    scratch_.clear();
  } catch (const nlohmann::json::exception& e) {
    close(describe_unreadable(e));
  } catch (const std::exception& e) {
    close(e.what());  // ours, already a whole sentence
  }
}

void Connection::receive_message(std::string&& text) {
  std::string bulk;
  const bool split = text.size() >= BULK_DATA_THRESHOLD && split_bulk_data(text, bulk);
  Json message = Json::parse(text);  // throws on malformed text; the caller closes
  text.clear();
  text.shrink_to_fit();
  if (!message.is_object()) throw std::runtime_error("DevTools 메시지가 JSON 객체가 아닙니다");

  std::string session_id;
  if (auto it = message.find("sessionId"); it != message.end() && it->is_string()) {
    session_id = it->get<std::string>();
  }

  if (auto id_it = message.find("id"); id_it != message.end()) {
    if (!id_it->is_number_unsigned())
      throw std::runtime_error("DevTools 응답의 id가 숫자가 아닙니다");
    const auto id = id_it->get<std::uint64_t>();
    std::lock_guard lock(mutex_);
    if (detached_.erase(id) > 0) return;
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.done) return;  // timed out earlier: dropped
    Reply& reply = it->second.reply;
    if (auto error = message.find("error"); error != message.end()) {
      reply.outcome = Outcome::failed;
      const auto said = error->is_object() ? error->find("message") : error->end();
      const auto code = error->is_object() ? error->find("code") : error->end();
      reply.error_text =
          said != error->end() && said->is_string() ? said->get<std::string>() : error->dump();
      reply.message = describe_refusal(
          it->second.method, reply.error_text,
          code != error->end() && code->is_number_integer() ? code->get<long long>() : 0);
    } else {
      reply.outcome = Outcome::ok;
      if (auto result = message.find("result"); result != message.end()) {
        reply.result = std::move(*result);
      } else {
        reply.result = Json::object();
      }
      if (split) reply.bulk_data = std::move(bulk);
    }
    it->second.done = true;
    changed_.notify_all();
    return;
  }

  Event event;
  event.session_id = std::move(session_id);
  event.method = message.value("method", std::string());
  if (auto params = message.find("params"); params != message.end()) {
    event.params = std::move(*params);
  } else {
    event.params = Json::object();
  }
  if (split && event.params.is_object()) event.params["data"] = std::move(bulk);
  if (hook_) hook_(*this, event);
  std::lock_guard lock(mutex_);
  note_session_event(event);
  event.seq = next_seq_++;
  events_.push_back(std::move(event));
  while (events_.size() > max_events_) events_.pop_front();
  changed_.notify_all();
}

void Connection::note_session_event(const Event& event) {
  if (event.method == protocol::EVENT_TARGET_CRASHED && !event.session_id.empty()) {
    fail_session_locked(event.session_id, "페이지의 렌더러가 비정상 종료되었습니다 (crashed)");
  } else if (event.method == protocol::EVENT_DETACHED_FROM_TARGET) {
    const std::string gone = event.params.value("sessionId", std::string());
    if (!gone.empty()) fail_session_locked(gone, "페이지가 닫혔습니다 (detached)");
  }
}

void Connection::fail_session_locked(const std::string& session_id, const std::string& reason) {
  if (gone_sessions_.size() >= MAX_GONE_SESSIONS) gone_sessions_.erase(gone_sessions_.begin());
  gone_sessions_.try_emplace(session_id, reason);
  for (auto& [id, pending] : pending_) {
    if (!pending.done && pending.session_id == session_id) {
      pending.done = true;
      pending.reply.outcome = Outcome::session_gone;
      pending.reply.message = describe_session_gone(gone_sessions_.find(session_id)->second);
    }
  }
}

void Connection::close(const std::string& reason) noexcept {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  try {
    close_reason_ = reason;
  } catch (...) {
  }
  for (auto& [id, pending] : pending_) {
    if (!pending.done) {
      pending.done = true;
      pending.reply.outcome = Outcome::closed;
      try {
        pending.reply.message = describe_closed(close_reason_);
      } catch (...) {
      }
    }
  }
  changed_.notify_all();
}

bool Connection::write_message(std::uint64_t id, std::string_view session_id,
                               std::string_view method, Json params) {
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  bool written = false;
  {
    std::lock_guard write_lock(write_mutex_);
    written = send_(frame_message(message.dump()));
  }
  // A pipe that takes no more bytes belongs to a browser that has gone or hangs.
  if (!written) close("DevTools 파이프에 쓸 수 없습니다");
  return written;
}

std::uint64_t Connection::send(std::string_view session_id, std::string_view method, Json params) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw std::runtime_error(describe_closed(close_reason_));
    if (!session_id.empty()) {
      if (auto it = gone_sessions_.find(session_id); it != gone_sessions_.end()) {
        throw std::runtime_error(describe_session_gone(it->second));
      }
    }
    id = next_id_++;
    Pending& pending = pending_[id];
    pending.session_id = std::string(session_id);
    pending.method = std::string(method);
  }
  if (!write_message(id, session_id, method, std::move(params))) {
    {
      std::lock_guard lock(mutex_);
      pending_.erase(id);
    }
    throw std::runtime_error(describe_closed(close_reason()));
  }
  return id;
}

bool Connection::send_detached(std::string_view session_id, std::string_view method,
                               Json params) noexcept {
  try {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      id = next_id_++;
      detached_.insert(id);
    }
    const bool written = write_message(id, session_id, method, std::move(params));
    if (!written) {
      std::lock_guard lock(mutex_);
      detached_.erase(id);
    }
    return written;
  } catch (...) {
    return false;
  }
}

Reply Connection::wait_reply(std::uint64_t id, Deadline deadline) {
  std::unique_lock lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) {
    Reply reply;
    reply.outcome = Outcome::failed;
    reply.message = "DevTools 요청 " + std::to_string(id) + "번은 기다리는 요청이 아닙니다";
    return reply;
  }
  while (!it->second.done && Clock::now() < deadline) {
    changed_.wait_until(lock, wake_time(deadline), [&] { return it->second.done; });
    if (!it->second.done && stop_check_ && stop_check_()) {
      detached_.insert(id);  // its reply, when it comes, is dropped
      pending_.erase(it);
      throw Interrupted();
    }
  }
  if (!it->second.done) {
    // Forgotten: a reply that comes later finds no entry and is dropped.
    Reply reply;
    reply.outcome = Outcome::timed_out;
    reply.message = "브라우저가 제때 응답하지 않았습니다 (" + it->second.method + ")";
    pending_.erase(it);
    return reply;
  }
  Reply reply = std::move(it->second.reply);
  pending_.erase(it);
  return reply;
}

void Connection::forget(std::uint64_t id) noexcept {
  try {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    if (!it->second.done) detached_.insert(id);
    pending_.erase(it);
  } catch (...) {
  }
}

Json Connection::call(std::string_view session_id, std::string_view method, Json params,
                      Deadline deadline) {
  Reply reply = wait_reply(send(session_id, method, std::move(params)), deadline);
  if (reply.outcome == Outcome::ok) return std::move(reply.result);
  throw std::runtime_error(reply.message);
}

std::uint64_t Connection::event_cursor() const {
  std::lock_guard lock(mutex_);
  return next_seq_;
}

WaitResult Connection::wait_event(std::uint64_t& cursor, std::string_view session_id,
                                  const std::function<bool(const Event&)>& match, Deadline deadline,
                                  Event* found) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!events_.empty()) {
      const std::uint64_t first = events_.front().seq;
      if (cursor < first) cursor = first;  // overrun by a flood of events: scan what is left
      for (auto i = static_cast<std::size_t>(cursor - first); i < events_.size(); ++i) {
        const Event& event = events_[i];
        cursor = event.seq + 1;
        if (!session_id.empty() && event.session_id != session_id) continue;
        if (match(event)) {
          if (found != nullptr) *found = event;
          return WaitResult::found;
        }
      }
    }
    if (!session_id.empty() && gone_sessions_.find(session_id) != gone_sessions_.end()) {
      return WaitResult::session_gone;
    }
    if (closed_) return WaitResult::closed;
    if (Clock::now() >= deadline) return WaitResult::timed_out;
    throw_if_stopped();
    changed_.wait_until(lock, wake_time(deadline));
  }
}

Deadline Connection::wake_time(Deadline deadline) const {
  if (!stop_check_) return deadline;
  return std::min(deadline, Clock::now() + STOP_CHECK_INTERVAL);
}

void Connection::throw_if_stopped() const {
  if (stop_check_ && stop_check_()) throw Interrupted();
}

bool Connection::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string Connection::close_reason() const {
  std::lock_guard lock(mutex_);
  return close_reason_;
}

std::string Connection::session_gone_reason(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = gone_sessions_.find(session_id);
  return it == gone_sessions_.end() ? std::string() : it->second;
}

void answer_dialogs(Connection& connection, const Event& event) {
  if (event.method != protocol::EVENT_DIALOG_OPENING) return;
  const bool accept = event.params.value("type", std::string()) == protocol::DIALOG_BEFOREUNLOAD;
  connection.send_detached(event.session_id, protocol::PAGE_HANDLE_JAVASCRIPT_DIALOG,
                           Json{{"accept", accept}});
}

}  // namespace vantrel::cdp
