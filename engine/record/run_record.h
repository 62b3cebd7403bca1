#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/log.h"
#include "engine/matching/match_confirmation.h"

namespace vantrel {

// The record a run leaves in the captures folder beside the evidence: the result workbook
// "결과_{stamp}.xlsx" with one row per visit and a summary per site, and the log file
// "log_{stamp}.txt" with every line the run logged. {stamp} is the run's start in local time,
// "%Y%m%d_%H%M%S" as in the evidence names. Neither ever stops a run: a failure to write
// one is logged once, in Korean, and the run goes on.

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
std::filesystem::path run_log_path(const std::filesystem::path& save_dir, std::time_t run_start);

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

// A log that also appends every line to a UTF-8 text file (byte-order mark, CRLF line ends),
// each line flushed as written and prefixed with the local time. A line that opens a section
// with "\n" gives an empty line in the file too. Safe to use from several threads.
//
// A file that cannot be created or written (a full disk, a folder gone) does not lose the
// lines: they are kept, with their times and the line that reported the failure, and written
// in order as soon as the file takes a line again, followed by one line that says so. Only the
// oldest KEPT_BYTES of them are kept; the line that says they were written counts the rest.
class RunLogFile {
 public:
  // A file's worth of lines held while it cannot be written: about 4,000 visits' lines, more
  // than a long list's pass, and little beside the memory one page capture takes.
  static constexpr std::size_t KEPT_BYTES = std::size_t{4} << 20;

  // Creates the file at `path`, or appends to the one there. `log` receives every line; a file
  // that cannot be created or written is reported through it once (when the next line comes),
  // and tried again with every later line.
  RunLogFile(std::filesystem::path path, LogFn log);
  // Writes the kept lines if the file takes them now; never throws.
  ~RunLogFile();
  RunLogFile(const RunLogFile&) = delete;
  RunLogFile& operator=(const RunLogFile&) = delete;

  // Appends `line` to the file, then hands it to the log; exceptions from the log pass through.
  void write(const std::string& line);

  // Appends a line that the log has shown already, with the local time of `when`: the lines
  // that the log's owner shows itself (a window's own lines), which belong in the file too.
  // Only the file's own lines (a failure to write, the writing of kept lines) go to the log.
  void add_shown(const std::string& line, std::time_t when);

  // A LogFn that calls write(); valid while this object lives.
  LogFn log();

 private:
  // The lines for the log that one append brought about.
  struct Notes {
    std::string failure;  // the line that says the file failed
    std::string resumed;  // the line that says the file took the kept lines
  };

  Notes append(const std::string& line, std::time_t when);
  void report(Notes notes);
  // Opens the file for appending, with a byte-order mark when it is empty.
  bool open_file();
  // Writes `text` whole and flushes it; a part written before a failure is cut off again by
  // reopen().
  bool put(const std::string& text);
  // Closes the file, cuts what a failed write left after the last whole line, and opens it.
  bool reopen();
  // Reopens the file and writes the kept lines, then `text`, then (once a failure was reported)
  // the line `said` that tells so; false if the file refused (what it took is cut off again).
  bool resume(const std::string& text, std::string& said);
  void keep(std::string text);

  std::filesystem::path path_;
  LogFn log_;
  std::mutex mutex_;  // guards the members below
  std::ofstream file_;
  bool opened_ = false;            // the file was opened once, so whole_size_ is known
  std::uintmax_t whole_size_ = 0;  // the file's size after the last whole write
  bool failed_ = false;            // the file is not taking lines
  std::string failure_;            // the failure not reported yet
  bool reported_ = false;          // the current failure has been reported
  std::string kept_;               // lines not written yet, as the file is to hold them
  std::size_t kept_lines_ = 0;
  std::size_t dropped_lines_ = 0;  // lines past KEPT_BYTES
};

}  // namespace vantrel
