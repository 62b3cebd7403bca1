#pragma once

// Helpers shared by the capture-run tests and the soak benchmark: a base folder with a real
// sites.xlsx and real target pictures, a fake clock, and a recorder of everything a run reports.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/capture_run.h"
#include "engine/settings.h"
#include "support/temp_dir.h"

namespace vantrel::test {

// Writes an XLSX workbook whose first sheet has a header row and then one address per row in
// column A. Throws std::runtime_error when the workbook cannot be written.
void write_sites_workbook(const std::filesystem::path& path, const std::vector<std::string>& urls);

// A picture of seeded random colour noise: every seed gives its own, unmistakable pattern.
cv::Mat noise_image(int width, int height, unsigned seed);

// A base folder under a temporary folder, with sites.xlsx and targets/ filled by the test.
struct BaseFolder {
  TempDir dir{"vantrel-capture"};
  Paths paths = Paths::under(dir.path());

  void write_sites(const std::vector<std::string>& urls) const;
  // Writes a PNG into targets/ (created when missing).
  void write_target(const std::string& name, const cv::Mat& image) const;
  std::filesystem::path screenshot_path() const { return paths.save_dir / "temp.png"; }
};

// Serves fixed responses on 127.0.0.1 at a free port while the object lives.
class PageServer {
 public:
  struct Page {
    std::string path;  // "/ad"
    std::string body;
    std::string content_type;
  };
  // Throws std::runtime_error when no port can be bound.
  explicit PageServer(std::vector<Page> pages);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

// The PNG encoding of a picture, for serving.
std::string png_bytes(const cv::Mat& image);

// A clock that moves only when the run sleeps or when a test advances it.
struct FakeClock {
  double seconds = 1000.0;
  std::vector<std::string>* trace = nullptr;  // receives "sleep N" when set
};

// Records the run's reports, in order, as "log:<line>", "status:<a>,<b>,<c>,<text>" and
// "progress:<current>,<total>" into one trace that fakes may add their own entries to.
struct Recorder {
  std::vector<std::string> trace;

  LogFn log();
  StatusFn status();
  ProgressFn progress();
  // The lines that were logged, without the other entries.
  std::vector<std::string> lines() const;
};

// The cells of the sheet at `index` (0 = the first) of an XLSX workbook, read with our reader:
// rows from the first, texts as they are, numbers as "n:" and their shortest decimal form,
// empty cells as "". Throws what the reader throws.
std::vector<std::vector<std::string>> sheet_cells(const std::filesystem::path& workbook,
                                                  std::size_t index);

// The result workbook's sheets in their order: the site summary first, then the visits.
inline constexpr std::size_t SUMMARY_SHEET = 0;
inline constexpr std::size_t VISITS_SHEET = 1;

// The text of one entry of a zip package (an XLSX part). Throws std::runtime_error when the
// package or the entry cannot be read.
std::string zip_entry(const std::filesystem::path& package, const std::string& name);

// The record files of the one run that wrote into `save_dir`: "결과_{stamp}.xlsx" and
// "log_{stamp}.txt" with the same stamp. Throws std::runtime_error unless there is exactly one
// of each.
struct RecordFiles {
  std::filesystem::path workbook;
  std::filesystem::path log;
};
RecordFiles record_files(const std::filesystem::path& save_dir);

// The lines of a run's log file as the log received them: byte-order mark and time prefixes
// checked and taken off, an empty line joined to the next one as its leading "\n". Throws
// std::runtime_error for a line without its time prefix.
std::vector<std::string> log_file_lines(const std::filesystem::path& log_file);

// The environment of a run in `base`, with the fake clock's now/sleep and the given browser.
RunEnvironment test_environment(const BaseFolder& base, FakeClock& clock,
                                std::function<BrowserOps()> make_browser);

}  // namespace vantrel::test
