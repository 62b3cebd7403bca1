/*
 * Turns the visits of a run into an Excel workbook with a summary sheet and a visit sheet,
 * rewritten whole after each added visit. ResultWorkbook holds the rows; its write() calls
 * write_result_workbook, which has site_states condense the rows into one state per address and
 * fills both sheets through WorkbookWriter. The workbook is built in the part file of an
 * AtomicFile and committed only after it has closed without error. A failed write is logged once
 * and tried again by the next add, flush or finish, and finish falls back to a copy under another
 * name. Cells are addressed by column number, so the column lists and the numbers in the writing
 * loops must change together.
 */
#include "engine/record/run_record.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <xlsxwriter.h>

#include "engine/failure_text.h"
#include "engine/matching/similarity_text.h"
#include "engine/record/url_domain.h"
#include "formats/utf8_text.h"
#include "os/atomic_file.h"
#include "os/error_text.h"
#include "os/fs_util.h"
#include "os/local_time.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// Excel keeps at most 32767 characters in a cell; a longer text would make libxlsxwriter
// refuse the cell.
constexpr std::size_t MAX_CELL_BYTES = 32000;

// A text that a cell can hold: the XML of a workbook takes neither malformed UTF-8 (a system
// message in the local code page, say) nor control characters, and Excel caps the length.
std::string cell_text(const std::string& text) {
  std::string out;
  out.reserve(std::min(text.size(), MAX_CELL_BYTES));
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8::sequence_at(text, i);
    // Room is tested before anything is added, so a character is never cut in half. Each step
    // counts at least 3 bytes, the size of the replacement character: at 31,997 bytes a Hangul
    // syllable of 3 bytes still fits, at 31,998 the text ends even if a single letter follows. The
    // limit is in bytes, and as characters never outnumber bytes, it keeps the text under Excel's
    // limit as well.
    if (out.size() + std::max<std::size_t>(length, 3) > MAX_CELL_BYTES) break;
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Only one byte is skipped, so that a valid sequence starting right after a broken byte is
      // still found.
      ++i;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    // Tabs and line breaks are control characters too, so a text of several lines becomes one line
    // with spaces.
    if (length == 1 && (lead < 0x20 || lead == 0x7F)) {
      out += ' ';
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

// libxlsxwriter's own texts are English; the operator reads these instead, with its code.
std::string error_text(lxw_error error) {
  std::string text;
  switch (error) {
    case LXW_ERROR_MEMORY_MALLOC_FAILED:
      text = "메모리가 부족합니다";
      break;
    case LXW_ERROR_CREATING_XLSX_FILE:
      text = "파일을 만들 수 없습니다";
      break;
    case LXW_ERROR_CREATING_TMPFILE:
    case LXW_ERROR_READING_TMPFILE:
      text = "임시 파일을 쓰거나 읽을 수 없습니다";
      break;
    case LXW_ERROR_ZIP_FILE_OPERATION:
    case LXW_ERROR_ZIP_PARAMETER_ERROR:
    case LXW_ERROR_ZIP_BAD_ZIP_FILE:
    case LXW_ERROR_ZIP_INTERNAL_ERROR:
    case LXW_ERROR_ZIP_FILE_ADD:
    case LXW_ERROR_ZIP_CLOSE:
      text = "압축 파일로 묶을 수 없습니다";
      break;
    case LXW_ERROR_32_STRING_LENGTH_EXCEEDED:
    case LXW_ERROR_128_STRING_LENGTH_EXCEEDED:
    case LXW_ERROR_255_STRING_LENGTH_EXCEEDED:
    case LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED:
    case LXW_ERROR_WORKSHEET_MAX_URL_LENGTH_EXCEEDED:
      text = "값이 너무 깁니다";
      break;
    default:
      text = "통합 문서를 쓰는 중 오류가 발생했습니다";
      break;
  }
  // Several codes share one sentence above; the number keeps them apart.
  return text + ", libxlsxwriter 오류 코드 " + std::to_string(static_cast<int>(error));
}

// One libxlsxwriter workbook while it is being built; closing writes the file.
class WorkbookWriter {
 public:
  explicit WorkbookWriter(const fs::path& path) : path_(path) {
    lxw_workbook_options options{};
    // With constant_memory off, the library holds the cells until closing, so they may be written
    // in any order. The summary relies on this freedom: it fills columns 7 and 8 before 5 and 6.
    options.constant_memory = LXW_FALSE;
    options.tmpdir = nullptr;
    workbook_ = workbook_new_opt(path_to_utf8(path).c_str(), &options);
    if (workbook_ == nullptr) {
      throw std::runtime_error("결과 파일을 만들 수 없습니다: " + path_to_utf8(path));
    }
    // The formats belong to the workbook and are freed with it; the members only point at them and
    // are of no use after close().
    header_ = workbook_add_format(workbook_);
    format_set_bold(header_);
    format_set_text_wrap(header_);
    format_set_align(header_, LXW_ALIGN_VERTICAL_TOP);
    format_set_bg_color(header_, 0xD9E1F2);
    format_set_border(header_, LXW_BORDER_THIN);
    score_ = workbook_add_format(workbook_);
    format_set_num_format(score_, "0.0000");
    scale_ = workbook_add_format(workbook_);
    format_set_num_format(scale_, "0.00");
    wrap_ = workbook_add_format(workbook_);
    format_set_text_wrap(wrap_);
    format_set_align(wrap_, LXW_ALIGN_VERTICAL_TOP);
    time_ = workbook_add_format(workbook_);
    format_set_num_format(time_, "yyyy-mm-dd hh:mm:ss");
  }
  ~WorkbookWriter() {
    // A workbook abandoned before closing is freed without writing anything.
    if (workbook_ != nullptr) lxw_workbook_free(workbook_);
  }
  WorkbookWriter(const WorkbookWriter&) = delete;
  WorkbookWriter& operator=(const WorkbookWriter&) = delete;

  struct Column {
    const char* title;
    // In characters of the default font, as Excel measures a column.
    double width;
    bool hidden = false;  // kept for a reader that looks for it, neither shown nor printed
    bool wrap = false;    // long texts: wrapped within the column's width
  };

  // A sheet with its header row frozen and filtered, printed as a document: A4 landscape, one
  // page wide, the header row on every page, page numbers at the foot.
  lxw_worksheet* add_sheet(const char* name, const std::vector<Column>& columns,
                           std::size_t data_rows) {
    lxw_worksheet* sheet = workbook_add_worksheet(workbook_, name);
    if (sheet == nullptr) throw std::runtime_error(std::string("시트를 만들 수 없습니다: ") + name);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const auto col = static_cast<lxw_col_t>(c);
      lxw_row_col_options hidden{};
      hidden.hidden = 1;
      // The wrapping format is the column's default. Cells that text() writes without a format of
      // their own take it over, so wrapping is decided here alone.
      worksheet_set_column_opt(sheet, col, col, columns[c].width, columns[c].wrap ? wrap_ : nullptr,
                               columns[c].hidden ? &hidden : nullptr);
      worksheet_write_string(sheet, 0, col, columns[c].title, header_);
    }
    // Two lines for the titles that wrap in their narrow columns.
    worksheet_set_row(sheet, 0, 30, nullptr);
    worksheet_freeze_panes(sheet, 1, 0);
    // Row 0 holds the titles, so the last data row has the index `data_rows`: three visits fill
    // rows 1 to 3. With no data the filter covers the title row only.
    worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(data_rows),
                         static_cast<lxw_col_t>(columns.size() - 1));
    worksheet_set_paper(sheet, 9);  // A4
    worksheet_set_landscape(sheet);
    worksheet_set_margins(sheet, 0.4, 0.4, 0.5, 0.5);
    // One page wide; the 0 leaves the number of pages downwards open.
    worksheet_fit_to_pages(sheet, 1, 0);
    check(worksheet_repeat_rows(sheet, 0, 0));
    // The sheet's name on the left, the page number and the page count on the right.
    check(worksheet_set_footer(sheet, "&L&A&R&P / &N"));
    return sheet;
  }

  void text(lxw_worksheet* sheet, std::size_t row, int col, const std::string& value) {
    // An empty value writes no cell at all, so callers can pass optional texts without testing
    // them first.
    if (value.empty()) return;
    check(worksheet_write_string(sheet, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                                 cell_text(value).c_str(), nullptr));
  }
  // `score` changes only the display to four decimals; the cell holds the whole double.
  void number(lxw_worksheet* sheet, std::size_t row, int col, double value, bool score = false) {
    check(worksheet_write_number(sheet, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                                 value, score ? score_ : nullptr));
  }
  // The local time of `when` as a date-time cell; `shown` as text where the time is unknown.
  void time(lxw_worksheet* sheet, std::size_t row, int col, std::time_t when,
            const std::string& shown) {
    // A `when` of 0 stands for an unknown time here and takes the text path, as does an offset
    // that cannot be read.
    const std::optional<int> offset =
        when != 0 ? local_utc_offset_minutes(when) : std::optional<int>();
    if (!offset) {
      text(sheet, row, col, shown);
      return;
    }
    // Days since 1899-12-30, the spreadsheet epoch, in local time.
    const double serial = (double(when) + *offset * 60.0) / 86400.0 + 25569.0;
    check(worksheet_write_number(sheet, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                                 serial, time_));
  }
  void scale(lxw_worksheet* sheet, std::size_t row, int col, double value) {
    check(worksheet_write_number(sheet, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                                 value, scale_));
  }
  // A link to a file beside the workbook, shown as its name. A name that Excel cannot take as a
  // link (too long, too many links on the sheet, a "#" that would start a place in the file)
  // stays as plain text.
  void file_link(lxw_worksheet* sheet, std::size_t row, int col, const std::string& name) {
    if (name.empty()) return;
    const std::string shown = cell_text(name);
    if (shown.find('#') != std::string::npos) {
      text(sheet, row, col, shown);
      return;
    }
    // The link holds the bare name without a folder, so it is resolved from the workbook's own
    // place and still works when the whole folder is moved.
    const lxw_error error =
        worksheet_write_url_opt(sheet, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                                ("external:" + shown).c_str(), nullptr, shown.c_str(), nullptr);
    // A refused link is no failure of the workbook; only when the plain text is refused too does
    // text() throw.
    if (error != LXW_NO_ERROR) text(sheet, row, col, shown);
  }

  void close() {
    // workbook_close frees the workbook even when it fails, so the pointer is given up first;
    // otherwise the destructor would free it a second time after the throw below.
    lxw_workbook* workbook = std::exchange(workbook_, nullptr);
    // Cleared before and read right after the call, so that the value can only come from closing
    // and is not overwritten by the calls that build the message.
    errno = 0;
    const lxw_error error = workbook_close(workbook);
    const int err = errno;
    if (error != LXW_NO_ERROR) {
      // The file itself could not be opened: the system says why.
      const std::string reason = error == LXW_ERROR_CREATING_XLSX_FILE && err != 0
                                     ? describe_errno(err) + ", " + error_text(error)
                                     : error_text(error);
      throw std::runtime_error("결과 파일을 쓸 수 없습니다: " + path_to_utf8(path_) + " (" +
                               reason + ")");
    }
  }

 private:
  // Turns an error code of the library into an exception, which abandons the workbook under
  // construction.
  void check(lxw_error error) const {
    if (error != LXW_NO_ERROR) {
      throw std::runtime_error("결과 파일에 값을 적을 수 없습니다 (" + error_text(error) + ")");
    }
  }

  fs::path path_;
  lxw_workbook* workbook_ = nullptr;
  lxw_format* header_ = nullptr;
  lxw_format* score_ = nullptr;
  lxw_format* scale_ = nullptr;
  lxw_format* time_ = nullptr;
  lxw_format* wrap_ = nullptr;
};

// The confirmation's columns, in the order both sheets give them after their own.
const std::vector<WorkbookWriter::Column> CONFIRMATION_COLUMNS{
    {"판정", 9},      {"확인 대상", 16, false, true}, {"확인 점수", 8},
    {"확인 배율", 8}, {"확인 영역", 14, false, true}, {"대비", 6}};

// Appends the block as one run of six columns, so write_confirmation needs to know only where it
// begins: column 8 in the summary, column 10 in the visit sheet.
std::vector<WorkbookWriter::Column> with_confirmation(std::vector<WorkbookWriter::Column> columns) {
  columns.insert(columns.end(), CONFIRMATION_COLUMNS.begin(), CONFIRMATION_COLUMNS.end());
  return columns;
}

// Writes `confirmed` into the confirmation's columns from `col` on.
void write_confirmation(WorkbookWriter& book, lxw_worksheet* sheet, std::size_t row, int col,
                        const ConfirmedMatch& confirmed) {
  const cv::Rect& b = confirmed.box;
  book.text(sheet, row, col, judgement_text(confirmed.certain));
  book.text(sheet, row, col + 1, confirmed.target_name);
  book.number(sheet, row, col + 2, confirmed.score, true);
  book.scale(sheet, row, col + 3, confirmed.scale);
  // The box goes into one cell as text, for example "x=12 y=340 w=88 h=31".
  book.text(sheet, row, col + 4,
            "x=" + std::to_string(b.x) + " y=" + std::to_string(b.y) +
                " w=" + std::to_string(b.width) + " h=" + std::to_string(b.height));
  // The contrast borrows the scale's format, two decimals.
  book.scale(sheet, row, col + 5, confirmed.contrast);
}

}  // namespace

// A value outside the cases gives an empty text, which text() then leaves as an empty cell.
const char* visit_result_text(VisitResult result) {
  switch (result) {
    case VisitResult::detected:
      return "탐지";
    case VisitResult::not_detected:
      return "미탐지";
    case VisitResult::load_failed:
      return "로딩 실패";
    case VisitResult::processing_error:
      return "처리 오류";
    case VisitResult::capture_unreadable:
      return "캡처 읽기 실패";
    case VisitResult::stopped:
      return "중지";
  }
  return "";
}

std::string record_time_text(std::time_t when) {
  return format_local_time(when, "%Y-%m-%d %H:%M:%S");
}

// Returns an empty text when the offset cannot be read, instead of a time without its zone.
std::string record_time_with_offset_text(std::time_t when) {
  const std::optional<int> offset = local_utc_offset_minutes(when);
  if (!offset) return {};
  using namespace std::chrono;
  const sys_seconds time{seconds{when} + minutes{*offset}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  const int magnitude = *offset < 0 ? -*offset : *offset;
  char buffer[64];
  // The date and the offset come from the same reading, so they agree: 20:30 UTC on 1 March 2026
  // at +540 minutes gives "2026-03-02 05:30:00 (UTC+09:00)".
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d (UTC%c%02d:%02d)",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), *offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return buffer;
}

// One pass over `rows` gathers what is known per address, a second over `urls` settles each
// status, in the order of `urls`. The states keep pointers into `rows`, so they are valid only
// while that vector lives and is not changed. Rows whose address is not in `urls` are left out of
// the result.
std::vector<SiteState> site_states(const std::vector<std::string>& urls,
                                   const std::vector<VisitRow>& rows) {
  std::map<std::string, SiteState> by_url;
  std::set<std::string> searched;
  // The latest visit that came to an end of its own: a visit cut short by a stop says nothing
  // about the site.
  std::map<std::string, const VisitRow*> last_finished;
  for (const VisitRow& row : rows) {
    SiteState& site = by_url[row.url];
    // Every row counts as a visit, one cut short by a stop included.
    ++site.visits;
    site.last = &row;
    if (row.result != VisitResult::stopped) last_finished[row.url] = &row;
    // The best similarity is taken from any row that has one, whatever its result.
    if (row.similarity && (!site.best || *row.similarity > *site.best)) site.best = row.similarity;
    // The first detection in row order stays, since later ones find the pointer set; the time,
    // pass and evidence in the summary are therefore those of the first.
    if (row.result == VisitResult::detected && site.detection == nullptr) site.detection = &row;
    // Both results mean that the page was really searched. One such visit is enough to keep the
    // address from being listed as a failure, however many later visits fail.
    if (row.result == VisitResult::detected || row.result == VisitResult::not_detected) {
      searched.insert(row.url);
    }
  }
  std::vector<SiteState> states;
  states.reserve(urls.size());
  for (const std::string& url : urls) {
    const auto found = by_url.find(url);
    // Copied, not moved, out of the map: an address listed twice in `urls` gets the full state
    // both times.
    SiteState site = found == by_url.end() ? SiteState{} : found->second;
    site.url = url;
    // The order of the tests is the rank of the findings: a detection outweighs everything, a
    // finished search outweighs failures. Not detected and then a load failure stays not detected;
    // a load failure and then a stop is a load failure, because the stop is not in last_finished.
    // An address with no visits, or only stopped ones, passes through all the tests and keeps the
    // status a new SiteState has.
    if (site.detection) {
      const auto& confirmed = site.detection->confirmed;
      site.status = !confirmed           ? SiteStatus::detected
                    : confirmed->certain ? SiteStatus::detected_certain
                                         : SiteStatus::detected_review;
    } else if (searched.contains(url)) {
      site.status = SiteStatus::not_detected;
    } else if (const auto finished = last_finished.find(url); finished != last_finished.end()) {
      // Only failures so far: the latest tells why.
      const VisitRow& last = *finished->second;
      // A processing error and an unreadable capture both end up as SiteStatus::failed; the reason
      // below tells them apart.
      site.status =
          last.result == VisitResult::load_failed ? SiteStatus::load_failed : SiteStatus::failed;
      site.reason = last.reason.empty() ? visit_result_text(last.result) : last.reason;
    }
    states.push_back(std::move(site));
  }
  return states;
}

const char* site_status_word(SiteStatus status) {
  switch (status) {
    case SiteStatus::detected_certain:
      return "탐지 확실";
    case SiteStatus::detected_review:
      return "탐지 검토 필요";
    case SiteStatus::detected:
      return "탐지";
    case SiteStatus::not_detected:
      return "미탐지";
    case SiteStatus::load_failed:
      return "접속 실패";
    case SiteStatus::failed:
      return "처리 실패";
    case SiteStatus::not_visited:
      return "미방문";
  }
  return "";
}

// site_states gives a reason only to failures, so the other states show the bare word.
std::string site_status_text(const SiteState& site) {
  std::string text = site_status_word(site.status);
  if (!site.reason.empty()) text += ": " + site.reason;
  return text;
}

// The name has a resolution of one second, in local time: a start at 05:30:00 on 2 March 2026
// gives "결과_20260302_053000.xlsx".
fs::path result_workbook_path(const fs::path& save_dir, std::time_t run_start) {
  return save_dir / utf8_to_path("결과_" + format_local_time(run_start, "%Y%m%d_%H%M%S") + ".xlsx");
}

void write_result_workbook(const fs::path& path, const std::vector<std::string>& urls,
                           const std::vector<VisitRow>& rows) {
  AtomicFile file(path);
  {
    // The block ends the writer's life before the commit below, so nothing holds the workbook any
    // more when the part file is committed.
    WorkbookWriter book(file.part_path());

    // The summary first: what a reader of the workbook wants to see.
    lxw_worksheet* summary = book.add_sheet("사이트 요약",
                                            with_confirmation({{"주소", 34, false, true},
                                                               {"도메인", 10, false, true},
                                                               {"상태", 20, false, true},
                                                               {"첫 탐지 시각", 18},
                                                               {"탐지까지 회차", 7},
                                                               {"최고 유사도", 8},
                                                               {"방문 횟수", 6},
                                                               {"증거 파일", 28, false, true}}),
                                            urls.size());
    // One state per entry of `urls`, so the sheet gets exactly the number of rows its filter was
    // set up for.
    const std::vector<SiteState> states = site_states(urls, rows);
    for (std::size_t i = 0; i < states.size(); ++i) {
      const std::size_t r = i + 1;
      const SiteState& site = states[i];
      book.text(summary, r, 0, site.url);
      book.text(summary, r, 1, get_domain(site.url));
      book.text(summary, r, 2, site_status_text(site));
      if (site.detection) {
        // Everything in this block describes the first detection; without one the cells stay
        // empty, while the best similarity and the visit count are written either way.
        book.time(summary, r, 3, site.detection->started, site.detection->started_at);
        book.number(summary, r, 4, site.detection->pass);
        book.file_link(summary, r, 7, site.detection->evidence_name);
        if (site.detection->confirmed) {
          write_confirmation(book, summary, r, 8, *site.detection->confirmed);
        }
      }
      if (site.best) book.number(summary, r, 5, *site.best, true);
      book.number(summary, r, 6, site.visits);
    }

    auto visit_columns = with_confirmation({{"회차", 5},
                                            {"방문 시각", 18},
                                            {"주소", 30, false, true},
                                            {"도메인", 10, false, true},
                                            {"결과", 10, false, true},
                                            {"대상 파일", 16, false, true},
                                            {"유사도", 8},
                                            // The log's own digits, for a search in the log.
                                            {"유사도(로그)", 22, true},
                                            {"증거 파일", 24, false, true},
                                            {"사유", 30, false, true}});
    // Added after the confirmation's block: ten columns of its own and six of the confirmation put
    // these three at 16, 17 and 18. A column inserted further up shifts all the numbers in the
    // loop below.
    visit_columns.push_back({"확인 증거 파일", 20, false, true});
    visit_columns.push_back({"비고", 30, false, true});
    visit_columns.push_back({"브라우저", 20, false, true});
    lxw_worksheet* visits = book.add_sheet("방문 기록", visit_columns, rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const VisitRow& row = rows[i];
      const std::size_t r = i + 1;
      book.number(visits, r, 0, row.pass);
      book.time(visits, r, 1, row.started, row.started_at);
      book.text(visits, r, 2, row.url);
      book.text(visits, r, 3, row.domain);
      book.text(visits, r, 4, visit_result_text(row.result));
      book.text(visits, r, 5, row.target_name);
      if (row.similarity) {
        book.number(visits, r, 6, *row.similarity, true);
        // Kept as text beside the rounded number, because a search for the digits in the log needs
        // them exactly as the log prints them.
        book.text(visits, r, 7, format_similarity(*row.similarity));
      }
      book.file_link(visits, r, 8, row.evidence_name);
      book.text(visits, r, 9, row.reason);
      if (row.confirmed) write_confirmation(book, visits, r, 10, *row.confirmed);
      book.file_link(visits, r, 16, row.confirmed_evidence_name);
      book.text(visits, r, 17, row.note);
      book.text(visits, r, 18, row.browser);
    }
    // Has to be called: the destructor frees the workbook without writing the file.
    book.close();
  }
  // Reached only when every cell was taken and closing succeeded; any exception before leaves
  // without a commit.
  file.commit();
}

// Writes nothing yet; add() is what first puts a visit into the file.
ResultWorkbook::ResultWorkbook(fs::path path, std::vector<std::string> urls, LogFn log)
    : path_(std::move(path)), urls_(std::move(urls)), log_(std::move(log)) {}

// Each visit rewrites the whole workbook from rows_, so the file on disk is complete after every
// successful add. written_ is cleared first, so that a failed write leaves the work open for
// flush() and finish().
void ResultWorkbook::add(VisitRow row) {
  rows_.push_back(std::move(row));
  written_ = false;
  write();
}

void ResultWorkbook::flush() {
  if (!written_) write();
}

void ResultWorkbook::finish() {
  // The proper name gets one more try before the copy, as whatever blocked it may be gone by now.
  flush();
  if (written_) return;
  try {
    // written_ stays false even when this succeeds, since it speaks of path_ alone.
    write_result_workbook(copy_path(), urls_, rows_);
  } catch (...) {
    // Already reported: the failure line named this copy as the last way out.
  }
}

// Only the last part of the path changes, so the copy lies in the same folder:
// "결과_20260302_053000.xlsx" becomes "결과_20260302_053000_사본.xlsx".
fs::path ResultWorkbook::copy_path() const {
  fs::path copy = path_;
  copy.replace_filename(
      utf8_to_path(path_to_utf8(path_.stem()) + "_사본" + path_to_utf8(path_.extension())));
  return copy;
}

void ResultWorkbook::write() {
  std::string failure;
  try {
    write_result_workbook(path_, urls_, rows_);
    written_ = true;
    // A success ends the series of failures, so a later failure is logged again.
    reported_ = false;
    return;
  } catch (const std::exception& e) {
    failure = describe_failure(e);
  } catch (...) {
    failure = "알 수 없는 오류";
  }
  // exchange returns the old value while setting the new one: the first failure of a series goes
  // on to the log, the following ones return here.
  if (std::exchange(reported_, true)) return;
  // Called outside the try block, so an exception from the log itself reaches the caller.
  log_("⚠️ 결과 파일 저장 실패: " + failure +
       " - 실행은 계속되며, 기록은 다음 방문 뒤에 다시 저장합니다 (실행이 끝날 때까지 안 되면 " +
       path_to_utf8(copy_path().filename()) + "에 저장).");
}

}  // namespace vantrel
