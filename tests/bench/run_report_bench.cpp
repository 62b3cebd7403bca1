// Prints what the run's report costs a visit: the time to rewrite it whole (part file and
// rename) with 1, 10 and 50 detections among 60 sites, and its size; and the time to draw and
// save one tear sheet. Wall time and the process's CPU time (the report draws on one thread).
// Run by hand; it checks nothing. The target is under 2 s per rewrite with 50 detections.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <opencv2/core.hpp>

#include "engine/matching/match_confirmation.h"
#include "engine/record/run_record.h"
#include "os/fs_util.h"
#include "report/run_report.h"
#include "report/tear_sheet.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;

double cpu_seconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

struct Timing {
  double wall_ms;
  double cpu_ms;
};

template <class Step>
Timing median_of(int rounds, Step&& step) {
  std::vector<Timing> runs;
  for (int i = 0; i < rounds; ++i) {
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds();
    step();
    runs.push_back(
        {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count(),
         (cpu_seconds() - cpu) * 1000});
  }
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.wall_ms < b.wall_ms; });
  return runs[runs.size() / 2];
}

// A page like a news site's first screens: a masthead, columns of text-like noise, an ad.
cv::Mat page(unsigned seed) {
  cv::Mat shot(4500, 1370, CV_8UC3, cv::Scalar(245, 245, 245));
  cv::RNG rng(seed);
  shot(cv::Rect(0, 0, 1370, 110)).setTo(cv::Scalar(120, 40, 20));
  for (int y = 160; y < 4400; y += 22) {
    const int length = 300 + rng.uniform(0, 500);
    cv::Mat line = shot(cv::Rect(40, y, length, 12));
    rng.fill(line, cv::RNG::UNIFORM, 0, 120);
  }
  cv::Mat ad = shot(cv::Rect(1000, 600, 300, 250));
  rng.fill(ad, cv::RNG::UNIFORM, 0, 255);
  return shot;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const vantrel::test::TempDir dir;

  ReportFacts facts;
  facts.run_start = std::time(nullptr);
  for (int i = 0; i < 60; ++i)
    facts.urls.push_back("https://news" + std::to_string(i) + ".example.kr/");
  for (int i = 0; i < 3; ++i) {
    cv::Mat target(250, 300, CV_8UC3);
    cv::randu(target, 0, 255);
    facts.targets.push_back(
        {"광고_" + std::to_string(i) + ".png", QImage(300, 250, QImage::Format_RGB32)});
  }

  // One tear sheet per detection, as a run draws them.
  std::vector<fs::path> sheets;
  Timing sheet_time{};
  for (int i = 0; i < 50; ++i) {
    const cv::Mat shot = page(static_cast<unsigned>(i + 1));
    TearSheetFacts sheet;
    sheet.url = facts.urls[i];
    sheet.captured_at = facts.run_start;
    sheet.target_name = "광고_0.png";
    sheet.target = shot(cv::Rect(1000, 600, 300, 250)).clone();
    sheet.similarity = 0.99;
    sheet.match = cv::Rect(1000, 600, 300, 250);
    sheet.confirmed = ConfirmedMatch{"광고_0.png", 0.998, 1.0, sheet.match, 1.0, true};
    sheet.evidence_name = "news" + std::to_string(i) + "_광고_0_20270104_213425.png";
    sheet.evidence_sha256 = std::string(64, 'e');
    sheet.debug_name = "debug_news" + std::to_string(i) + ".png";
    sheet.debug_sha256 = std::string(64, 'd');
    const fs::path path = tear_sheet_path(dir / utf8_to_path(sheet.evidence_name));
    const Timing t =
        median_of(1, [&] { save_tear_sheet(draw_tear_sheet(sheet, shot), sheet, path); });
    if (i == 0) sheet_time = t;
    sheets.push_back(path);
    facts.detections.push_back({sheet.url, record_time_with_offset_text(sheet.captured_at),
                                sheet.evidence_name, sheet.evidence_sha256, sheet.debug_name,
                                sheet.debug_sha256, path_to_utf8(path.filename()), path});
    VisitRow row;
    row.pass = 1;
    row.url = sheet.url;
    row.started = facts.run_start;
    row.started_at = record_time_text(row.started);
    row.result = VisitResult::detected;
    row.target_name = sheet.target_name;
    row.similarity = 0.99;
    row.confirmed = sheet.confirmed;
    facts.rows.push_back(row);
  }
  std::printf("tear sheet: draw and save %.0f ms wall, %.0f ms CPU, %ju bytes\n",
              sheet_time.wall_ms, sheet_time.cpu_ms,
              static_cast<std::uintmax_t>(fs::file_size(sheets[0])));

  const std::vector<ReportDetection> all = facts.detections;
  const std::vector<VisitRow> rows = facts.rows;
  for (const std::size_t count : {std::size_t{1}, std::size_t{10}, std::size_t{50}}) {
    facts.detections.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    facts.rows.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
    const fs::path pdf = dir / "report.pdf";
    const Timing t = median_of(3, [&] { write_run_report(pdf, facts); });
    std::printf("report with %2zu detections: %6.0f ms wall, %6.0f ms CPU, %8ju bytes\n", count,
                t.wall_ms, t.cpu_ms, static_cast<std::uintmax_t>(fs::file_size(pdf)));
  }
  return 0;
}
