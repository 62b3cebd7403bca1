// Walking a page down and capturing it whole: one capture, strips joined, or the strips of a
// scrolling box that stands in for the document.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cdp/protocol.h"
#include "os/fs_util.h"
#include "page_capture/base64.h"
#include "page_capture/browser_client.h"
#include "page_capture/browser_client_impl.h"
#include "page_capture/page_scripts.h"
#include "page_capture/png_stitch.h"

namespace vantrel::cdp {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto SCREENSHOT_TIMEOUT = seconds(60);
constexpr auto SETTLE_TIMEOUT = seconds(4);
// Before a capture the page is walked down as a visitor would scroll it, so that what loads
// when it comes into view (advertisement slots, lazy images, endless feeds) does load: one
// viewport per step, two animation frames each (the second lets intersection observers
// run), until the bottom, MAX_SCREENSHOT_HEIGHT or the time below, however the page grows.
// Scrolling is instant even where the page asks for smooth scrolling.
constexpr auto WALK_TIME = milliseconds(3000);
// A step that first shows what may still load when seen (a frame, or an element the page
// watches that is empty or of an advertisement's size: see walk_script) is held until that
// has filled or loaded, this long at most: slots that count a view only after up to three
// seconds in sight (as viewable-impression tags do) then load. Holds add up to VIEW_BUDGET at
// most, which covers the first three or so such viewports of a page: a page with several
// empty slots costs up to that much more per visit, a page whose watched parts all have
// content (the sections of a scroll-spy, counted teasers) costs nothing more.
constexpr auto VIEW_TIME = milliseconds(3500);
constexpr auto VIEW_BUDGET = milliseconds(12000);
// Then what the walk started loading gets this long to finish ...
constexpr auto LOAD_WAIT = seconds(3);
// ... where the page counts as loaded once nothing has loaded for this long.
constexpr auto NETWORK_QUIET = milliseconds(500);
// A frame drawn by a renderer of its own paints what comes into view on its own time, some
// frames after the page's: the capture of a viewport that shows such frames waits this long at
// most after the scroll that brought them in.
constexpr auto FRAME_SETTLE = milliseconds(1500);
// A viewport that still shows what the capture beyond it showed is taken as it is once it has
// shown that this long.
constexpr auto FRAME_QUIET = milliseconds(300);
// The rows around such a frame that are taken with it, as far as they stand in the page.
constexpr double FRAME_MARGIN = 100;
// A page that went on to another document is given this long to show it before it is walked.
constexpr auto NEW_DOCUMENT_WAIT = seconds(10);

// What a page reports as a size or a place is data, not a promise: a page can build a box of any
// size, and the layout tells what it was told. The largest extent taken as it is; a page larger
// than any cap stays larger than every cap, so its capture is cut and said to be.
constexpr double PAGE_EXTENT_CEILING = 1 << 30;

// The number at `key` of `object` as whole CSS pixels between 0 and PAGE_EXTENT_CEILING: read as
// a double, rounded up and clamped before it is narrowed. What is not a number (JSON brings an
// infinity or NaN as null) counts as `missing`.
int page_extent(const Json& object, const char* key, double missing) {
  double value = missing;
  if (object.is_object()) {
    const auto it = object.find(key);
    if (it != object.end() && it->is_number()) value = it->get<double>();
  }
  if (std::isnan(value)) value = missing;
  return static_cast<int>(std::clamp(std::ceil(value), 0.0, PAGE_EXTENT_CEILING));
}

}  // namespace

Reply Client::Impl::evaluate_in_world(const PageState& page, const std::string& expression,
                                      bool by_value, Deadline limit) {
  // The world of that name of the document shown now: the one whose scripts ran when the
  // document was made, or a new one.
  Reply world = connection->wait_reply(
      connection->send(page.session_id, protocol::PAGE_CREATE_ISOLATED_WORLD,
                       Json{{"frameId", page.frame_id}, {"worldName", WORLD_NAME}}),
      limit);
  if (world.outcome != Outcome::ok) return world;
  Json params{{"expression", expression},
              {"awaitPromise", true},
              {"contextId", world.result.value("executionContextId", 0)}};
  if (by_value) params["returnByValue"] = true;
  return connection->wait_reply(
      connection->send(page.session_id, protocol::RUNTIME_EVALUATE, std::move(params)), limit);
}

void Client::Impl::run_bounded(const PageState& page, const std::string& expression,
                               Deadline limit) {
  Reply reply = evaluate_in_world(page, expression, false, limit);
  if (reply.outcome == Outcome::closed || reply.outcome == Outcome::session_gone) {
    throw std::runtime_error(reply.message);
  }
}

std::pair<milliseconds, int> Client::Impl::walk_down(const PageState& page, Deadline deadline) {
  Connection& c = *connection;
  // Requests are followed from here on: those the walk starts are the ones waited for.
  std::uint64_t cursor = c.event_cursor();
  c.wait_reply(c.send(page.session_id, protocol::NETWORK_ENABLE, Json::object()),
               std::min(deadline, Clock::now() + seconds(2)));
  // The script keeps its own time; the margin covers its last frames and a slow reply.
  const Json walked =
      value_of(page, walk_script(WALK_TIME, VIEW_BUDGET, VIEW_TIME, MAX_SCREENSHOT_HEIGHT),
               std::min(deadline, Clock::now() + WALK_TIME + VIEW_BUDGET + seconds(2)));
  const std::pair<milliseconds, int> holds{milliseconds(page_extent(walked, "held", 0)),
                                           page_extent(walked, "holds", 0)};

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
  return holds;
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
  Reply reply = evaluate_in_world(page, expression, true, limit);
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
  // A document that could not be loaded is the browser's error page, whose own address says
  // nothing: the address that did not answer stands for it.
  const std::string unreachable = frame.value("unreachableUrl", std::string());
  if (!unreachable.empty()) return {frame.value("loaderId", std::string()), unreachable};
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
  // A content that is no number (an endless one) is taken as larger than any cap.
  const int viewport = page_extent(box, "viewport", 0);
  const int top = std::min(page_extent(box, "top", 0), viewport);
  const int shown = std::max(1, page_extent(box, "shown", 1));
  // A box that reaches below the viewport never shows the last of its content that lies below
  // the viewport's edge when it is scrolled to its end: what can be seen is captured.
  const int full = page_extent(box, "content", PAGE_EXTENT_CEILING);
  const int client = page_extent(box, "client", 0);
  const int content = client > shown ? std::max(shown, full - (client - shown)) : full;
  const int width = std::clamp(page_extent(box, "width", 1), 1, MAX_SCREENSHOT_WIDTH);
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
    const double stands = at.is_number() ? at.get<double>() : -1.0;
    if (!(stands >= 0.0 && stands <= offset)) {
      throw std::runtime_error("스크롤 상자를 더 내릴 수 없습니다");
    }
    const int skip = offset - static_cast<int>(std::lround(stands));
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
  const Impl::Stoppable stoppable(m);
  const Deadline deadline = Clock::now() + SCREENSHOT_TIMEOUT;

  // A page that went on to another document (while the run scrolled it, say) is walked as it
  // now is; one that goes on during the walk is walked once more.
  CaptureInfo info;
  const auto walk = [&] {
    const auto [held, holds] = m.walk_down(p, deadline);
    info.held += held;
    info.holds += holds;
  };
  m.went_on(p, deadline);
  walk();
  if (m.went_on(p, deadline)) walk();
  m.run_bounded(p, back_to_top_script(), std::min(deadline, Clock::now() + SETTLE_TIMEOUT));

  const auto height_limit = [](int width) {
    return static_cast<int>(
        std::min<long long>(MAX_SCREENSHOT_HEIGHT, std::max(1LL, MAX_SCREENSHOT_AREA / width)));
  };
  const Json box = m.value_of(p, scroller_geometry_script(), deadline);
  if (box.is_object()) {
    info.page_width = info.width =
        std::clamp(page_extent(box, "width", 1), 1, MAX_SCREENSHOT_WIDTH);
    const int limit = height_limit(info.width);
    info.page_height = m.capture_through_box(p, box, limit, path, deadline);
    info.height = std::min(info.page_height, limit);
  } else {
    const Json metrics =
        c.call(p.session_id, protocol::PAGE_GET_LAYOUT_METRICS, Json::object(), deadline);
    const Json& size =
        metrics.contains("cssContentSize") ? metrics["cssContentSize"] : metrics["contentSize"];
    info.page_width = std::max(1, page_extent(size, "width", 0));
    info.page_height = std::max(1, page_extent(size, "height", 0));
    info.width = std::min(info.page_width, MAX_SCREENSHOT_WIDTH);
    info.height = std::min(info.page_height, height_limit(info.width));
    m.capture_page(p, info.width, info.height, mode, path, deadline);
  }

  const Document now = m.document_of(p, deadline);
  if (!p.loader_id.empty() && now.loader_id != p.loader_id) info.moved_to = now.url;
  return info;
}

namespace {

// A run of rows of a capture: taken beyond the viewport with the page at its top, or from the
// viewport with the page scrolled so that the rows stand in it.
struct Rows {
  int top = 0;
  int height = 0;
  bool scrolled = false;
};

// The rows of the top `height` rows of the page that show frames a capture beyond the viewport
// leaves blank: a frame drawn by a renderer of its own (one of another site) paints only what
// lies in the viewport, so one below the first screen must be scrolled into view to be seen.
// Overlapping frames are joined, and what is taller than the viewport is taken a viewport at a
// time. Empty when the page is wider than its viewport, whose right part cannot be scrolled
// into the same captures.
std::vector<Rows> framed_rows(const Json& frames, int width, int height) {
  std::vector<Rows> out;
  const int viewport = page_extent(frames, "viewport", 0);
  if (viewport <= 0 || width > page_extent(frames, "width", 0)) return out;
  const Json rows = frames.is_object() ? frames.value("rows", Json::array()) : Json::array();
  if (!rows.is_array()) return out;
  std::vector<std::pair<int, int>> spans;
  for (const Json& row : rows) {
    if (!row.is_array() || row.size() != 2 || !row[0].is_number() || !row[1].is_number()) {
      continue;
    }
    if (!(row[1].get<double>() > row[0].get<double>())) continue;
    // With a margin: a capture beyond the viewport may show such a frame's last picture a little
    // off its place.
    const double top =
        std::clamp(row[0].get<double>() - FRAME_MARGIN, 0.0, static_cast<double>(height));
    const double bottom =
        std::clamp(row[1].get<double>() + FRAME_MARGIN, 0.0, static_cast<double>(height));
    if (!(bottom > top)) continue;
    spans.emplace_back(static_cast<int>(top), static_cast<int>(std::ceil(bottom)));
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<int, int>> joined;
  for (const auto& span : spans) {
    if (!joined.empty() && span.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  for (const auto& [top, bottom] : joined) {
    for (int y = top; y < bottom; y += viewport) {
      out.push_back({y, std::min(viewport, bottom - y), true});
    }
  }
  return out;
}

}  // namespace

void Client::Impl::capture_page(const PageState& p, int width, int height, ScreenshotMode mode,
                                const std::filesystem::path& path, Deadline deadline) {
  auto clip = [width](int y, int h) {
    return Json{{"x", 0}, {"y", y}, {"width", width}, {"height", h}, {"scale", 1}};
  };

  const Json frames = value_of(p, frame_rows_script(), deadline);
  const std::vector<Rows> framed = framed_rows(frames, width, height);
  const int strip = std::max(1, tuning.strip_height);
  const bool single =
      mode == ScreenshotMode::single || (mode == ScreenshotMode::automatic && height <= strip);
  if (single && framed.empty()) {
    const auto png = capture(p.session_id, clip(0, height), false, deadline);
    write_file_atomically(path, png.data(), png.size());
    return;
  }

  // The rows between the framed ones are taken beyond the viewport, in one capture each or in
  // strips.
  std::vector<Rows> plan;
  const auto beyond = [&](int from, int to) {
    const int step = single ? to - from : strip;
    for (int y = from; y < to; y += step) plan.push_back({y, std::min(step, to - y), false});
  };
  int done_to = 0;
  for (const Rows& rows : framed) {
    beyond(done_to, rows.top);
    plan.push_back(rows);
    done_to = rows.top + rows.height;
  }
  beyond(done_to, height);

  // All of them first, with the page at its top as the walk left it, the framed rows too (what
  // they show so is kept where the page cannot be scrolled to them). One capture in flight at a
  // time: two would resize the same view and mix their bands.
  std::vector<std::vector<unsigned char>> pngs(plan.size());
  const bool fast = plan.size() > 1;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    pngs[i] = capture(p.session_id, clip(plan[i].top, plan[i].height), fast, deadline);
  }

  // Then each framed run of rows as a visitor who scrolls to it sees it, in the middle of the
  // viewport, where a bar pinned to the top or the bottom covers the least of it. A frame's own
  // renderer paints it some frames after it came into view, and nothing tells us when: the
  // viewport is taken again until it stays as it is and differs from what the capture beyond it
  // showed, or stays as that for FRAME_QUIET; FRAME_SETTLE at most.
  const int viewport = page_extent(frames, "viewport", 0);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Rows& rows = plan[i];
    if (!rows.scrolled) continue;
    const int wanted = std::max(0, rows.top - (viewport - rows.height) / 2);
    const auto scrolled = Clock::now();
    const Json at = value_of(p, scroll_window_script(wanted), deadline);
    const double stands = at.is_number() ? at.get<double>() : -1.0;
    if (!(stands >= 0.0 && stands <= rows.top && stands + viewport >= rows.top + rows.height &&
          std::floor(stands) == stands)) {
      continue;
    }
    const Json this_clip = clip(rows.top, rows.height);
    std::vector<unsigned char> last;
    for (;;) {
      std::vector<unsigned char> shot =
          finish_capture(send_capture(p.session_id, this_clip, fast, false), p.session_id,
                         this_clip, fast, deadline, false);
      const bool settled = !last.empty() && shot == last &&
                           (shot != pngs[i] || Clock::now() - scrolled >= FRAME_QUIET);
      last = std::move(shot);
      if (settled || Clock::now() - scrolled >= FRAME_SETTLE) break;
      run_bounded(p, FRAME_WAIT_SCRIPT, std::min(deadline, Clock::now() + seconds(1)));
    }
    pngs[i] = std::move(last);
  }
  if (!framed.empty()) {
    run_bounded(p, scroll_window_script(0), std::min(deadline, Clock::now() + SETTLE_TIMEOUT));
  }

  PngStitcher stitcher;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    stitcher.add(pngs[i]);
    std::vector<unsigned char>().swap(pngs[i]);
    if (stitcher.height() != static_cast<std::uint32_t>(plan[i].top + plan[i].height) ||
        stitcher.width() != static_cast<std::uint32_t>(width)) {
      throw std::runtime_error("스크린샷 조각의 크기가 맞지 않습니다");
    }
  }
  const std::vector<unsigned char> png = stitcher.finish();
  write_file_atomically(path, png.data(), png.size());
}

}  // namespace vantrel::cdp
