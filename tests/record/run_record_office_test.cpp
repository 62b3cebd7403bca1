// The result workbook opened by LibreOffice: every sheet exported as CSV holds the values that
// our reader reads. The only test that starts LibreOffice (label "libreoffice").

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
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

// Fields of one CSV line as LibreOffice writes them ("," and '"').
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  while (fields.size() > 1 && fields.back().empty()) fields.pop_back();
  if (fields.size() == 1 && fields[0].empty()) fields.clear();
  return fields;
}

Cells csv_cells(const fs::path& path) {
  std::string text = read_text(path);
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  Cells rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    rows.push_back(csv_fields(line));
    start = end + 1;
  }
  return rows;
}

// Our reader's cells in LibreOffice's terms: numbers compared by value, texts as they are.
void expect_same_values(const Cells& ours, const Cells& office) {
  ASSERT_EQ(ours.size(), office.size());
  for (std::size_t r = 0; r < ours.size(); ++r) {
    ASSERT_EQ(ours[r].size(), office[r].size()) << "row " << r + 1;
    for (std::size_t c = 0; c < ours[r].size(); ++c) {
      const std::string& mine = ours[r][c];
      if (mine.rfind("n:", 0) == 0) {
        EXPECT_DOUBLE_EQ(std::stod(mine.substr(2)), std::stod(office[r][c]))
            << "row " << r + 1 << " column " << c + 1;
      } else {
        EXPECT_EQ(mine, office[r][c]) << "row " << r + 1 << " column " << c + 1;
      }
    }
  }
}

TEST(RunRecordLibreOffice, OpensTheWorkbookWithTheSameCellValues) {
  TempDir dir;
  const fs::path path = dir / "result.xlsx";
  write_result_workbook(path, sample_sites(), sample_rows());
  const fs::path out = dir / "csv";
  // Options: comma, double quote, UTF-8, from line 1, values not as shown, every sheet.
  const std::string command =
      "soffice --headless --norestore \"-env:UserInstallation=file://" +
      path_to_utf8(dir / "profile") +
      "\" --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,"
      "false,-1' --outdir \"" +
      path_to_utf8(out) + "\" \"" + path_to_utf8(path) + "\" > \"" +
      path_to_utf8(dir / "soffice.log") + "\" 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_EQ(status, 0) << read_text(dir / "soffice.log");
  const fs::path visits = out / utf8_to_path("result-방문 기록.csv");
  const fs::path summary = out / utf8_to_path("result-사이트 요약.csv");
  ASSERT_TRUE(fs::exists(visits)) << read_text(dir / "soffice.log");
  ASSERT_TRUE(fs::exists(summary));
  expect_same_values(sheet_cells(path, VISITS_SHEET), csv_cells(visits));
  expect_same_values(sheet_cells(path, SUMMARY_SHEET), csv_cells(summary));
}

// The output of `command` (errors joined in), and whether it succeeded.
bool command_output(const std::string& command, std::string& output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  return ::pclose(pipe) == 0;
}

// `text` with its %XX escapes decoded, as a URI's path.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(RunRecordLibreOffice, PrintsEachSheetOnePageWideAndLinksTheEvidenceBesideTheWorkbook) {
  TempDir dir;
  const fs::path first = dir / "first";
  fs::create_directories(first);
  write_result_workbook(first / "result.xlsx", sample_sites(), sample_rows());
  ASSERT_NO_THROW(write_file_atomically(first / utf8_to_path(kEvidence), "evidence", 8));
  // The workbook goes elsewhere with its images, as a client receives them.
  const fs::path moved = dir / utf8_to_path("받은 파일");
  fs::rename(first, moved);

  const fs::path out = dir / "pdf";
  std::string log;
  ASSERT_TRUE(command_output("soffice --headless --norestore \"-env:UserInstallation=file://" +
                                 path_to_utf8(dir / "profile") + "\" --convert-to pdf --outdir \"" +
                                 path_to_utf8(out) + "\" \"" + path_to_utf8(moved / "result.xlsx") +
                                 "\"",
                             log))
      << log;
  const fs::path pdf = out / "result.pdf";
  ASSERT_TRUE(fs::exists(pdf)) << log;

  // One page per sheet: each prints one page wide (its five and seven rows fit one page
  // long as well), the summary first, its header row whole on its page and the last column's
  // values ("대비", 0.98) on it too.
  std::string info;
  ASSERT_TRUE(command_output("pdfinfo \"" + path_to_utf8(pdf) + "\"", info)) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex(R"(Pages:\s+2\n)"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex(R"(Page size:\s+84[12](\.\d+)? x 595)"))) << info;
  std::string summary;
  ASSERT_TRUE(
      command_output("pdftotext -enc UTF-8 -f 1 -l 1 \"" + path_to_utf8(pdf) + "\" -", summary));
  for (const std::string& text :
       {std::string("사이트 요약"), std::string("주소"), std::string("대비"), kSiteE,
        std::string("탐지 확실"), std::string("0.98")}) {
    EXPECT_NE(summary.find(text), std::string::npos) << text << "\n" << summary;
  }
  std::string visits;
  ASSERT_TRUE(
      command_output("pdftotext -enc UTF-8 -f 2 -l 2 \"" + path_to_utf8(pdf) + "\" -", visits));
  for (const std::string& text : {std::string("방문 기록"), std::string("회차"),
                                  std::string("비고"), std::string("2026-03-14 09:02:00")}) {
    EXPECT_NE(visits.find(text), std::string::npos) << text << "\n" << visits;
  }
  // The log's digits stay off the page.
  EXPECT_EQ(visits.find("0.987654321"), std::string::npos) << visits;

  // The evidence links stay relative to the workbook's folder, as LibreOffice read them: they
  // name the image beside the workbook wherever both lie, never the folder they were written in.
  const std::string bytes = read_text(pdf);
  std::vector<std::string> targets;
  const std::regex uri(R"(/URI\s*\(([^)]*)\))");
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), uri);
       it != std::sregex_iterator(); ++it) {
    targets.push_back(percent_decoded((*it)[1]));
  }
  ASSERT_FALSE(targets.empty()) << "no links in the PDF";
  for (const std::string& target : targets) {
    EXPECT_EQ(target, "./" + kEvidence);
    EXPECT_TRUE(fs::exists(moved / utf8_to_path(target)));
  }
}

}  // namespace
}  // namespace vantrel::test
