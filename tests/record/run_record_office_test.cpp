// The result workbook opened by LibreOffice: every sheet exported as CSV holds the values that
// our reader reads. The only test that starts LibreOffice (label "libreoffice").

#include <cstdlib>
#include <filesystem>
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
  expect_same_values(sheet_cells(path, 0), csv_cells(visits));
  expect_same_values(sheet_cells(path, 1), csv_cells(summary));
}

}  // namespace
}  // namespace vantrel::test
