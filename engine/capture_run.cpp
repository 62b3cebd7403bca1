#include "engine/capture_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/browser_session.h"
#include "engine/failure_text.h"
#include "engine/matching/image_io.h"
#include "engine/matching/similarity_text.h"
#include "engine/record/evidence_writer.h"
#include "engine/record/run_log_file.h"
#include "engine/record/run_record.h"
#include "engine/site_list.h"
#include "os/fs_util.h"

namespace vantrel {

namespace {

const std::string RULE = "====================================";
const std::string SCROLL_SCRIPT = "window.scrollTo(0, document.body.scrollHeight)";
constexpr std::chrono::milliseconds NAVIGATION_TIMEOUT{30000};
const std::string WAIT_UNTIL = "domcontentloaded";
constexpr int SETTLE_AFTER_LOAD = 3;    // seconds after navigation
constexpr int SETTLE_AFTER_SCROLL = 5;  // seconds after scrolling to the bottom

// Runs `step` and returns the text of what it threw, if anything.
template <class Step>
std::optional<std::string> failure_of(Step&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const std::exception& e) {
    return describe_failure(e);
  } catch (...) {
    return std::string("알 수 없는 오류");
  }
}

// One run from the browser start on: the pass loop, the visits and the completion summary.
class Run {
 public:
  Run(const RunEnvironment& env, const LogFn& log, const StopEvent& stop_event,
      const StatusFn& status_cb, const ProgressFn& progress_cb, std::vector<std::string> urls,
      std::vector<TargetImage> targets, double start_time, ResultWorkbook& workbook)
      : env_(env),
        log_(log),
        stop_event_(stop_event),
        status_cb_(status_cb),
        progress_cb_(progress_cb),
        urls_(std::move(urls)),
        targets_(std::move(targets)),
        total_sites_(static_cast<int>(urls_.size())),
        total_targets_(static_cast<int>(targets_.size())),
        start_time_(start_time),
        screenshot_path_(env.paths.save_dir / "temp.png"),
        workbook_(workbook) {}

  void operator()() {
    workbook_.flush();
    record_changed();
    std::optional<BrowserSession> session;
    const auto failure = failure_of([&] {
      session.emplace(env_.make_browser());
      if (session->ops().watch_stop)
        session->ops().watch_stop([this] { return stop_event_.is_set(); });
      session->start();
      try {
        session->launch(stop_event_);
      } catch (...) {
        // The window's status row says it too, beside the log's line that says why.
        if (!stop_event_.is_set()) report_status("브라우저 시작 실패");
        throw;
      }
      if (session->ops().browser_description) {
        browser_ = session->ops().browser_description();
        if (!browser_.empty()) log_("🧭 브라우저: " + browser_);
      }
      browse(*session);
      session->close();
    });
    if (failure) {
      if (session) session->shut_down_quietly();
      // A stop that cut the launch short is no failure.
      if (!stop_event_.is_set()) log_("❌ 실행 중 오류 발생: " + *failure);
    }
    workbook_.finish();
  }

 private:
  void browse(BrowserSession& session) {
    while (!stop_event_.is_set()) {
      ++pass_;
      for (const std::string& url : urls_) {
        if (stop_event_.is_set()) break;
        if (captured_sites_.contains(url)) continue;
        visit(session, url);
      }
      if (captured_sites_.size() == urls_.size()) {
        summarise();
        break;
      }
      if (!stop_event_.is_set()) wait(CHECK_INTERVAL);
    }
  }

  // Waits `seconds`, less when a stop comes first.
  void wait(int seconds) {
    env_.sleep(seconds, [this] { return stop_event_.is_set(); });
  }

  // A fixed wait of a visit; a stop during it ends the visit.
  void settle(int seconds) {
    wait(seconds);
    if (stop_event_.is_set()) throw std::runtime_error(VISIT_STOPPED);
  }

  // A visit that a stop cut short: its row says so, and nothing of it is logged.
  void record_stopped(VisitRow& row) {
    row.result = VisitResult::stopped;
    row.reason = VISIT_STOPPED;
  }

  void visit(BrowserSession& session, const std::string& url) {
    report_progress(captured_count(), total_sites_);
    const std::string domain = get_domain(url);
    report_status("체크 중: " + domain);
    log_("\n🌐 사이트 체크: " + url);
    VisitRow row;
    row.pass = pass_;
    row.started = std::time(nullptr);
    row.started_at = record_time_text(row.started);
    row.url = url;
    row.domain = domain;
    row.browser = browser_;
    session.open_page();
    {
      std::error_code ignored;
      std::filesystem::remove(screenshot_path_, ignored);
    }

    const BrowserOps& ops = session.ops();
    const std::string& page = session.page();
    if (const auto failure = failure_of([&] {
          ops.navigate(page, url, NAVIGATION_TIMEOUT, WAIT_UNTIL);
          settle(SETTLE_AFTER_LOAD);
        })) {
      if (stop_event_.is_set()) {
        record_stopped(row);
        workbook_.add(std::move(row));
        session.close_page();
        return;
      }
      log_("⚠️ 로딩 실패: " + url);
      log_("사유: " + *failure);
      row.result = VisitResult::load_failed;
      row.reason = *failure;
      workbook_.add(std::move(row));
      record_changed();
      session.close_page();
      return;
    }

    if (const auto failure = failure_of([&] { process(session, url, domain, row); })) {
      if (stop_event_.is_set() && row.result != VisitResult::detected) {
        record_stopped(row);
        workbook_.add(std::move(row));
        session.close_page();
        return;
      }
      log_("⚠️ 처리 중 오류 발생: " + url);
      log_("사유: " + *failure);
      // A detection stays one even when saving its evidence failed; the reason tells.
      if (row.result != VisitResult::detected) row.result = VisitResult::processing_error;
      row.reason = *failure;
    }
    workbook_.add(std::move(row));
    record_changed();
    session.close_page();
  }

  // The record's hook, which never ends a visit.
  void record_changed() {
    if (!env_.on_record) return;
    if (const auto failure = failure_of([&] {
          env_.on_record(RecordFacts{urls_, workbook_.rows(), targets_});
        })) {
      log_("⚠️ 보고서 갱신 실패: " + single_line(*failure));
    }
  }

  // The guarded part of a visit, from the scroll to the saved evidence; `row` learns how far
  // it got.
  void process(BrowserSession& session, const std::string& url, const std::string& domain,
               VisitRow& row) {
    row.result = VisitResult::processing_error;
    const BrowserOps& ops = session.ops();
    ops.evaluate(session.page(), SCROLL_SCRIPT);
    settle(SETTLE_AFTER_SCROLL);
    const CaptureFacts facts = ops.screenshot(session.page(), screenshot_path_);
    report_capture(facts, row);
    cv::Mat screen = read_image(screenshot_path_);
    if (screen.empty()) {
      log_("⚠️ 화면 캡처 이미지를 읽지 못했습니다.");
      row.result = VisitResult::capture_unreadable;
      return;
    }
    MatchResult match;
    try {
      // A stop ends the search within a fraction of a second, as it ends every other step.
      const auto stop_requested = [this] { return stop_event_.is_set(); };
      match = env_.match ? env_.match(screen, targets_)
                         : is_image_match_stoppable(screen, targets_, stop_requested);
    } catch (const MatchStopped&) {
      // The run says nothing of its own about a stop; the row tells that this visit was cut
      // short.
      row.result = VisitResult::stopped;
      row.reason = "중지 요청으로 이미지 검색을 마치지 못했습니다";
      if (const auto notice = take_matcher_notice()) log_(*notice);
      return;
    }
    // The matcher's self-check before its first search, where it failed: once a process.
    if (const auto notice = take_matcher_notice()) log_(*notice);
    log_("유사도: " + format_similarity(match.similarity));
    row.similarity = match.similarity;
    row.target_name = match.target_name.value_or("");
    row.result = VisitResult::not_detected;
    if (!(match.similarity > SIMILARITY_THRESHOLD)) {
      log_("기준 유사도 미만 → 미저장");
      return;
    }
    log_("🔥 발견! (타겟: " + match.target_name.value_or("") + ")");
    captured_sites_.insert(url);
    ++detected_count_;
    row.result = VisitResult::detected;
    report_progress(captured_count(), total_sites_);
    report_status("탐지 완료: " + domain);
    // The confirmation reads the screen before the evidence writer draws into it.
    if (env_.confirm) row.confirmed = env_.confirm(screen, targets_, match);
    const EvidenceFiles files = save_evidence(screen, screenshot_path_, match, url,
                                              env_.paths.save_dir, facts.moved_to, row.confirmed);
    const std::filesystem::path& final_path = files.evidence;
    row.evidence_name = path_to_utf8(final_path.filename());
    if (files.confirmed) row.confirmed_evidence_name = path_to_utf8(files.confirmed->filename());
    log_("저장 완료: " + path_to_utf8(final_path));
    if (!files.confirmed_failure.empty()) {
      log_("⚠️ 확인 영역 이미지 저장 실패: " + single_line(files.confirmed_failure));
      row.reason = files.confirmed_failure;
    }
    if (env_.on_detection) {
      if (const auto failure = failure_of([&] {
            env_.on_detection(DetectionFacts{row, match, screenshot_path_, files.evidence,
                                             files.debug, files.written_at, facts.moved_to});
          })) {
        log_("⚠️ 증빙 이미지 저장 실패: " + single_line(*failure));
      }
    }
  }

  // Says in the log and in the visit's row what the operator would not see in the picture: the
  // page went on to another address while it was scrolled, or it was too big to be captured
  // whole.
  void report_capture(const CaptureFacts& facts, VisitRow& row) {
    const auto note = [&row](const std::string& text) {
      row.note += (row.note.empty() ? "" : "; ") + text;
    };
    if (!facts.moved_to.empty()) {
      log_("↪️ 페이지가 열린 뒤 다른 주소로 이동했습니다: " + facts.moved_to);
      note("페이지 이동: " + facts.moved_to);
    }
    if (facts.cut()) {
      const std::string sizes = "페이지 전체 " + std::to_string(facts.page_width) + "×" +
                                std::to_string(facts.page_height) + " px 중 왼쪽 위 " +
                                std::to_string(facts.width) + "×" + std::to_string(facts.height) +
                                " px";
      log_("✂️ 페이지가 너무 커서 잘라서 캡처했습니다: " + sizes);
      note("캡처 잘림: " + sizes);
    }
  }

  void summarise() {
    // A clock that went backwards must not produce a negative duration.
    const double seconds = std::floor(env_.now() - start_time_);
    const long long elapsed = seconds > 0 ? static_cast<long long>(seconds) : 0;
    log_("\n✅ 모든 사이트 캡쳐 완료");
    log_(RULE);
    log_("총 사이트: " + std::to_string(total_sites_) + "개");
    log_("탐지 성공: " + std::to_string(detected_count_) + "건");
    log_("소요 시간: " + std::to_string(elapsed / 60) + "분 " + std::to_string(elapsed % 60) +
         "초");
    log_(RULE);
    report_status("완료");
    report_progress(total_sites_, total_sites_);
  }

  int captured_count() const { return static_cast<int>(captured_sites_.size()); }

 public:
  int detected() const { return detected_count_; }

 private:
  void report_status(const std::string& text) const {
    if (status_cb_) status_cb_(total_sites_, total_targets_, detected_count_, text);
  }
  void report_progress(int current, int total) const {
    if (progress_cb_) progress_cb_(current, total);
  }

  const RunEnvironment& env_;
  const LogFn& log_;
  const StopEvent& stop_event_;
  const StatusFn& status_cb_;
  const ProgressFn& progress_cb_;
  const std::vector<std::string> urls_;
  const std::vector<TargetImage> targets_;
  const int total_sites_;
  const int total_targets_;
  const double start_time_;
  const std::filesystem::path screenshot_path_;
  ResultWorkbook& workbook_;
  int pass_ = 0;
  int detected_count_ = 0;
  std::string browser_;  // the launched browser's name and version, when known
  std::set<std::string> captured_sites_;
};

}  // namespace

RunResult run_capture(const RunParameters& run) {
  const RunEnvironment& env = run.env;
  RunResult result;
  // Preparation: whatever fails here goes to the caller; no browser exists yet.
  // A folder that cannot take files (a program folder under Program Files, say) is said
  // plainly here, before anything else.
  ensure_writable_folder(env.paths.save_dir);
  const std::time_t run_start = run.run_start.value_or(std::time(nullptr));
  std::unique_ptr<RunLogFile> log_file;
  if (!run.run_start) {
    log_file = open_run_log_file(env.paths.save_dir, run_start, run.log);
    result.log_file = log_file->path();
  }
  const LogFn log = log_file ? log_file->log() : run.log;
  std::vector<std::string> urls = load_urls(env.paths.config_file, log);
  std::vector<TargetImage> targets = load_targets(env.paths.target_dir, log);
  const int total_sites = static_cast<int>(urls.size());
  const int total_targets = static_cast<int>(targets.size());
  result.sites = total_sites;
  if (run.status_cb) run.status_cb(total_sites, total_targets, 0, "대기");
  if (run.progress_cb) run.progress_cb(0, total_sites);
  if (urls.empty()) {
    log("❌ 모니터링할 사이트가 없습니다. sites.xlsx를 확인해주세요.");
    return result;
  }
  if (targets.empty()) {
    log("❌ targets 폴더에 이미지가 없습니다.");
    return result;
  }
  log(RULE);
  log("Vantrel AI 실행");
  log("사이트 수: " + std::to_string(total_sites) + "개");
  log("타겟 이미지 수: " + std::to_string(total_targets) + "개");
  log("저장 폴더: " + path_to_utf8(env.paths.save_dir));
  log(RULE);
  const double start_time = env.now();

  // A run started within the second of an earlier one's start keeps that one's workbook.
  result.workbook = unused_file_path(result_workbook_path(env.paths.save_dir, run_start));
  ResultWorkbook workbook(result.workbook, urls, log);
  Run visits(env, log, run.stop_event, run.status_cb, run.progress_cb, std::move(urls),
             std::move(targets), start_time, workbook);
  visits();
  result.detected = visits.detected();
  return result;
}

}  // namespace vantrel
