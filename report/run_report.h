#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QImage>

#include "engine/capture_run.h"
#include "engine/log.h"
#include "engine/record/run_record.h"

namespace vantrel {

// The run's report "보고서_{stamp}.pdf" in captures, beside the workbook with the same {stamp}:
// A4 landscape, Korean text with its fonts embedded, every page numbered. A cover (the run's
// start, the last update, the counts of the sites by status, the targets as thumbnails), the
// table of the sites (one row each: address, status, visits, last visit, the target found),
// and a page per detection with its tear sheet and the names of its evidence and debug images.

std::filesystem::path run_report_path(const std::filesystem::path& save_dir, std::time_t run_start);

// One detection as the report shows it.
struct ReportDetection {
  std::string url;
  std::string captured_at;  // local time with its offset
  std::string evidence_name;
  std::string evidence_sha256;
  std::string debug_name;
  std::string debug_sha256;
  std::string tear_sheet_name;
  std::filesystem::path tear_sheet;  // read when the report is written
};

// Everything a report shows.
struct ReportFacts {
  std::time_t run_start = 0;
  std::time_t updated_at = 0;
  std::vector<std::string> urls;
  std::vector<VisitRow> rows;
  struct Target {
    std::string name;
    QImage thumbnail;  // at most THUMBNAIL_SIZE on its longer side
  };
  std::vector<Target> targets;
  std::vector<ReportDetection> detections;
};

inline constexpr int THUMBNAIL_SIZE = 240;

// Writes the whole report to `path` atomically (a part file renamed over it), so that a reader
// never sees half a report and the previous one stays whole when writing fails or the process
// dies. Needs a QGuiApplication for its fonts; any thread. Throws std::runtime_error with a
// Korean message on failure.
void write_run_report(const std::filesystem::path& path, const ReportFacts& facts);

// The proof of one run: the tear sheet after each detection and the report after every change
// of the record, through the run's hooks. Never stops the run: a tear sheet that cannot be
// saved is thrown to the run, which logs it; a report that cannot be written is logged once
// per streak of failures and written again after the next visit. Any thread, one at a time.
class RunReport {
 public:
  RunReport(std::filesystem::path save_dir, std::time_t run_start, LogFn log);

  // Sets env.on_detection and env.on_record to `report`'s.
  static void install(RunEnvironment& env, const std::shared_ptr<RunReport>& report);

  void detected(const DetectionFacts& detection);
  void record_changed(const RecordFacts& record);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path save_dir_;
  std::filesystem::path path_;
  LogFn log_;
  std::mutex mutex_;
  ReportFacts facts_;
  std::vector<TargetImage> targets_;
  bool reported_ = false;  // the current streak of failures has been logged
};

}  // namespace vantrel
