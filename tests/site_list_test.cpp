#include "engine/site_list.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include "engine/settings.h"
#include "os/fs_util.h"
#include "support/temp_dir.h"
#include "support/xlsx_test_files.h"

namespace fs = std::filesystem;
using vantrel::test::TempDir;

namespace {

const std::string READ_FAILURE = "❌ sites.xlsx 읽기 실패: ";

// The line for an active row whose address holds a control character.
std::string refused_row(int row, const char* code) {
  return "⚠️ sites.xlsx " + std::to_string(row) + "행: 주소에 제어 문자(" + code +
         ")가 있어 이 행은 건너뜁니다.";
}

// Unicode's control characters: C0, DEL and C1.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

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

// Decodes the UTF-8 character at `i` and moves past it; nothing when the bytes there are none
// (a stray or missing continuation byte, an overlong form, a surrogate, past U+10FFFF).
std::optional<char32_t> next_char(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0x80   ? 1
                             : lead < 0xC2 ? 0
                             : lead < 0xE0 ? 2
                             : lead < 0xF0 ? 3
                             : lead < 0xF5 ? 4
                                           : 0;
  if (length == 0 || text.size() - i < length) return std::nullopt;
  char32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3Fu);
  }
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return std::nullopt;
  i += length;
  return code;
}

bool is_xml_char(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether `text` is UTF-8 holding only characters XML allows, or those in `also`.
bool is_clean_text(std::string_view text, const std::set<char32_t>& also = {}) {
  for (std::size_t i = 0; i < text.size();) {
    const auto code = next_char(text, i);
    if (!code || (!is_xml_char(*code) && !also.contains(*code))) return false;
  }
  return true;
}

using vantrel::test::ZipEntries;

// FNV-1a over the addresses, each ended by a line feed.
std::uint64_t digest(const std::vector<std::string>& urls) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const auto& url : urls) {
    for (const char c : url + "\n") {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3u;
    }
  }
  return hash;
}

ZipEntries read_zip(const fs::path& path) {
  ZipEntries entries;
  int error = 0;
  zip_t* archive = zip_open(vantrel::path_to_utf8(path).c_str(), ZIP_RDONLY, &error);
  if (!archive) return entries;
  const auto count = static_cast<zip_uint64_t>(zip_get_num_entries(archive, 0));
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (zip_stat_index(archive, i, 0, &stat) != 0 || !file) continue;
    std::string content(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t got = zip_fread(file, content.data(), stat.size);
    zip_fclose(file);
    if (got == static_cast<zip_int64_t>(stat.size)) entries.emplace_back(stat.name, content);
  }
  zip_discard(archive);
  return entries;
}

// `entries` as the bytes of a zip file, stored without compression: built in memory and
// written at once, so that thousands of variants cost little on a busy disk.
std::string stored_zip(const ZipEntries& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  std::string bytes;
  if (archive) {
    for (const auto& [name, content] : entries) {
      zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
      const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index >= 0)
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(archive) == 0 && zip_source_open(buffer) == 0) {
      zip_source_seek(buffer, 0, SEEK_END);
      bytes.resize(static_cast<std::size_t>(zip_source_tell(buffer)));
      zip_source_seek(buffer, 0, SEEK_SET);
      zip_source_read(buffer, bytes.data(), bytes.size());
      zip_source_close(buffer);
    }
  }
  zip_source_free(buffer);
  return bytes;
}

// The characters that "_xHHHH_" escapes in `entries` spell: a workbook may put any character
// into a cell that way.
std::set<char32_t> escaped_chars(const ZipEntries& entries) {
  std::set<char32_t> chars;
  for (const auto& [name, content] : entries) {
    for (auto at = content.find("_x"); at != std::string::npos; at = content.find("_x", at + 1)) {
      if (at + 7 > content.size() || content[at + 6] != '_') continue;
      std::uint32_t code = 0;
      if (std::from_chars(content.data() + at + 2, content.data() + at + 6, code, 16).ptr ==
          content.data() + at + 6)
        chars.insert(static_cast<char32_t>(code));
    }
  }
  return chars;
}

// One random change to `part`, half of the time inside character data, where it reaches the
// cell texts: a byte replaced, a bit flipped, bytes removed, or a sequence inserted that is
// likely to break the text (bytes that are no UTF-8, CP949, control characters, references).
void damage(std::string& part, std::mt19937& rng) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static const std::string bytes =
      std::string("\0\x01\x08\x0B\x1F\x7F\x80\xBF\xC0\xC3\xED\xEF\xF4\xF5\xFF&<>;#\"_", 22);
  static const std::vector<std::string> inserts = {
      "&#1;",         "&#",           "&#x",      "&#26102x", "&amp",
      "&nbsp;",       "&#xD800;",     "&#xFFFE;", "&#65;",    "&#x1F600;",
      "\xED\xA0\x80", "\xEF\xBF\xBF", "\xC0\x80", "\xB0\xA1", "\xC7\xD1\xB1\xB9",
      "\xF0\x9F\x98", "\xE2\x80\x8B", "_x0001_",  "]]>",      "<!--",
      "\x1B[0m"};
  std::size_t at = pick(part.size());
  if (pick(2) == 0) {
    const std::size_t open = part.find('>', at);
    const std::size_t close = open == std::string::npos ? open : part.find('<', open);
    if (close != std::string::npos && close > open + 1) at = open + 1 + pick(close - open - 1);
  }
  switch (pick(5)) {
    case 0:
      part[at] = static_cast<char>(rng() & 0xFF);
      break;
    case 1:
      part[at] = bytes[pick(bytes.size())];
      break;
    case 2:
      part[at] = static_cast<char>(part[at] ^ (1 << pick(8)));
      break;
    case 3:
      part.erase(at, 1 + pick(3));
      break;
    default:
      part.insert(at, inserts[pick(inserts.size())]);
      break;
  }
}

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

// A control character inside an address leaves its row out with a line naming the row, while
// the rows around it are read. libxlsxwriter stores C0 characters as "_xHHHH_" escapes, as
// spreadsheet programs do; a literal "_x0000_" reaches the reader as the same escape, which is
// the one way a NUL gets into a cell. DEL and C1 characters are stored as they are.
TEST(SiteList, AddressWithAControlCharacterIsLeftOutWithALineNamingItsRow) {
  struct Row {
    std::string address;
    std::string flag;
    const char* refused;  // the character the line names; nullptr: the row is read
  };
  const std::vector<Row> rows = {
      {"https://nul.example/_x0000_/", "", "U+0000"},
      {"https://bel.example/\a", "", "U+0007"},
      {"https://tab.example/a\tb", "", "U+0009"},
      {"https://a.example/\r\nhttps://b.example/", "", "U+000D"},
      {"https://esc.example/\x1B[2J", "", "U+001B"},
      {"https://del.example/\x7F", "", "U+007F"},
      {"https://nel.example/a\u0085b", "", "U+0085"},
      {"https://csi.example/\u009B31m", "", "U+009B"},
      {"https://flagged.example/\a", "N", nullptr},  // left out by its flag, without a line
      {"\thttps://trimmed.example/\r\n\u0085", "", nullptr},
      {"https://kept.example/\u00A0\u200B\u00A9\uFFFD", "", nullptr},
      {"https://bel.example/\a", "", "U+0007"},  // a repeat gets its own line
      {"https://last.example/", "", nullptr},
  };
  Rows sheet = {{T("URL"), T("active")}};
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    sheet.push_back({T(rows[i].address), rows[i].flag.empty() ? Blank : T(rows[i].flag)});
    if (rows[i].refused) lines.push_back(refused_row(static_cast<int>(i) + 2, rows[i].refused));
  }
  TempDir dir;
  write_workbook(dir / "sites.xlsx", {sheet});
  const Result result = load(dir / "sites.xlsx");
  EXPECT_EQ(result.urls, (std::vector<std::string>{"https://trimmed.example/",
                                                   "https://kept.example/\u00A0\u200B\u00A9\uFFFD",
                                                   "https://last.example/"}));
  EXPECT_EQ(result.lines, lines);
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

TEST(SiteList, UnreadableWorkbookGivesOneFailureLine) {
  TempDir dir;
  const fs::path text_file = dir / "text" / "sites.xlsx";
  const fs::path folder = dir / "folder" / "sites.xlsx";
  const fs::path empty_file = dir / "empty" / "sites.xlsx";
  const fs::path truncated = dir / "truncated" / "sites.xlsx";
  for (const auto& path : {text_file, folder, empty_file, truncated})
    fs::create_directories(path.parent_path());
  const std::string text = "url,active\nhttps://a.example,Y\n";
  ASSERT_NO_THROW(vantrel::write_file_atomically(text_file, text.data(), text.size()));
  ASSERT_NO_THROW(vantrel::write_file_atomically(empty_file, "", 0));
  fs::create_directory(folder);
  {
    write_workbook(truncated, {{{T("URL")}, {T("https://a.example")}, {T("https://b.example")}}});
    auto bytes = vantrel::read_file_bytes(truncated);
    bytes.resize(bytes.size() - 200);  // the central directory is gone
    ASSERT_NO_THROW(vantrel::write_file_atomically(truncated, bytes.data(), bytes.size()));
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

// Text that is not well-formed XML fails the whole read with the one line, in Korean, naming
// the part and the cell, instead of giving garbage addresses.
TEST(SiteList, TextThatIsNotWellFormedGivesOneFailureLine) {
  struct Damage {
    const char* name;
    std::string sheet_data;
    std::string shared_strings;
    std::string place;
  };
  const std::string header =
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>URL</t></is></c></row>";
  const auto inline_a2 = [&](const std::string& text) {
    return header + "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>" + text +
           "</t></is></c></row>";
  };
  const std::string shared_a2 = header + "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c></row>";
  const std::vector<Damage> damages = {
      {"bytes that are no UTF-8", shared_a2, "<si><t>http://example.com/\xFF\xFE/page</t></si>",
       "xl/sharedStrings.xml 공유 문자열 0번(셀 A2에 쓰임)"},
      {"CP949 text in a UTF-8 part", inline_a2("http://example.com/\xC7\xD1\xB1\xB9"), "",
       "xl/worksheets/sheet1.xml 셀 A2"},
      {"raw control character", inline_a2("http://example.com/\x01"), "",
       "xl/worksheets/sheet1.xml 셀 A2"},
      {"control character as a reference", shared_a2, "<si><t>http://example.com/&#1;</t></si>",
       "xl/sharedStrings.xml 공유 문자열 0번(셀 A2에 쓰임)"},
      {"character reference without its ';'", inline_a2("http://example.com/&#26102x"), "",
       "xl/worksheets/sheet1.xml 셀 A2"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    vantrel::test::write_zip(dir / "sites.xlsx", vantrel::test::simple_package(
                                                     damage.sheet_data, damage.shared_strings));
    const Result result = load(dir / "sites.xlsx");
    EXPECT_TRUE(result.urls.empty());
    ASSERT_EQ(result.lines.size(), 1u);
    const std::string& line = result.lines[0];
    EXPECT_EQ(line.rfind(READ_FAILURE + damage.place + "의 XML이 잘못되었습니다: ", 0), 0u) << line;
    EXPECT_TRUE(is_clean_text(line)) << line;
    // Korean throughout: past the part's name, no English word (the parser's own texts are).
    const std::string reason = line.substr(line.find(".xml ") + 5);
    for (std::size_t i = 0, run = 0; i < reason.size(); ++i) {
      const char c = reason[i];
      run = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? run + 1 : 0;
      EXPECT_LT(run, 4u) << line;
    }
  }
}

// Workbooks from real spreadsheet programs: every damaged one is refused with the failure
// line, every other one is read without a line, into the list it has always given.
TEST(SiteList, ReadsOrRefusesEveryCollectedWorkbook) {
  // The number of sites and the digest of the list, as read before the reader checked the text
  // of each part; stricter reading must not change what a sound workbook gives.
  const std::map<std::string, std::pair<std::size_t, std::uint64_t>> RECORDED = {
      {"calamine-date_1904.xlsx", {2, 0xdd9d2a37e7d66d09u}},
      {"calamine-hyperlinks.xlsx", {7, 0x4e5fc053861ea338u}},
      {"calamine-issue127.xlsx", {0, 0xcbf29ce484222325u}},
      {"calamine-issue_174.xlsx", {1, 0x1fab9ff103146f23u}},
      {"calamine-issue_261.xlsx", {10, 0x6b32dbfea822230eu}},
      {"calamine-issue_261_fixed_by_excel.xlsx", {10, 0x6b32dbfea822230eu}},
      {"calamine-no-header.xlsx", {2, 0x78ed6781f136a14eu}},
      {"calamine-nonstandard-xml-ns-prefix.xlsx", {2, 0x7a2385f1c75178aeu}},
      {"calamine-strict_iso_paths.xlsx", {75, 0xeea8e119eb774ad8u}},
      {"calamine-temperature-in-middle.xlsx", {0, 0xcbf29ce484222325u}},
      // row 2 holds a line break inside its text, a row the site list refuses
      {"calamine-whitespace_trim.xlsx", {1, 0xd93145c79333b715u}},
      {"poi-56574.xlsx", {12, 0xc75cf107e04c228bu}},
      {"poi-57236.xlsx", {2, 0x06991e5886c896e7u}},
      {"poi-59775.xlsx", {5, 0xa87ac27a532a6024u}},
      {"poi-60289.xlsx", {1, 0x07f8bc07b4ba5002u}},
      {"poi-64450.xlsx", {1, 0x07f8bc07b4ba5002u}},
      {"poi-Booleans.xlsx", {2, 0xeecde3716812a9f6u}},
      {"poi-DataValidationEvaluations.xlsx", {32, 0x13e61dcff17570efu}},
      {"poi-FormulaEvalTestData_Copy.xlsx", {1, 0x64b43a0e8636ecf0u}},
      {"poi-SimpleNormal.xlsx", {4, 0xf00f24273e33dc8au}},
      {"poi-SimpleStrict.xlsx", {4, 0x9a48c957622cc4abu}},
      {"poi-TextFormatTests.xlsx", {27, 0x9e19bd01fe49a7d8u}},
      {"poi-bug67784.xlsx", {8, 0x2a5bc672e0c91cc4u}},
      {"poi-stress020.xlsx", {20, 0xc4ddf2872d1a2a2fu}},
      {"poi-style-alternate-content.xlsx", {27, 0xc1f10630b1f02328u}},
      {"sheetjs-ErrorTypes.xlsx", {13, 0x2f00a2b6da46fbeeu}},
      {"sheetjs-LONumbers.xlsx", {37, 0x777b842c347216d8u}},
      {"sheetjs-formulae_test_simple.xlsx", {5, 0x7e3c6c262ee58eacu}},
      {"sheetjs-issue2717.xlsx", {25, 0x6358a4610fe06e4au}},
      {"sheetjs-minimal_112.xlsx", {2, 0x036ed753097f995fu}},
      {"sheetjs-phonetic_text.xlsx", {1, 0x9233ed357284c8b1u}},
      {"sheetjs-wps-write.xlsx", {3, 0xbe040ed36c35ae86u}},
      {"sheetjs-wtf_path.xlsx", {5, 0x8d45024aa35f121bu}},
      {"sheetjs-xlsx-stream-d-date-cell.xlsx", {12, 0xfb439555b12a8f6du}},
      {"xlnt-Issue492_empty_row.xlsx", {2, 0xcf1e395c5a6cca53u}},
  };
  const std::map<std::string, std::vector<std::string>> REFUSED = {
      {"calamine-whitespace_trim.xlsx", {refused_row(2, "U+000A")}}};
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
      const auto refused = REFUSED.find(name);
      EXPECT_EQ(result.lines,
                refused == REFUSED.end() ? std::vector<std::string>{} : refused->second);
      const auto recorded = RECORDED.find(name);
      ASSERT_NE(recorded, RECORDED.end()) << "record what this workbook reads";
      EXPECT_EQ(result.urls.size(), recorded->second.first);
      EXPECT_EQ(digest(result.urls), recorded->second.second) << "the list is not the one recorded";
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
      // "line1\nline2" in row 2 is refused for its line break
      {"calamine-whitespace_trim.xlsx", {"日期 时间"}},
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
    EXPECT_EQ(result.lines, name == "calamine-whitespace_trim.xlsx"
                                ? std::vector<std::string>{refused_row(2, "U+000A")}
                                : std::vector<std::string>{});
  }
}

// Seeded damage to the collected workbooks, in the parts the reader reads: every variant is
// refused whole with the one line, or read into addresses of clean text. A change that keeps
// the XML well-formed may change the list; a character XML forbids may come only from the
// workbook's own "_xHHHH_" escapes, and never a control character: such a row is left out.
TEST(SiteList, DamagedWorkbooksFailWholeOrGiveCleanAddresses) {
  struct Book {
    std::string name;
    ZipEntries entries;
    std::vector<std::size_t> targets;  // the entries the reader may read
    std::vector<std::string> urls;
  };
  std::vector<Book> books;
  for (const auto& entry : fs::directory_iterator(fs::path(VANTREL_TEST_DATA_DIR) / "xlsx")) {
    const std::string name = vantrel::path_to_utf8(entry.path().filename());
    if (entry.path().extension() != ".xlsx" || name.rfind("damaged-", 0) == 0) continue;
    Book book{name, read_zip(entry.path()), {}, load(entry.path()).urls};
    bool small = true;
    for (std::size_t i = 0; i < book.entries.size(); ++i) {
      const auto& [part, content] = book.entries[i];
      small = small && content.size() <= 64 * 1024;
      if (part.ends_with(".rels") || part.find("workbook") != std::string::npos ||
          part.find("sharedStrings") != std::string::npos ||
          part.find("worksheets/") != std::string::npos)
        book.targets.push_back(i);
    }
    // The two largest sheets would make the run slow without adding anything new.
    if (small && !book.targets.empty()) books.push_back(std::move(book));
  }
  std::sort(books.begin(), books.end(),
            [](const Book& a, const Book& b) { return a.name < b.name; });
  ASSERT_GE(books.size(), 30u);

  std::mt19937 rng(16);
  TempDir dir;
  const fs::path path = dir / "sites.xlsx";
  int variants = 0, refused = 0, same = 0, changed = 0;
  for (; variants < 3000 && !HasFailure(); ++variants) {
    const Book& book = books[rng() % books.size()];
    ZipEntries entries = book.entries;
    std::string& part = entries[book.targets[rng() % book.targets.size()]].second;
    for (std::size_t count = 1 + rng() % 2; count > 0 && !part.empty(); --count) damage(part, rng);
    const std::string bytes = stored_zip(entries);
    ASSERT_FALSE(bytes.empty());
    ASSERT_NO_THROW(vantrel::write_file_atomically(path, bytes.data(), bytes.size()));
    const Result result = load(path);
    if (!result.lines.empty() && result.lines[0].rfind(READ_FAILURE, 0) == 0) {
      ++refused;
      EXPECT_TRUE(result.urls.empty());
      ASSERT_EQ(result.lines.size(), 1u);
      EXPECT_TRUE(is_clean_text(result.lines[0])) << result.lines[0];
    } else {
      (result.urls == book.urls ? same : changed) += 1;
      // Rows whose escapes spell a control character are left out, each with its line.
      const std::string refusal = "⚠️ sites\\.xlsx \\d+행: 주소에 제어 문자";
      static const std::regex row_line(refusal +
                                       "\\(U\\+00[0-9A-F]{2}\\)가 있어 이 행은 건너뜁니다\\.");
      for (const auto& line : result.lines) EXPECT_TRUE(std::regex_match(line, row_line)) << line;
      const auto escaped = escaped_chars(entries);
      for (const auto& url : result.urls) {
        EXPECT_TRUE(is_clean_text(url, escaped)) << url;
        for (std::size_t i = 0; i < url.size();) {
          const auto code = next_char(url, i);
          if (!code) break;
          EXPECT_FALSE(is_control(*code)) << url;
        }
      }
    }
    if (HasFailure()) ADD_FAILURE() << "variant " << variants << " of " << book.name;
  }
  std::printf("%d variants: %d refused, %d read as before, %d read differently\n", variants,
              refused, same, changed);
}
