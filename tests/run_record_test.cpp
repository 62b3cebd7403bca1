// The run's record on its own: the result workbook read back with our reader (and once with
// LibreOffice, in run_record_office_test), the keeping of rows while the workbook cannot be
// written, and the log file.

#include "engine/run_record.h"

#include <ctime>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_run_fixture.h"
#include "os/fs_util.h"
#include "run_record_samples.h"
#include "support/temp_dir.h"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;

// Checks the run's two lasting records, the result workbook and the text log, by writing them into
// a temporary folder and reading the files back. The workbook tests compare cells through the
// project's reader and look into the package's XML for what cells cannot show. They then block the
// target path and free it again, to follow rows from failed saves into the next good one or into
// the copy. The log tests compare the lines passed on to the callback with the bytes in the file,
// because the two differ in time stamps and line ends. Listing the folder shows whether a save
// left anything else behind.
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

  EXPECT_EQ(sheet_cells(path, 0), expected_visits());
  EXPECT_EQ(sheet_cells(path, 1), expected_summary());
  // Sheets are numbered from 0 here but from 1 in the message, so index 2 is reported as the
  // third. ADD_FAILURE covers the case where nothing is thrown, which would otherwise pass
  // unnoticed.
  try {
    sheet_cells(path, 2);
    ADD_FAILURE() << "a third sheet was read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "통합 문서에 3번째 시트가 없습니다");
  }
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{path_to_utf8(path.filename())});

  // The sheet names, the frozen header, the filter and the links are not cell values, so they are
  // looked up in the raw XML.
  const std::string workbook = zip_entry(path, "xl/workbook.xml");
  EXPECT_NE(workbook.find("<sheet name=\"방문 기록\""), std::string::npos) << workbook;
  EXPECT_NE(workbook.find("<sheet name=\"사이트 요약\""), std::string::npos) << workbook;
  struct Sheet {
    int number;
    std::string filter;
    std::string link_cell;
  };
  // The filter has to span the header and every data row: A1:Q8 is 17 columns with 7 rows below
  // the header, and A1:N6 is 14 columns with 5.
  for (const Sheet& sheet : {Sheet{1, "A1:Q8", "I2"}, Sheet{2, "A1:N6", "H2"}}) {
    SCOPED_TRACE(sheet.number);
    const std::string name = "sheet" + std::to_string(sheet.number) + ".xml";
    const std::string xml = zip_entry(path, "xl/worksheets/" + name);
    EXPECT_TRUE(std::regex_search(xml, std::regex(R"(<pane ySplit="1"[^>]*state="frozen")")))
        << xml;
    EXPECT_NE(xml.find("<autoFilter ref=\"" + sheet.filter + "\""), std::string::npos);
    EXPECT_NE(xml.find("<col "), std::string::npos);
    // One link, on the detection's evidence, relative to the workbook's folder.
    EXPECT_TRUE(
        std::regex_search(xml, std::regex("<hyperlink ref=\"" + sheet.link_cell + "\" r:id=")))
        << xml;
    const std::string rels = zip_entry(path, "xl/worksheets/_rels/" + name + ".rels");
    EXPECT_NE(rels.find("Target=\"" + kEvidence + "\" TargetMode=\"External\""), std::string::npos)
        << rels;
    // Searching again just past the first Target must find nothing, so there is exactly one link.
    // TargetMode does not match, as no equals sign follows "Target" there.
    EXPECT_EQ(rels.find("Target=\"", rels.find("Target=\"") + 1), std::string::npos) << rels;
  }
}

TEST(RunRecord, WorkbookThatCannotBeReplacedKeepsItsRowsAndReportsOncePerStreak) {
  TempDir dir;
  const fs::path path = dir / utf8_to_path("결과_20260314_090500.xlsx");
  std::vector<std::string> lines;
  ResultWorkbook book(path, sample_sites(),
                      [&](const std::string& line) { lines.push_back(line); });
  const std::vector<VisitRow> rows = sample_rows();
  // A file cannot be renamed over a directory, so each save fails while the directory is there.
  // Removing it later works because it stays empty.
  auto block = [&] {
    fs::remove(path);
    fs::create_directory(path);  // stands in for a workbook that another program holds
  };
  auto unblock = [&] { fs::remove(path); };
  const std::string held = "결과_20260314_090500\\.xlsx.* - 실행은 계속되며, ";
  const std::string again = "기록은 다음 방문 뒤에 다시 저장합니다 ";
  const std::string copy =
      "\\(실행이 끝날 때까지 안 되면 결과_20260314_090500_사본\\.xlsx에 저장\\)\\.";
  // The file names have their dots escaped, and the open part before them takes the system's own
  // reason and the folder.
  const std::regex failure_line("⚠️ 결과 파일 저장 실패: .*" + held + again + copy);

  // Three saves fail in a row here, one flush and two adds, and only the first may be reported.
  block();
  book.flush();
  book.add(rows[0]);
  book.add(rows[1]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], failure_line)) << lines[0];
  unblock();
  book.add(rows[2]);
  // The header and three rows: the two added while the path was blocked are written together with
  // the new one.
  EXPECT_EQ(sheet_cells(path, 0).size(), 4u);

  block();
  book.add(rows[3]);
  ASSERT_EQ(lines.size(), 2u);  // a new streak is reported again
  EXPECT_TRUE(std::regex_match(lines[1], failure_line)) << lines[1];
  unblock();
  // A flush without a new row must still write the row that was held back, and a success adds no
  // line.
  book.flush();
  EXPECT_EQ(lines.size(), 2u);
  const Cells written = sheet_cells(path, 0);
  EXPECT_EQ(written, Cells(expected_visits().begin(), expected_visits().begin() + 5));
  // The streak ended before the run did, so no copy may exist yet.
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{path_to_utf8(path.filename())});

  // Still held when the run ends: the rows go to the copy that the failure line named.
  block();
  // This add starts a third streak and gives the third line; finish() then writes the copy without
  // a further one.
  book.add(rows[4]);
  book.finish();
  ASSERT_EQ(lines.size(), 3u);
  // Finishing must leave the blocked path as it is.
  EXPECT_TRUE(fs::is_directory(path));
  // The header and five rows: the copy holds the whole record, not just the row that failed.
  EXPECT_EQ(sheet_cells(book.copy_path(), 0),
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
  // A leading line feed becomes an empty row without a time stamp, and the stamp goes before the
  // text that follows. A line feed inside a line, as in the next call, starts a row without a
  // stamp of its own.
  log("\n🌐 사이트 체크: https://www.example.com/");
  log("사유: 첫째 줄\n둘째 줄");
  // A line the log's owner has shown itself goes to the file only, with the time it was shown.
  const std::time_t shown_at = 1773446712;
  file.add_shown("■ 중지 요청", shown_at);

  // The callback gets the lines as they were passed in, without stamps or changed line ends, and
  // the line from add_shown is absent.
  EXPECT_EQ(window, (std::vector<std::string>{"====================================",
                                              "\n🌐 사이트 체크: https://www.example.com/",
                                              "사유: 첫째 줄\n둘째 줄"}));
  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
  // The file starts with the UTF-8 byte order mark, and each row ends in CR LF. Only the last
  // stamp is compared exactly, as it comes from the given time and not from the clock.
  EXPECT_TRUE(std::regex_match(
      read_text(path),
      std::regex("\xEF\xBB\xBF" + stamp + "====================================\r\n" + "\r\n" +
                 stamp + "🌐 사이트 체크: https://www\\.example\\.com/\r\n" + stamp +
                 "사유: 첫째 줄\r\n둘째 줄\r\n" + "\\[" + record_time_text(shown_at) +
                 "\\] ■ 중지 요청\r\n")))
      << read_text(path);

  // A second run in the same second has the same file name: it adds to the first's lines.
  const std::string first = read_text(path);
  // Opened while the first log object still exists; the earlier content must remain as an
  // unchanged prefix.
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
  // The first path cannot be opened because its folder does not exist. /dev/full is a Linux device
  // that can be opened but fails writes as a full disk would.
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
    // The order matters: the first line still arrives, the failure follows it once, and the second
    // line comes through with no further report.
    EXPECT_EQ(window,
              (std::vector<std::string>{"하나",
                                        "⚠️ 로그 파일 저장 실패: " + c.failure +
                                            path_to_utf8(c.path) +
                                            " - 실행은 계속되며, 이후 줄은 파일에 남지 않습니다.",
                                        "둘"}));
  }
}

}  // namespace
}  // namespace vantrel::test
