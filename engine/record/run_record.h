#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/log.h"
#include "engine/matching/match_confirmation.h"

namespace vantrel {

// The record a run leaves in the captures folder beside the evidence: the result workbook
// "결과_{stamp}.xlsx" with one row per visit and a summary per site (its log file is
// engine/record/run_log_file.h). {stamp} is the run's start in local time, "%Y%m%d_%H%M%S" as
// in the evidence names. The workbook never stops a run: a failure to write it is logged once,
// in Korean, and the run goes on.

// How one visit ended.
enum class VisitResult {
  detected,            // the site was counted as detected in this visit
  not_detected,        // the best score stayed at or below the threshold
  load_failed,         // navigation or the wait after it failed
  processing_error,    // a step from the scroll to the matching failed
  capture_unreadable,  // the screenshot file did not decode
  stopped,             // a stop ended the visit before it had its result
};

// The workbook's word for a result: "탐지", "미탐지", "로딩 실패", "처리 오류", "캡처 읽기 실패",
// "중지".
const char* visit_result_text(VisitResult result);

// One row of the result workbook.
struct VisitRow {
  int pass = 0;             // 1 for the first pass
  std::string started_at;   // local time at the start of the visit, "2026-03-14 09:05:12"
  std::time_t started = 0;  // the same moment; 0 when unknown (started_at alone is shown then)
  std::string url;          // as listed
  std::string domain;       // get_domain(url)
  VisitResult result = VisitResult::not_detected;
  std::string target_name;           // the best match's target file, empty when nothing scored
  std::optional<double> similarity;  // absent when no search ran
  std::string evidence_name;         // file name of the evidence image in captures, or empty
  std::string reason;   // the failure's text (also after a detection whose saving failed)
  std::string note;     // what the operator should know of the capture (a cut, a page that moved)
  std::string browser;  // the browser's name and version that served the visit, when known
  // The confirmation after a detection, when one ran, and the name of the extra evidence
  // image of the confirmed area (empty when none was saved).
  std::optional<ConfirmedMatch> confirmed;
  std::string confirmed_evidence_name;
};

// The local time of `when` as the record shows it: "2026-03-14 09:05:12". Empty if the time
// cannot be converted.
std::string record_time_text(std::time_t when);

// The same with the zone's offset from UTC after it, for what leaves the machine (a tear sheet,
// the report): "2027-01-04 21:14:25 (UTC+09:00)". Empty if the time cannot be converted.
std::string record_time_with_offset_text(std::time_t when);

// Where a site of the list stands after the visits so far.
enum class SiteStatus {
  detected_certain,  // found, and the confirmation judged it certain
  detected_review,   // found, but the confirmation asks for a look
  detected,          // found, without a confirmation
  not_detected,      // looked at, at least once, and not found
  load_failed,       // never looked at, and the latest visit failed to load the page
  failed,            // never looked at, and the latest visit failed after loading
  not_visited,       // not visited yet, or every visit so far was cut short by a stop
};

// One site of the list as the summary sheet and the report show it.
struct SiteState {
  std::string url;
  SiteStatus status = SiteStatus::not_visited;
  const VisitRow* detection = nullptr;  // the first detecting visit, into the rows given
  const VisitRow* last = nullptr;       // the latest visit
  std::optional<double> best;           // the best score of any visit
  int visits = 0;
  std::string reason;  // for load_failed and failed: the latest visit's reason (or result)
};

// The states of `urls`, in list order, from `rows` (which must outlive the result).
std::vector<SiteState> site_states(const std::vector<std::string>& urls,
                                   const std::vector<VisitRow>& rows);

// The words an operator uses for a status: "탐지 확실", "탐지 검토 필요", "탐지", "미탐지",
// "접속 실패", "처리 실패", "미방문".
const char* site_status_word(SiteStatus status);

// The word with the reason of a failure after it: "접속 실패: 서버가 연결을 거부했습니다 (...)".
std::string site_status_text(const SiteState& site);

std::filesystem::path result_workbook_path(const std::filesystem::path& save_dir,
                                           std::time_t run_start);

// Writes the whole result workbook to `path`: the sheet "방문 기록" with `rows` in order, and
// the sheet "사이트 요약" with one row per entry of `urls` in list order. Both end in a block
// of the confirmation's columns (target, score, scale, box, contrast, judgement; on the
// visits also the extra evidence image), filled where a confirmation ran. The workbook is
// written beside `path` first and renamed over it, so a reader never sees half a file and an
// existing workbook stays whole when the write fails. Throws std::runtime_error with a Korean
// message on any failure (a workbook held open by another program, for one).
void write_result_workbook(const std::filesystem::path& path, const std::vector<std::string>& urls,
                           const std::vector<VisitRow>& rows);

// The rows of one run and their workbook on disk, rewritten whole after every row.
class ResultWorkbook {
 public:
  // Nothing is written yet. `log` receives the failure lines.
  ResultWorkbook(std::filesystem::path path, std::vector<std::string> urls, LogFn log);

  // Keeps `row` and rewrites the workbook. Never fails: a workbook that cannot be written
  // keeps every row in memory for the next write, and the first failure after a good write
  // (or the first of all) is logged; exceptions from `log` itself pass through.
  void add(VisitRow row);

  // Writes the workbook if the last write failed or none has happened yet; as add() otherwise.
  void flush();

  // For the end of the run: flush(), and when the workbook still cannot be written, writes the
  // rows to copy_path() instead (which the failure line names). Never fails.
  void finish();

  // "결과_{stamp}_사본.xlsx" beside the workbook.
  std::filesystem::path copy_path() const;

  const std::filesystem::path& path() const { return path_; }
  const std::vector<VisitRow>& rows() const { return rows_; }

 private:
  void write();

  std::filesystem::path path_;
  std::vector<std::string> urls_;
  LogFn log_;
  std::vector<VisitRow> rows_;
  bool written_ = false;   // the file holds every row
  bool reported_ = false;  // the current run of failures has been logged
};

}  // namespace vantrel
