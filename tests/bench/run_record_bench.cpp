// Prints what the result workbook costs a visit: the time to rewrite it whole (temporary file
// and rename) when it holds 1, 100, 500, 1000 and 3000 visit rows over 50 sites, and its size.
// Wall time and the process's CPU time: on a shared machine the latter tells the cost better.
// Run by hand; it checks nothing. The target is under 50 ms per visit at 1000 rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/record/run_record.h"
#include "support/temp_dir.h"

namespace {

using vantrel::VisitResult;
using vantrel::VisitRow;

// Rows like those of a long run: most sites missed, some failing to load, a few detected.
std::vector<VisitRow> visit_rows(const std::vector<std::string>& sites, std::size_t count) {
  std::vector<VisitRow> rows;
  for (std::size_t i = 0; i < count; ++i) {
    VisitRow row;
    row.pass = static_cast<int>(i / sites.size()) + 1;
    row.started_at = "2026-03-14 09:05:12";
    row.url = sites[i % sites.size()];
    row.domain = "site" + std::to_string(i % sites.size());
    switch (i % 10) {
      case 0:
        row.result = VisitResult::detected;
        row.target_name = "여름_할인_배너.png";
        row.similarity = 0.9372918367385864;
        row.evidence_name = row.domain + "_여름_할인_배너_20260314_090520.png";
        break;
      case 1:
        row.result = VisitResult::load_failed;
        row.reason = "net::ERR_NAME_NOT_RESOLVED (탐색 시간 30000 ms 초과)";
        break;
      default:
        row.result = VisitResult::not_detected;
        row.target_name = "banner.png";
        row.similarity = 0.31415926535897931 + static_cast<double>(i % 7) / 100;
        break;
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

int main() {
  vantrel::test::TempDir tmp("vantrel-bench");
  std::vector<std::string> sites;
  for (int i = 0; i < 50; ++i) {
    sites.push_back("https://www.site" + std::to_string(i) +
                    ".example.co.kr/news/article?id=" + std::to_string(1000 + i));
  }
  const auto path = tmp / "결과_20260314_090500.xlsx";
  std::printf("rows  wall median (min .. max) of 15 rewrites, CPU median, file size\n");
  for (const std::size_t count : {1, 100, 500, 1000, 3000}) {
    const std::vector<VisitRow> rows = visit_rows(sites, count);
    std::vector<double> ms;
    std::vector<double> cpu_ms;
    for (int round = 0; round < 15; ++round) {
      const auto start = std::chrono::steady_clock::now();
      const std::clock_t cpu_start = std::clock();
      vantrel::write_result_workbook(path, sites, rows);
      cpu_ms.push_back(1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu_ms.begin(), cpu_ms.end());
    std::printf("%5zu  %6.1f ms (%.1f .. %.1f), CPU %.1f ms, %ju bytes\n", count, ms[ms.size() / 2],
                ms.front(), ms.back(), cpu_ms[cpu_ms.size() / 2],
                static_cast<std::uintmax_t>(std::filesystem::file_size(path)));
  }
}
