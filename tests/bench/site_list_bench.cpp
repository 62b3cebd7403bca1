// Prints how long load_urls takes on the largest collected workbook, on a generated list of
// 100000 sites, and (with --worst) on a sheet part at the size cap, with the peak memory, and
// how much of it the check of the largest part's text takes.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include <xlsxwriter.h>
#include <zip.h>

#include "engine/site_list.h"
#include "os/fs_util.h"
#include "support/temp_dir.h"
#include "support/xlsx_test_files.h"
#include "xlsx/xlsx_reader.h"
#include "xlsx/xml_text.h"

namespace fs = std::filesystem;

namespace {

// CPU time of this process: on a busy machine it varies far less than the time on the clock.
double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void time_load(const char* label, const fs::path& path, int repeats) {
  std::size_t count = 0;
  int lines = 0;
  std::string last_line;
  const double cpu_start = cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) {
    count = vantrel::load_urls(path, [&](const std::string& line) {
              ++lines;
              last_line = line;
            }).size();
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  const double cpu = cpu_ms() - cpu_start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "%-34s %8.1f KB file  %9.2f ms per read (%9.2f ms CPU)  %7zu sites  %d log lines  peak RSS "
      "%ld MB\n",
      label, static_cast<double>(fs::file_size(path)) / 1024.0, took.count() / repeats,
      cpu / repeats, count, lines, usage.ru_maxrss / 1024);
  if (!last_line.empty()) std::printf("  %s\n", last_line.c_str());
}

// How much of a read the text check of its largest part costs: that part is unpacked and
// checked on its own, as the reader checks every part before parsing it.
void time_text_check(const fs::path& path, int repeats) {
  int error = 0;
  zip_t* archive = zip_open(vantrel::path_to_utf8(path).c_str(), ZIP_RDONLY, &error);
  if (!archive) return;
  std::string largest_name, largest;
  const auto count = static_cast<zip_uint64_t>(zip_get_num_entries(archive, 0));
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive, i, 0, &stat) != 0 || stat.size <= largest.size()) continue;
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (!file) continue;
    std::string content(static_cast<std::size_t>(stat.size), '\0');
    if (zip_fread(file, content.data(), stat.size) == static_cast<zip_int64_t>(stat.size)) {
      largest_name = stat.name;
      largest = std::move(content);
    }
    zip_fclose(file);
  }
  zip_discard(archive);
  bool faulty = false;
  const double start = cpu_ms();
  for (int i = 0; i < repeats; ++i) faulty = vantrel::xlsx::find_text_fault(largest).has_value();
  std::printf("  text check of %s (%.1f MB): %.2f ms CPU%s\n", largest_name.c_str(),
              static_cast<double>(largest.size()) / (1024.0 * 1024.0), (cpu_ms() - start) / repeats,
              faulty ? ", faulty" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path data = fs::path(VANTREL_TEST_DATA_DIR) / "xlsx";
  time_load("calamine-issue_174 (1.5 MB sheet)", data / "calamine-issue_174.xlsx", 20);
  time_text_check(data / "calamine-issue_174.xlsx", 20);
  time_load("poi-FormulaEvalTestData_Copy", data / "poi-FormulaEvalTestData_Copy.xlsx", 20);
  time_text_check(data / "poi-FormulaEvalTestData_Copy.xlsx", 20);

  vantrel::test::TempDir dir;
  const fs::path generated = dir / "sites.xlsx";
  {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* workbook = workbook_new_opt(vantrel::path_to_utf8(generated).c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    worksheet_write_string(sheet, 0, 0, "URL", nullptr);
    for (lxw_row_t row = 1; row <= 100000; ++row) {
      const std::string url = "https://site" + std::to_string(row) + ".example/path";
      worksheet_write_string(sheet, row, 0, url.c_str(), nullptr);
      worksheet_write_string(sheet, row, 1, row % 10 == 0 ? "N" : "Y", nullptr);
      worksheet_write_string(sheet, row, 2, "a note the reader skips", nullptr);
    }
    workbook_close(workbook);
  }
  time_load("100000 rows, 3 columns", generated, 3);
  time_text_check(generated, 3);

  if (argc > 1 && std::strcmp(argv[1], "--worst") == 0) {
    // A sheet part just under the cap, a number in columns A and B of every row: about the
    // most a file can make the reader hold.
    std::string cells;
    while (cells.size() < vantrel::XLSX_MAX_PART_BYTES - 1024)
      cells += "<row><c><v>1234567890123</v></c><c><v>1234567890123</v></c></row>";
    const fs::path worst = dir / "worst.xlsx";
    vantrel::test::write_zip(worst, vantrel::test::simple_package(cells));
    time_load("sheet part at the cap (worst case)", worst, 1);
    time_text_check(worst, 1);
  }
}
