// The framing parser and the protocol layer on byte strings alone, without a browser.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cdp/connection.h"
#include "cdp/framing.h"

namespace vantrel::cdp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Drives the message splitter and the DevTools connection with hand-made byte strings and checks
// what comes out, with no browser process involved. The first tests feed NUL-separated text to a
// FrameReader in chosen chunk sizes. The later ones go through Wire, whose write callback records
// outgoing requests as parsed JSON while its receive method plays the browser's side. A typical
// test sends a request, feeds a reply or event under the returned id or a session name, then waits
// with a deadline and checks the outcome. Event waits also carry a cursor, which marks how far
// into the received events the caller has looked.
std::vector<std::string> feed_in_chunks(const std::string& bytes, std::size_t chunk) {
  FrameReader reader;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    reader.feed(std::string_view(bytes).substr(i, chunk), out);
  }
  EXPECT_EQ(reader.pending_bytes(), 0u);
  return out;
}

TEST(CdpFraming, SplitsOnNulWhereverTheStreamIsCut) {
  const std::string stream = R"({"id":1,"result":{}})"s + '\0' +
                             R"({"method":"A.b","params":{"s":"\u0000"}})" + '\0' + '\0' +
                             R"({"id":2})" + '\0';
  const std::vector<std::string> expected = {
      R"({"id":1,"result":{}})", R"({"method":"A.b","params":{"s":"\u0000"}})", R"({"id":2})"};
  // The first message is 20 bytes long, so its NUL is byte 21. Chunks of 7 end exactly on that NUL
  // after the third feed, chunks of 22 and 23 carry one or two bytes of the next message along
  // with it, and the last size delivers the whole stream at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{22},
                            std::size_t{23}, stream.size()}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(feed_in_chunks(stream, chunk), expected);
  }
}

TEST(CdpFraming, KeepsAnUnfinishedMessageAndCapsItsSize) {
  FrameReader reader(10);
  std::vector<std::string> out;
  reader.feed("0123456789", out);  // exactly the limit, not finished yet
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(reader.pending_bytes(), 10u);
  // The explicit length is needed: a bare "\0" literal would be read as an empty string and feed
  // nothing.
  reader.feed(std::string("\0", 1), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "0123456789");

  // This reader already holds 6 bytes when the next feed brings 6 more and a NUL. The limit
  // therefore has to count what earlier feeds left behind, 12 bytes against 10, even though the
  // message ends within that same chunk.
  FrameReader split(10);
  split.feed("012345", out);
  // The two lambdas have different types, so each is wrapped in std::function to let one loop run
  // both. The first overflows with 11 bytes and no terminator, so the error must come without
  // waiting for the end of the message.
  for (const auto& overflow : {std::function<void()>([&] { reader.feed("0123456789A", out); }),
                               std::function<void()>([&] { split.feed("6789AB"s + '\0', out); })}) {
    try {
      overflow();
      ADD_FAILURE() << "no throw";
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "DevTools 메시지가 10바이트 한도를 넘습니다");
    }
  }
}

// A connection whose writes land in a list, and a way to answer as the browser would.
struct Wire {
  std::mutex mutex;
  std::condition_variable wrote;
  std::vector<Json> sent;
  bool broken = false;
  // Declared last, so the mutex, condition variable and list that the callback uses exist before
  // the connection is built and outlive it on destruction. Returning false tells the connection
  // that the write failed.
  Connection connection{[this](std::string_view frame) {
                          std::lock_guard lock(mutex);
                          if (broken) return false;
                          EXPECT_EQ(frame.back(), '\0');
                          // The trailing NUL is framing rather than JSON, so it is cut off before
                          // parsing.
                          sent.push_back(Json::parse(frame.substr(0, frame.size() - 1)));
                          wrote.notify_all();
                          return true;
                        },
                        answer_dialogs};

  void receive(const Json& message) { connection.receive_bytes(frame_message(message.dump())); }
  // Needs at least one message already sent, since back() on an empty vector is undefined. It
  // returns a copy, which stays valid when the list grows.
  Json last_sent() {
    std::lock_guard lock(mutex);
    return sent.back();
  }
  // The `count`th message sent, once it has been sent (another thread may send it); null
  // when it is not sent within a minute.
  Json sent_message(std::size_t count) {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping too, so a message sent before this call is not
    // missed. Counting starts at one: sent_message(1) returns sent[0].
    if (!wrote.wait_for(lock, 60s, [&] { return sent.size() >= count; })) return nullptr;
    return sent[count - 1];
  }
};

// Deadlines for replies that are already there or come at once: generous, since only a
// failure waits them out.
Deadline soon(std::chrono::milliseconds ms = 30s) { return Clock::now() + ms; }

TEST(CdpConnection, MatchesRepliesToRequestsByIdInAnyOrder) {
  Wire wire;
  const auto a = wire.connection.send("", "Browser.getVersion", Json::object());
  const auto b = wire.connection.send("S1", "Page.enable", Json::object());
  EXPECT_NE(a, b);
  EXPECT_EQ(wire.sent[1]["sessionId"], "S1");
  // An empty session name must leave the key out altogether. contains() is used because operator[]
  // on a mutable object would insert the missing key as null.
  EXPECT_FALSE(wire.sent[0].contains("sessionId"));
  EXPECT_EQ(wire.sent[0]["method"], "Browser.getVersion");

  // Both replies in one chunk, the second request's first.
  wire.connection.receive_bytes(
      frame_message(Json{{"id", b}, {"sessionId", "S1"}, {"result", {{"v", 2}}}}.dump()) +
      frame_message(Json{{"id", a}, {"result", {{"v", 1}}}}.dump()));
  // Both replies came in before either wait, in the opposite order, so the connection has to keep
  // each one under its id until it is asked for.
  EXPECT_EQ(wire.connection.wait_reply(a, soon()).result["v"], 1);
  EXPECT_EQ(wire.connection.wait_reply(b, soon()).result["v"], 2);
}

TEST(CdpConnection, ErrorReplyTimeoutAndLateReply) {
  Wire wire;
  // call() blocks until its reply arrives, so the answer has to come from a second thread. That
  // thread waits for the request to be written first, because it needs the id from it.
  std::thread browser([&] {
    const Json request = wire.sent_message(1);
    if (request.is_null()) return;  // the call below times out and says so
    wire.receive({{"id", request["id"]},
                  {"error", {{"code", -32000}, {"message", "Cannot navigate to invalid URL"}}}});
  });
  try {
    wire.connection.call("S", "Page.navigate", Json{{"url", "x"}}, soon());
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    // The browser's text and code stay, in the suffix of a Korean sentence that names the
    // request.
    EXPECT_STREQ(e.what(),
                 "브라우저가 요청을 처리하지 못했습니다 (Page.navigate, -32000: Cannot navigate "
                 "to invalid URL)");
  }
  browser.join();

  // Sent with no answer, so the 30 ms wait must run out. The reply then comes for an id that has
  // already been given up, and the following request shows that the connection still works and
  // that its result is not mixed up with the late one.
  const auto slow = wire.connection.send("S", "Runtime.evaluate", Json::object());
  const Reply late = wire.connection.wait_reply(slow, soon(30ms));
  EXPECT_EQ(late.outcome, Outcome::timed_out);
  EXPECT_EQ(late.message, "브라우저가 제때 응답하지 않았습니다 (Runtime.evaluate)");
  wire.receive({{"id", slow}, {"result", Json::object()}});  // dropped without harm
  const auto next = wire.connection.send("S", "Runtime.evaluate", Json::object());
  wire.receive({{"id", next}, {"result", {{"ok", true}}}});
  EXPECT_EQ(wire.connection.wait_reply(next, soon()).result["ok"], true);
}

TEST(CdpConnection, ClosingFailsPendingAndLaterCallsAtOnce) {
  // Closed before the wait: the wait ends at once.
  {
    Wire wire;
    const auto pending = wire.connection.send("S", "Page.navigate", Json::object());
    wire.connection.close("브라우저가 종료되었습니다");
    const auto started = Clock::now();
    const Reply reply = wire.connection.wait_reply(pending, soon(120s));
    // The 60 s bound lies well below the 120 s deadline, so a slow machine still passes while a
    // wait that ignored the close would fail.
    EXPECT_LT(Clock::now() - started, 60s) << "ended by the close, not by the deadline";
    EXPECT_EQ(reply.outcome, Outcome::closed);
    EXPECT_EQ(reply.message, "브라우저 연결이 끊어졌습니다: 브라우저가 종료되었습니다");
    EXPECT_THROW(wire.connection.send("", "Target.createTarget", Json::object()),
                 std::runtime_error);
  }
  // Closed while a wait sleeps. The match runs under the connection's lock, so a close that
  // follows the first scan can take that lock only once the waiter has gone to sleep.
  {
    Wire wire;
    // Queued before the wait so that the match function has an event to look at; without it, the
    // match would not run and the closer thread would not be released.
    wire.receive({{"method", "Page.lifecycleEvent"}, {"sessionId", "S"}, {"params", {}}});
    std::mutex mutex;
    std::condition_variable scanned_changed;
    bool scanned = false;
    std::thread closer([&] {
      std::unique_lock lock(mutex);
      scanned_changed.wait(lock, [&] { return scanned; });
      wire.connection.close("브라우저가 종료되었습니다");
    });
    // Zero starts the scan at the beginning of the events, so the one received above is included.
    std::uint64_t cursor = 0;
    const auto started = Clock::now();
    const WaitResult result = wire.connection.wait_event(
        cursor, "S",
        [&](const Event&) {
          const std::lock_guard lock(mutex);
          scanned = true;
          scanned_changed.notify_all();
          // Rejecting the event leaves the wait with nothing to return, so it has to go to sleep,
          // which is the state the close must interrupt.
          return false;
        },
        soon(120s));
    closer.join();
    EXPECT_LT(Clock::now() - started, 60s) << "woken by the close, not by the deadline";
    EXPECT_EQ(result, WaitResult::closed);
    EXPECT_EQ(wire.connection.close_reason(), "브라우저가 종료되었습니다");
  }
}

TEST(CdpConnection, BrokenPipeOnWriteClosesTheConnection) {
  Wire wire;
  // From here the callback reports failure and records nothing, so send() must throw instead of
  // handing out an id that could not be answered.
  wire.broken = true;
  EXPECT_THROW(wire.connection.send("", "Browser.getVersion", Json::object()), std::runtime_error);
  EXPECT_TRUE(wire.connection.closed());
}

TEST(CdpConnection, CrashOrDetachEndsOnlyThatSession) {
  struct Case {
    const char* name;
    Json event;
  };
  // The two events name the ended session in different places: the crash has it at the top level,
  // the detach inside params with no top-level sessionId. Both must end S1.
  const Case cases[] = {
      {"crash",
       {{"method", "Inspector.targetCrashed"}, {"sessionId", "S1"}, {"params", Json::object()}}},
      {"detach",
       {{"method", "Target.detachedFromTarget"},
        {"params", {{"sessionId", "S1"}, {"targetId", "T1"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    const auto doomed = wire.connection.send("S1", "Runtime.evaluate", Json::object());
    const auto other = wire.connection.send("S2", "Runtime.evaluate", Json::object());
    wire.receive(c.event);
    const Reply gone = wire.connection.wait_reply(doomed, soon(10s));
    EXPECT_EQ(gone.outcome, Outcome::session_gone);
    EXPECT_FALSE(wire.connection.session_gone_reason("S1").empty());
    EXPECT_THROW(wire.connection.send("S1", "Page.navigate", Json::object()), std::runtime_error);
    // S2's request was pending when S1 ended and still gets its normal reply, so the failure must
    // not spread to other sessions.
    wire.receive({{"id", other}, {"sessionId", "S2"}, {"result", Json::object()}});
    EXPECT_EQ(wire.connection.wait_reply(other, soon()).outcome, Outcome::ok);
    std::uint64_t cursor = 0;
    // The match accepts nothing, so without the check for an ended session this wait would last
    // until its deadline and return timed_out.
    EXPECT_EQ(wire.connection.wait_event(
                  cursor, "S1", [](const Event&) { return false; }, soon(10s)),
              WaitResult::session_gone);
  }
}

TEST(CdpConnection, EventsBeforeTheWaitAreSeenFromTheCursorPerSession) {
  Wire wire;
  wire.receive(
      {{"method", "Page.lifecycleEvent"}, {"sessionId", "S1"}, {"params", {{"name", "old"}}}});
  // Taken after the "old" event, so the scan below starts behind it.
  std::uint64_t cursor = wire.connection.event_cursor();
  // Same method and name as the S1 event that follows, so the match function would accept it. The
  // session filter alone keeps it from being returned, which the check of found.session_id
  // confirms.
  wire.receive({{"method", "Page.lifecycleEvent"},
                {"sessionId", "S2"},
                {"params", {{"name", "DOMContentLoaded"}}}});
  wire.receive({{"method", "Page.lifecycleEvent"},
                {"sessionId", "S1"},
                {"params", {{"name", "DOMContentLoaded"}}}});
  auto is_dcl = [](const Event& e) { return e.params.value("name", "") == "DOMContentLoaded"; };
  Event found;
  // The cursor is passed by reference and moves past the event found. That is why the second wait,
  // with the same cursor and match, finds nothing.
  ASSERT_EQ(wire.connection.wait_event(cursor, "S1", is_dcl, soon(), &found), WaitResult::found);
  EXPECT_EQ(found.session_id, "S1");
  // Nothing newer: the wait ends at its deadline, not earlier and not never.
  const auto started = Clock::now();
  EXPECT_EQ(wire.connection.wait_event(cursor, "S1", is_dcl, soon(100ms)), WaitResult::timed_out);
  EXPECT_GE(Clock::now() - started, 100ms);
}

TEST(CdpConnection, AnswersDialogsFromTheReader) {
  struct Case {
    const char* type;
    bool accept;
  };
  // Dialogs of type beforeunload are accepted, which lets the page be left; the other three are
  // dismissed.
  for (const Case c : {Case{"alert", false}, Case{"confirm", false}, Case{"prompt", false},
                       Case{"beforeunload", true}}) {
    SCOPED_TRACE(c.type);
    Wire wire;
    wire.receive({{"method", "Page.javascriptDialogOpening"},
                  {"sessionId", "S9"},
                  {"params", {{"type", c.type}, {"message", "hi"}}}});
    // Read straight after receive() with no waiting, so the answer must have been written while
    // the incoming bytes were being handled. It must also go to the session that opened the
    // dialog.
    const Json answer = wire.last_sent();
    EXPECT_EQ(answer["method"], "Page.handleJavaScriptDialog");
    EXPECT_EQ(answer["sessionId"], "S9");
    EXPECT_EQ(answer["params"]["accept"], c.accept);
    wire.receive(
        {{"id", answer["id"]}, {"sessionId", "S9"}, {"result", Json::object()}});  // dropped
  }
}

// Base64 text as a screenshot carries it, no byte like its neighbours, so that a piece lost,
// doubled or moved shows.
std::string base64_text(std::size_t size) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(size, '\0');
  // A fixed start value gives the same text on each run. It must not be zero, because the shifts
  // and XORs below would then yield zero forever and the text would be one repeated letter.
  std::uint32_t state = 2463534242u;
  for (char& c : text) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = ALPHABET[state % 64];
  }
  return text;
}

// Where two texts first differ, for a failure message that does not print 600 KB.
std::string first_difference(const std::string& got, const std::string& expected) {
  // Passing both end iterators stops the comparison at the shorter text. If "abc" arrives where
  // "abcd" was expected, the message reports 3 bytes received, 4 expected and a first difference
  // at 3.
  const auto at = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  return std::to_string(got.size()) + " bytes received, " + std::to_string(expected.size()) +
         " expected, first difference at " + std::to_string(at.first - got.begin());
}

TEST(CdpConnection, LargeDataArrivesByteForByte) {
  const std::string data = base64_text(600 * 1024);
  // Base64 as JSON may spell it: "/" escaped. That value is left to the JSON parser.
  std::string escaped_json;
  for (const char c : data) {
    // "a/b" becomes "a\/b", which JSON reads as the same string. The received value must therefore
    // still equal the unescaped data.
    if (c == '/') escaped_json += '\\';
    escaped_json += c;
  }
  struct Case {
    const char* name;
    bool event;
    std::string quoted;  // the data as the JSON text spells it
  };
  const Case cases[] = {
      {"reply", false, data}, {"reply with escapes", false, escaped_json}, {"event", true, data}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    const auto id = wire.connection.send("S", "Page.captureScreenshot", Json::object());
    const std::uint64_t cursor = wire.connection.event_cursor();
    // Written by hand because Json::dump() does not escape "/". The event also has a numeric
    // sessionId inside params, which must neither replace the session "S" from the top level nor
    // get lost.
    const std::string text =
        c.event ? R"({"method":"Page.screencastFrame","sessionId":"S","params":{"data":")" +
                      c.quoted + R"(","sessionId":7}})"
                : R"({"id":)" + std::to_string(id) + R"(,"sessionId":"S","result":{"data":")" +
                      c.quoted + R"("}})";
    // Cut into uneven pieces, as pipe reads come, the first inside the key.
    wire.connection.receive_bytes(std::string_view(text).substr(0, 40));
    // substr() shortens the last piece to what is left, so the text length need not be a multiple
    // of the step.
    for (std::size_t i = 40; i < text.size(); i += 65521) {
      wire.connection.receive_bytes(std::string_view(text).substr(i, 65521));
    }
    // The terminator comes alone, so the message is complete only with this call.
    wire.connection.receive_bytes(std::string(1, '\0'));
    ASSERT_FALSE(wire.connection.closed()) << wire.connection.close_reason();

    std::string received;
    if (c.event) {
      Event event;
      std::uint64_t from = cursor;
      ASSERT_EQ(wire.connection.wait_event(
                    from, "S", [](const Event&) { return true; }, soon(), &event),
                WaitResult::found);
      received = event.params.value("data", std::string());
      EXPECT_EQ(event.params.value("sessionId", 0), 7);
    } else {
      const Reply reply = wire.connection.wait_reply(id, soon());
      ASSERT_EQ(reply.outcome, Outcome::ok);
      // Moved out of the JSON tree, unless the parser had to read it.
      received =
          reply.bulk_data.empty() ? reply.result.value("data", std::string()) : reply.bulk_data;
      // True just for the escaped case: there bulk_data must stay empty and the value sit in
      // result, while the plain reply must have filled bulk_data. This keeps the fallback above
      // from hiding a reply that took the wrong path.
      EXPECT_EQ(reply.bulk_data.empty(), c.quoted != data);
    }
    // A plain boolean check, since EXPECT_EQ would print both texts on failure.
    EXPECT_TRUE(received == data) << first_difference(received, data);
  }
}

TEST(CdpConnection, MalformedMessageClosesWithAReason) {
  struct Case {
    std::string bytes;
    std::string reason;
  };
  // Each case passes one stage more than the one before: the first is cut-off JSON, the second
  // parses but is an array, and the third is an object whose negative id is refused.
  const Case cases[] = {
      {"{\"id\":1,"s + '\0',
       "DevTools 메시지를 해석할 수 없습니다 (json.exception.parse_error.101)"},
      {"[1,2]"s + '\0', "DevTools 메시지가 JSON 객체가 아닙니다"},
      {"{\"id\":-4}"s + '\0', "DevTools 응답의 id가 숫자가 아닙니다"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Wire wire;
    // Left pending so that the test also covers a caller already waiting for a reply: it must
    // receive the same reason behind the general "connection lost" text.
    const auto id = wire.connection.send("", "Browser.getVersion", Json::object());
    wire.connection.receive_bytes(c.bytes);
    EXPECT_TRUE(wire.connection.closed());
    const Reply reply = wire.connection.wait_reply(id, soon());
    EXPECT_EQ(reply.outcome, Outcome::closed);
    EXPECT_EQ(wire.connection.close_reason(), c.reason);
    EXPECT_EQ(reply.message, "브라우저 연결이 끊어졌습니다: " + c.reason);
  }
}

}  // namespace
}  // namespace vantrel::cdp
