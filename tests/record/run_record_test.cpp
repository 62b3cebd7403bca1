// The run's record on its own: the result workbook read back with our reader (and once with
// LibreOffice, in run_record_office_test), the keeping of rows while the workbook cannot be
// written, and the log file.

#include "engine/record/run_record.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_run_fixture.h"
#include "engine/record/run_log_file.h"
#include "os/fs_util.h"
#include "os/local_time.h"
#include "run_record_samples.h"
#include "support/temp_dir.h"

#ifdef __linux__
#include "support/small_disk.h"
#endif

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;

// How the log says that its file failed, after the failure's own text.
const std::string FAILURE_TAIL =
    " - 실행은 계속되며, 적지 못한 줄은 보관했다가 다시 쓸 수 있게 되면 원래 시각으로 적습니다.";

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(path_to_utf8(entry.path().filename()));
  }
  return names;
}

TEST(RunRecord, WorkbookReadsBackRowForRowWithSummaryLinksFrozenHeaderAndFilter) {
  TempDir dir;
  const fs::path path = result_workbook_path(dir.path(), 0);
  EXPECT_TRUE(
      std::regex_match(path_to_utf8(path.filename()), std::regex(R"(결과_\d{8}_\d{6}\.xlsx)")));
  write_result_workbook(path, sample_sites(), sample_rows());

  EXPECT_EQ(sheet_cells(path, VISITS_SHEET), expected_visits());
  EXPECT_EQ(sheet_cells(path, SUMMARY_SHEET), expected_summary());
  try {
    sheet_cells(path, 2);
    ADD_FAILURE() << "a third sheet was read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "통합 문서에 3번째 시트가 없습니다");
  }
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{path_to_utf8(path.filename())});

  const std::string workbook = zip_entry(path, "xl/workbook.xml");
  EXPECT_NE(workbook.find("<sheet name=\"방문 기록\""), std::string::npos) << workbook;
  EXPECT_NE(workbook.find("<sheet name=\"사이트 요약\""), std::string::npos) << workbook;
  struct Sheet {
    int number;
    std::string filter;
    std::string link_cell;
  };
  // The summary is the first sheet, the one a reader opens on.
  EXPECT_LT(workbook.find("<sheet name=\"사이트 요약\""),
            workbook.find("<sheet name=\"방문 기록\""));
  // Both print with their header row on every page.
  EXPECT_NE(workbook.find("_xlnm.Print_Titles\" localSheetId=\"0\">'사이트 요약'!$1:$1<"),
            std::string::npos)
      << workbook;
  EXPECT_NE(workbook.find("_xlnm.Print_Titles\" localSheetId=\"1\">'방문 기록'!$1:$1<"),
            std::string::npos)
      << workbook;
  for (const Sheet& sheet : {Sheet{1, "A1:N6", "H2"}, Sheet{2, "A1:S8", "I2"}}) {
    SCOPED_TRACE(sheet.number);
    const std::string name = "sheet" + std::to_string(sheet.number) + ".xml";
    const std::string xml = zip_entry(path, "xl/worksheets/" + name);
    EXPECT_TRUE(std::regex_search(xml, std::regex(R"(<pane ySplit="1"[^>]*state="frozen")")))
        << xml;
    EXPECT_NE(xml.find("<autoFilter ref=\"" + sheet.filter + "\""), std::string::npos);
    EXPECT_NE(xml.find("<col "), std::string::npos);
    // A4 landscape, one page wide and as many pages long as it takes.
    EXPECT_NE(xml.find("<pageSetUpPr fitToPage=\"1\"/>"), std::string::npos) << xml;
    EXPECT_TRUE(std::regex_search(
        xml, std::regex(R"(<pageSetup paperSize="9" fitToHeight="0" orientation="landscape"/>)")))
        << xml;
    // One link, on the detection's evidence, relative to the workbook's folder.
    EXPECT_TRUE(
        std::regex_search(xml, std::regex("<hyperlink ref=\"" + sheet.link_cell + "\" r:id=")))
        << xml;
    const std::string rels = zip_entry(path, "xl/worksheets/_rels/" + name + ".rels");
    EXPECT_NE(rels.find("Target=\"" + kEvidence + "\" TargetMode=\"External\""), std::string::npos)
        << rels;
    EXPECT_EQ(rels.find("Target=\"", rels.find("Target=\"") + 1), std::string::npos) << rels;
  }
}

TEST(RunRecord, VisitTimesAreDateTimesAndTheLogsDigitsAreHidden) {
  const TempDir dir;
  const fs::path path = dir / "result.xlsx";
  VisitRow row = visit(1, kSiteA, VisitResult::detected, 0.987654321, "배너.png", kEvidence);
  row.started = 1799066065;
  write_result_workbook(path, {kSiteA}, {row});
  const std::optional<int> offset = local_utc_offset_minutes(row.started);
  ASSERT_TRUE(offset);
  const double serial = (1799066065.0 + *offset * 60) / 86400 + 25569;
  const Cells visits = sheet_cells(path, VISITS_SHEET);
  const Cells summary = sheet_cells(path, SUMMARY_SHEET);
  ASSERT_EQ(visits.size(), 2u);
  ASSERT_EQ(summary.size(), 2u);
  for (const std::string& cell : {visits[1][1], summary[1][3]}) {
    ASSERT_EQ(cell.rfind("n:", 0), 0u) << cell;
    EXPECT_NEAR(std::stod(cell.substr(2)), serial, 1e-6);
  }
  // Shown as a date and time, in the styles' own number format.
  const std::string styles = zip_entry(path, "xl/styles.xml");
  EXPECT_NE(styles.find("formatCode=\"yyyy-mm-dd hh:mm:ss\""), std::string::npos) << styles;
  // The score's 16 digits stay in the visits (the log's text) but in a hidden column.
  EXPECT_EQ(visits[1][7], "0.987654321");
  const std::string xml = zip_entry(path, "xl/worksheets/sheet2.xml");
  EXPECT_TRUE(std::regex_search(xml, std::regex(R"(<col min="8" max="8"[^>]*hidden="1")"))) << xml;
}

TEST(RunRecord, SiteStatusTellsLoadFailuresApartFromMissesAndReviewsFromCertainFinds) {
  using R = VisitResult;
  const std::string url = "https://site.test/";
  const std::string refused = "서버가 연결을 거부했습니다 (net::ERR_CONNECTION_REFUSED)";
  struct Case {
    const char* name;
    std::vector<VisitRow> rows;
    std::string text;
    int visits;
  };
  const std::vector<Case> cases = {
      {"never visited", {}, "미방문", 0},
      {"refused every time",
       {visit(1, url, R::load_failed, std::nullopt, "", "", refused),
        visit(2, url, R::load_failed, std::nullopt, "", "", "로딩이 중단되었습니다")},
       "접속 실패: 로딩이 중단되었습니다",
       2},
      // Once it was searched, a later failure does not hide that the ad was not there.
      {"searched once, then refused",
       {visit(1, url, R::not_detected, 0.2, "a.png"),
        visit(2, url, R::load_failed, std::nullopt, "", "", refused)},
       "미탐지",
       2},
      {"loaded, then refused",
       {visit(1, url, R::capture_unreadable),
        visit(2, url, R::load_failed, std::nullopt, "", "", refused)},
       "접속 실패: " + refused,
       2},
      {"refused, then the capture did not decode",
       {visit(1, url, R::load_failed, std::nullopt, "", "", refused),
        visit(2, url, R::capture_unreadable)},
       "처리 실패: 캡처 읽기 실패",
       2},
      {"stopped on its first visit", {visit(1, url, R::stopped)}, "미방문", 1},
      {"refused, then stopped",
       {visit(1, url, R::load_failed, std::nullopt, "", "", refused), visit(2, url, R::stopped)},
       "접속 실패: " + refused,
       2},
      {"found without a confirmation",
       {visit(1, url, R::detected, 0.9, "a.png", "e.png")},
       "탐지",
       1},
      {"found and certain",
       {visit(1, url, R::load_failed, std::nullopt, "", "", refused),
        confirmed(visit(2, url, R::detected, 0.9, "a.png", "e.png"),
                  confirmation("a.png", 0.97, true))},
       "탐지 확실",
       2},
      {"found, needs a look",
       {confirmed(visit(1, url, R::detected, 0.9, "a.png", "e.png"),
                  confirmation("b.png", 0.85, false))},
       "탐지 검토 필요",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another site's rows between them change nothing.
    std::vector<VisitRow> rows;
    for (const VisitRow& row : c.rows) {
      rows.push_back(row);
      rows.push_back(visit(row.pass, "https://other.test/", R::load_failed, std::nullopt, "", "",
                           "다른 사이트"));
    }
    const std::vector<SiteState> states = site_states({url}, rows);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(site_status_text(states[0]), c.text);
    EXPECT_EQ(states[0].visits, c.visits);
    EXPECT_EQ(states[0].last == nullptr, c.rows.empty());
  }
}

TEST(RunRecord, TimesWithOffsetNameTheSameInstantAsTheLocalTime) {
  const std::time_t when = 1799066065;  // 2027-01-04 12:34:25 UTC
  const std::optional<int> offset = local_utc_offset_minutes(when);
  ASSERT_TRUE(offset);
  const std::string local = record_time_text(when);
  const std::string with_offset = record_time_with_offset_text(when);
  EXPECT_EQ(with_offset.substr(0, local.size()), local);
  EXPECT_TRUE(
      std::regex_match(with_offset.substr(local.size()), std::regex(R"( \(UTC[+-]\d\d:\d\d\))")))
      << with_offset;
  const std::string hours = (*offset < 0 ? "-" : "+") +
                            std::string(std::abs(*offset) / 60 < 10 ? "0" : "") +
                            std::to_string(std::abs(*offset) / 60);
  EXPECT_NE(with_offset.find("(UTC" + hours + ":"), std::string::npos) << with_offset;
}

TEST(RunRecord, WorkbookThatCannotBeReplacedKeepsItsRowsAndReportsOncePerStreak) {
  TempDir dir;
  const fs::path path = dir / utf8_to_path("결과_20260314_090500.xlsx");
  std::vector<std::string> lines;
  ResultWorkbook book(path, sample_sites(),
                      [&](const std::string& line) { lines.push_back(line); });
  const std::vector<VisitRow> rows = sample_rows();
  auto block = [&] {
    fs::remove(path);
    fs::create_directory(path);  // stands in for a workbook that another program holds
  };
  auto unblock = [&] { fs::remove(path); };
  const std::string held = "결과_20260314_090500\\.xlsx.* - 실행은 계속되며, ";
  const std::string again = "기록은 다음 방문 뒤에 다시 저장합니다 ";
  const std::string copy =
      "\\(실행이 끝날 때까지 안 되면 결과_20260314_090500_사본\\.xlsx에 저장\\)\\.";
  const std::regex failure_line("⚠️ 결과 파일 저장 실패: .*" + held + again + copy);

  block();
  book.flush();
  book.add(rows[0]);
  book.add(rows[1]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], failure_line)) << lines[0];
  unblock();
  book.add(rows[2]);
  EXPECT_EQ(sheet_cells(path, VISITS_SHEET).size(), 4u);

  block();
  book.add(rows[3]);
  ASSERT_EQ(lines.size(), 2u);  // a new streak is reported again
  EXPECT_TRUE(std::regex_match(lines[1], failure_line)) << lines[1];
  unblock();
  book.flush();
  EXPECT_EQ(lines.size(), 2u);
  const Cells written = sheet_cells(path, VISITS_SHEET);
  EXPECT_EQ(written, Cells(expected_visits().begin(), expected_visits().begin() + 5));
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{path_to_utf8(path.filename())});

  // Still held when the run ends: the rows go to the copy that the failure line named.
  block();
  book.add(rows[4]);
  book.finish();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(sheet_cells(book.copy_path(), VISITS_SHEET),
            Cells(expected_visits().begin(), expected_visits().begin() + 6));
  EXPECT_EQ(path_to_utf8(book.copy_path().filename()), "결과_20260314_090500_사본.xlsx");
}

TEST(RunRecord, LogFileTakesEveryLineWithLocalTimeFlushedAsWritten) {
  TempDir dir;
  const fs::path path = run_log_path(dir.path(), 0);
  EXPECT_TRUE(
      std::regex_match(path_to_utf8(path.filename()), std::regex(R"(log_\d{8}_\d{6}\.txt)")));
  std::vector<std::string> window;
  RunLogFile file(path, [&](const std::string& line) { window.push_back(line); });
  const LogFn log = file.log();
  log("====================================");
  // Written through to the disk before the next line comes.
  EXPECT_NE(read_text(path).find("] ====================================\r\n"), std::string::npos);
  log("\n🌐 사이트 체크: https://www.example.com/");
  log("사유: 첫째 줄\n둘째 줄");
  // A line the log's owner has shown itself goes to the file only, with the time it was shown.
  const std::time_t shown_at = 1773446712;
  file.add_shown("■ 중지 요청", shown_at);

  EXPECT_EQ(window, (std::vector<std::string>{"====================================",
                                              "\n🌐 사이트 체크: https://www.example.com/",
                                              "사유: 첫째 줄\n둘째 줄"}));
  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
  EXPECT_TRUE(std::regex_match(
      read_text(path),
      std::regex("\xEF\xBB\xBF" + stamp + "====================================\r\n" + "\r\n" +
                 stamp + "🌐 사이트 체크: https://www\\.example\\.com/\r\n" + stamp +
                 "사유: 첫째 줄\r\n둘째 줄\r\n" + "\\[" + record_time_text(shown_at) +
                 "\\] ■ 중지 요청\r\n")))
      << read_text(path);

  // A log file opened on a file that stands adds to its lines.
  const std::string first = read_text(path);
  RunLogFile again(path, [](const std::string&) {});
  again.write("두 번째 실행");
  const std::string both = read_text(path);
  EXPECT_EQ(both.substr(0, first.size()), first);
  EXPECT_TRUE(both.ends_with("] 두 번째 실행\r\n")) << both;
}

TEST(RunRecord, LogFileThatCannotBeWrittenIsReportedOnceAndEveryLineStillReachesTheLog) {
  TempDir dir;
  struct Case {
    const char* name;
    fs::path path;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"folder missing", dir / "missing" / "log.txt", "로그 파일을 만들 수 없습니다: "},
      {"device full", "/dev/full", "로그 파일을 만들 수 없습니다: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> window;
    RunLogFile file(c.path, [&](const std::string& line) { window.push_back(line); });
    file.write("하나");
    file.write("둘");
    EXPECT_EQ(window, (std::vector<std::string>{"하나",
                                                "⚠️ 로그 파일 저장 실패: " + c.failure +
                                                    path_to_utf8(c.path) + FAILURE_TAIL,
                                                "둘"}));
  }
}

// Lines of a log file whose folder is gone (or never was) wait for it, the oldest up to the
// bound, and go into the file with their own times once it can be made; the line that says so
// counts the lines past the bound.
TEST(RunRecord, LogFileKeepsItsOldestLinesUpToTheBoundUntilItCanBeWritten) {
  TempDir dir;
  const fs::path path = dir / "later" / "log.txt";
  std::vector<std::string> window;
  RunLogFile file(path, [&](const std::string& line) { window.push_back(line); });
  const std::string failure =
      "⚠️ 로그 파일 저장 실패: 로그 파일을 만들 수 없습니다: " +
      path_to_utf8(path) + FAILURE_TAIL;
  // What a line takes in the file besides its text: the time before it and the line end.
  const std::size_t framing = std::string("[2026-03-14 09:05:12] \r\n").size();
  const std::string body(1024 - framing, 'x');
  const std::time_t shown_at = 1773446712;
  // The file's lines, in order; those that begin with "~" are regular expressions.
  std::vector<std::string> expected;
  std::size_t used = 0, kept = 0, lost = 0;
  const auto keep = [&](const std::string& line, std::size_t size) {
    if (used + size > RunLogFile::KEPT_BYTES) {
      ++lost;
    } else {
      used += size;
      ++kept;
      expected.push_back(line);
    }
  };
  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
  for (std::size_t i = 0; i < RunLogFile::KEPT_BYTES / 1024 + 5; ++i) {
    const std::time_t when = shown_at + static_cast<std::time_t>(i);
    file.add_shown(body, when);
    keep("[" + record_time_text(when) + "] " + body, 1024);
    if (i == 0)
      keep("~" + stamp + "⚠️ 로그 파일 저장 실패: .*", framing + failure.size());
  }
  fs::create_directory(dir / "later");
  file.write("끝");

  const std::string resumed = "✅ 로그 파일 저장 재개: 적지 못했던 " + std::to_string(kept) +
                              "줄을 원래 시각으로 적었습니다 (보관 한도 4 MiB를 넘은 " +
                              std::to_string(lost) + "줄은 남기지 못했습니다).";
  EXPECT_EQ(lost, 6u);
  EXPECT_EQ(window, (std::vector<std::string>{failure, "끝", resumed}));
  expected.push_back("~" + stamp + "끝");
  expected.push_back("~" + stamp + "✅ 로그 파일 저장 재개: .*");
  const std::string text = read_text(path);
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
  std::vector<std::string> lines;
  for (std::size_t at = 3; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "the file ends inside a line";
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool same = expected[i].starts_with("~")
                          ? std::regex_match(lines[i], std::regex(expected[i].substr(1)))
                          : lines[i] == expected[i];
    ASSERT_TRUE(same) << "line " << i << ": " << lines[i].substr(0, 80);
  }
  EXPECT_EQ(lines[1].substr(framing - 2), failure);
  EXPECT_EQ(lines.back().substr(framing - 2), resumed);
}

#ifdef __linux__
// The case that lost a run's lines: the disk fills in the middle of a run and empties later.
// Lines longer than a page of the disk leave a part of themselves in the file when it fills;
// that part is cut off, and the file goes on with every line, whole, in order, with its own
// time, and one line that says so, once per time the disk filled.
TEST(RunRecord, LogFileOnAFullDiskWritesItsLinesWhenSpaceReturns) {
  TempDir dir;
  SmallDisk disk(dir.path(), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of this test's own: " << std::strerror(errno);
  const fs::path path = dir / "log.txt";
  const fs::path filler = dir / "filler";
  std::vector<std::string> window;
  RunLogFile file(path, [&](const std::string& line) { window.push_back(line); });
  const std::string a(5000, 'a');
  const std::string b(5000, 'b');
  const std::time_t shown_at = 1773446712;

  file.write("시작");
  const std::uintmax_t whole = fs::file_size(path);
  ASSERT_TRUE(SmallDisk::fill(filler));
  file.add_shown(a, shown_at);
  file.write(b);
  EXPECT_GT(fs::file_size(path), whole) << "the full disk took a part of a line";
  file.add_shown("셋", shown_at + 60);
  fs::remove(filler);
  file.write("넷");
  ASSERT_TRUE(SmallDisk::fill(filler));
  file.add_shown(a, shown_at + 120);
  fs::remove(filler);
  file.add_shown("다섯", shown_at + 180);

  const std::string failure =
      "⚠️ 로그 파일 저장 실패: 로그 파일에 쓸 수 없습니다: " +
      path_to_utf8(path) + FAILURE_TAIL;
  const std::string resumed = "✅ 로그 파일 저장 재개: 적지 못했던 ";
  EXPECT_EQ(window, (std::vector<std::string>{"시작", failure, b, "넷",
                                              resumed + "4줄을 원래 시각으로 적었습니다.", failure,
                                              resumed + "2줄을 원래 시각으로 적었습니다."}));
  // The file holds what the window shows, and the lines shown by the log's owner.
  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
  const auto at = [](std::time_t when) { return "\\[" + record_time_text(when) + "\\] "; };
  const std::string failed = stamp + "⚠️ 로그 파일 저장 실패: [^\r\n]*\r\n";
  EXPECT_TRUE(std::regex_match(
      read_text(path),
      std::regex("\xEF\xBB\xBF" + stamp + "시작\r\n" + at(shown_at) + a + "\r\n" + failed + stamp +
                 b + "\r\n" + at(shown_at + 60) + "셋\r\n" + stamp + "넷\r\n" + stamp + resumed +
                 "4줄을 원래 시각으로 적었습니다\\.\r\n" + at(shown_at + 120) + a + "\r\n" +
                 failed + at(shown_at + 180) + "다섯\r\n" + stamp + resumed +
                 "2줄을 원래 시각으로 적었습니다\\.\r\n")))
      << read_text(path);
}
#endif

}  // namespace
}  // namespace vantrel::test
