#include "engine/site_list.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "engine/settings.h"
#include "os/fs_util.h"
#include "support/temp_dir.h"
#include "support/xlsx_test_files.h"

namespace fs = std::filesystem;
using vantrel::test::TempDir;

namespace {

const std::string READ_FAILURE = "❌ sites.xlsx 읽기 실패: ";

struct Cell {
  enum class Kind { blank, text, number, boolean, formula, link };
  Kind kind = Kind::blank;
  std::string text;
  double number = 0.0;
  std::string url;
};

Cell T(std::string text) { return {Cell::Kind::text, std::move(text), 0.0, ""}; }
Cell N(double number) { return {Cell::Kind::number, "", number, ""}; }
Cell B(bool value) { return {Cell::Kind::boolean, "", value ? 1.0 : 0.0, ""}; }
Cell F(std::string formula) { return {Cell::Kind::formula, std::move(formula), 0.0, ""}; }
Cell L(std::string url, std::string shown) {
  return {Cell::Kind::link, std::move(shown), 0.0, std::move(url)};
}
const Cell Blank{};

using Rows = std::vector<std::vector<Cell>>;  // Rows[0] is the header row

void write_rows(lxw_worksheet* sheet, const Rows& rows) {
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const Cell& cell = rows[r][c];
      const auto row = static_cast<lxw_row_t>(r);
      const auto col = static_cast<lxw_col_t>(c);
      switch (cell.kind) {
        case Cell::Kind::blank:
          break;
        case Cell::Kind::text:
          worksheet_write_string(sheet, row, col, cell.text.c_str(), nullptr);
          break;
        case Cell::Kind::number:
          worksheet_write_number(sheet, row, col, cell.number, nullptr);
          break;
        case Cell::Kind::boolean:
          worksheet_write_boolean(sheet, row, col, cell.number != 0.0, nullptr);
          break;
        case Cell::Kind::formula:
          worksheet_write_formula(sheet, row, col, cell.text.c_str(), nullptr);
          break;
        case Cell::Kind::link:
          worksheet_write_url_opt(sheet, row, col, cell.url.c_str(), nullptr, cell.text.c_str(),
                                  nullptr);
          break;
      }
    }
  }
}

// Writes a workbook with one sheet per entry of `sheets`; sheet `active` is the selected one.
void write_workbook(const fs::path& path, const std::vector<Rows>& sheets, std::size_t active = 0) {
  lxw_workbook* workbook = workbook_new(vantrel::path_to_utf8(path).c_str());
  ASSERT_NE(workbook, nullptr);
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    write_rows(sheet, sheets[i]);
    if (i == active) worksheet_activate(sheet);
  }
  ASSERT_EQ(workbook_close(workbook), LXW_NO_ERROR);
}

struct Result {
  std::vector<std::string> urls;
  std::vector<std::string> lines;
};

Result load(const fs::path& path) {
  Result result;
  result.urls =
      vantrel::load_urls(path, [&](const std::string& line) { result.lines.push_back(line); });
  return result;
}

struct Case {
  const char* name;
  Rows rows;
  std::vector<std::string> expected;
};

}  // namespace

TEST(SiteList, ReadsTheListAsTheOperatorLaidItOut) {
  const std::vector<Case> cases = {
      {"header never read; only column A used",
       {{T("https://header.example")}, {T("https://a.example")}, {T("https://b.example")}},
       {"https://a.example", "https://b.example"}},
      {"only the one letter N leaves a row out",
       {{T("URL"), T("active")},
        {T("n-space"), T("n ")},
        {T("space-N"), T(" N")},
        {T("wide-N"), T("\tN\u3000")},
        {T("No"), T("No")},
        {T("NO"), T("NO")},
        {T("y"), T("y")},
        {T("X"), T("X")},
        {T("zero-text"), T("0")},
        {T("zero"), N(0)},
        {T("false"), B(false)},
        {T("true"), B(true)},
        {T("NN"), T("NN")},
        {T("blank"), T("   ")}},
       {"No", "NO", "y", "X", "zero-text", "zero", "false", "true", "NN", "blank"}},
      {"white space trimmed, zero-width space kept",
       {{T("URL")},
        {T("  https://a.example/  ")},
        {T("https://a.example/")},
        {T("\u00A0\u3000\t\nhttps://b.example\u2003\u001F\u001C\r\n")},
        {T("\u200Bhttps://c.example")}},
       {"https://a.example/", "https://b.example", "\u200Bhttps://c.example"}},
      {"rows without an address skipped, later rows read",
       {{T("URL")},
        {T("  ")},
        {B(false)},
        {N(0)},
        {Blank, T("Y")},
        {T("\u3000")},
        {},
        {},
        {T("https://after.example")}},
       {"https://after.example"}},
      {"numbers, logical values and formulas as text",
       {{T("URL")},
        {N(7)},
        {N(2.5)},
        {N(-3)},
        {N(1e20)},
        {N(0.1)},
        {B(true)},
        {F("=HYPERLINK(\"https://x.example\",\"x\")")},
        {F("=A1&\"/path\"")}},
       {"7", "2.5", "-3", "100000000000000000000", "0.1", "True",
        "=HYPERLINK(\"https://x.example\",\"x\")", "=A1&\"/path\""}},
      {"a linked cell gives its shown text",
       {{T("URL")}, {L("https://target.example/", "Shown name")}},
       {"Shown name"}},
      {"exact de-duplication in first-occurrence order",
       {{T("URL")},
        {T("https://a.example/")},
        {T("https://b.example")},
        {T("https://c.example")},
        {T("https://a.example/")},
        {T("https://a.example")},
        {T("HTTPS://A.EXAMPLE/")}},
       {"https://a.example/", "https://b.example", "https://c.example", "https://a.example",
        "HTTPS://A.EXAMPLE/"}},
      {"a repeat flagged N does not take the first place",
       {{T("URL")},
        {T("https://a.example"), T("N")},
        {T("https://b.example")},
        {T("https://a.example"), T("Y")}},
       {"https://b.example", "https://a.example"}},
      {"only the header row", {{T("URL"), T("active")}}, {}},
      {"empty sheet", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_workbook(dir / "sites.xlsx", {c.rows});
    const Result result = load(dir / "sites.xlsx");
    EXPECT_EQ(result.urls, c.expected);
    EXPECT_TRUE(result.lines.empty());
  }
}

TEST(SiteList, ReadsTheSheetThatWasActiveWhenSaved) {
  TempDir dir;
  write_workbook(dir / "sites.xlsx",
                 {{{T("URL")}, {T("https://first-sheet.example")}},
                  {{T("URL")}, {T("https://second-sheet.example")}}},
                 1);
  EXPECT_EQ(load(dir / "sites.xlsx").urls,
            std::vector<std::string>{"https://second-sheet.example"});
}

TEST(SiteList, EmptyStoredTextsCountAsEmpty) {
  // Spreadsheet libraries refuse to write an empty string, so this workbook is written raw.
  TempDir dir;
  vantrel::test::write_zip(
      dir / "sites.xlsx",
      vantrel::test::simple_package(
          "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c></row>"
          "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c></row>"
          "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t></t></is></c><c r=\"B3\" "
          "t=\"s\"><v>1</v></c></row>"
          "<row r=\"4\"><c r=\"A4\" t=\"s\"><v>1</v></c><c r=\"B4\" t=\"s\"><v>0</v></c></row>",
          "<si><t/></si><si><t>https://a.example</t></si>"));
  const Result result = load(dir / "sites.xlsx");
  EXPECT_EQ(result.urls, std::vector<std::string>{"https://a.example"});
  EXPECT_TRUE(result.lines.empty());
}

TEST(SiteList, MissingWorkbookIsReportedWithItsPath) {
  TempDir dir;
  const fs::path path = dir / "sites.xlsx";
  const Result result = load(path);
  EXPECT_TRUE(result.urls.empty());
  EXPECT_EQ(result.lines, (std::vector<std::string>{"❌ sites.xlsx 파일이 없습니다.",
                                                    "위치 확인: " + vantrel::path_to_utf8(path)}));
}

TEST(SiteList, WithoutArgumentReadsTheConfigFile) {
  if (fs::exists(vantrel::CONFIG_FILE)) GTEST_SKIP() << "a sites.xlsx lies beside the test program";
  std::vector<std::string> lines;
  EXPECT_TRUE(vantrel::load_urls([&](const std::string& line) { lines.push_back(line); }).empty());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "위치 확인: " + vantrel::path_to_utf8(vantrel::CONFIG_FILE));
}

TEST(SiteList, UnreadableWorkbookGivesOneFailureLine) {
  TempDir dir;
  const fs::path text_file = dir / "text" / "sites.xlsx";
  const fs::path folder = dir / "folder" / "sites.xlsx";
  const fs::path empty_file = dir / "empty" / "sites.xlsx";
  const fs::path truncated = dir / "truncated" / "sites.xlsx";
  for (const auto& path : {text_file, folder, empty_file, truncated})
    fs::create_directories(path.parent_path());
  const std::string text = "url,active\nhttps://a.example,Y\n";
  ASSERT_TRUE(vantrel::write_file_bytes(text_file, text.data(), text.size()));
  ASSERT_TRUE(vantrel::write_file_bytes(empty_file, "", 0));
  fs::create_directory(folder);
  {
    write_workbook(truncated, {{{T("URL")}, {T("https://a.example")}, {T("https://b.example")}}});
    auto bytes = vantrel::read_file_bytes(truncated);
    bytes.resize(bytes.size() - 200);  // the central directory is gone
    ASSERT_TRUE(vantrel::write_file_bytes(truncated, bytes.data(), bytes.size()));
  }
  const std::map<fs::path, std::string> reasons = {
      {text_file, "zip"}, {folder, "폴더"}, {empty_file, "빈 파일"}, {truncated, "zip"}};
  for (const auto& [path, reason] : reasons) {
    SCOPED_TRACE(vantrel::path_to_utf8(path));
    const Result result = load(path);
    EXPECT_TRUE(result.urls.empty());
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(result.lines[0].rfind(READ_FAILURE, 0), 0u) << result.lines[0];
    EXPECT_NE(result.lines[0].find(reason), std::string::npos) << result.lines[0];
  }
}

TEST(SiteList, NeverGivesAPartialList) {
  // The fault sits below rows that were already read: the whole read fails.
  TempDir dir;
  vantrel::test::write_zip(
      dir / "sites.xlsx",
      vantrel::test::simple_package("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
                                    "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c></row>"
                                    "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>7</v></c></row>",
                                    "<si><t>https://a.example</t></si>"));
  const Result result = load(dir / "sites.xlsx");
  EXPECT_TRUE(result.urls.empty());
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(result.lines[0].rfind(READ_FAILURE, 0), 0u) << result.lines[0];
}

// Workbooks from real spreadsheet programs: every damaged one is refused with the failure
// line, every other one is read without a line.
TEST(SiteList, ReadsOrRefusesEveryCollectedWorkbook) {
  const fs::path folder = fs::path(VANTREL_TEST_DATA_DIR) / "xlsx";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".xlsx") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 40u);
  for (const auto& file : files) {
    const std::string name = vantrel::path_to_utf8(file.filename());
    SCOPED_TRACE(name);
    const Result result = load(file);
    if (name.rfind("damaged-", 0) == 0) {
      EXPECT_TRUE(result.urls.empty());
      ASSERT_EQ(result.lines.size(), 1u);
      EXPECT_EQ(result.lines[0].rfind(READ_FAILURE, 0), 0u) << result.lines[0];
      EXPECT_GT(result.lines[0].size(), READ_FAILURE.size() + 10) << "the reason is missing";
    } else {
      EXPECT_TRUE(result.lines.empty()) << result.lines.front();
    }
  }
}

// The lists these workbooks show in a spreadsheet program, worked out from their XML by hand.
TEST(SiteList, CollectedWorkbooksGiveWhatTheSpreadsheetShows) {
  using List = std::vector<std::string>;
  const List issue_261 = {"String Value 29", "String Value 35", "String Value 12", "45000",
                          "String Value 4",  "String Value 30", "String Value 17", "String Value 9",
                          "String Value 20", "String Value 42"};
  const std::map<std::string, List> expected = {
      // rows and cells without `r`; column B holding one space lets the row in
      {"calamine-issue_261.xlsx", issue_261},
      {"calamine-issue_261_fixed_by_excel.xlsx", issue_261},
      // rows 1 and 2 absent: row 3 is data, not a header
      {"calamine-no-header.xlsx", {"a", "b"}},
      // the second sheet is active; a date stays a serial number, or ISO text in a strict date cell
      {"poi-SimpleNormal.xlsx", {"Stuff", "1", "32874", "=SUM(A3:D3)"}},
      {"poi-SimpleStrict.xlsx", {"Stuff", "1", "1990-01-01", "=SUM(A3:D3)"}},
      // third sheet active; shared formulas get their own references
      {"poi-56574.xlsx",
       {"=ROW()", "=LEN(B10)", "=LEN(B11)", "=LEN(B12)", "=LEN(B13)", "=LEN(B14)", "=LEN(B15)",
        "=LEN(B16)", "=LEN(B17)", "=LEN(B18)", "=LEN(B19)", "=TODAY()"}},
      {"poi-Booleans.xlsx", {"True", "=FALSE()"}},
      // the workbook at wtf/workbook.xml; inner runs of spaces kept
      {"sheetjs-wtf_path.xlsx", {"True", "foo    bar", "baz", "hidden", "visible"}},
      // rich-text runs joined, phonetic runs left out
      {"sheetjs-phonetic_text.xlsx", {"漢字withColor"}},
      // the active eighth sheet is empty
      {"calamine-issue127.xlsx", {}},
      // the sheet's relationship id under a prefix of the writer's choosing
      {"calamine-nonstandard-xml-ns-prefix.xlsx", {"1", "2"}},
      // values in column A, an array formula's range covering column B, a formula in A6
      {"sheetjs-formulae_test_simple.xlsx", {"2", "3", "4", "5", "=SUM(A1:A5*B1:B5)"}},
      {"calamine-whitespace_trim.xlsx", {"line1\nline2", "日期 时间"}},
      {"poi-57236.xlsx", {"5e-104", "5e-106"}},
      // hyperlink cells give their text, not their targets
      {"calamine-hyperlinks.xlsx",
       {"Rust Programming Language", "go to other sheet", "book2", "sales book2", "temp book1",
        "book2 sheet1 a1", "sales data range"}},
  };
  for (const auto& [name, list] : expected) {
    SCOPED_TRACE(name);
    const Result result = load(fs::path(VANTREL_TEST_DATA_DIR) / "xlsx" / name);
    EXPECT_EQ(result.urls, list);
    EXPECT_TRUE(result.lines.empty());
  }
}
