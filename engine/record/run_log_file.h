#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "engine/log.h"

namespace vantrel {

// The log file a run leaves in the captures folder beside the evidence and its workbook:
// "log_{stamp}.txt" with every line the run logged, {stamp} being the run's start in local
// time ("%Y%m%d_%H%M%S"). It never stops a run: a failure to write it is logged once, in
// Korean, and the run goes on.

std::filesystem::path run_log_path(const std::filesystem::path& save_dir, std::time_t run_start);

// A log that also appends every line to a UTF-8 text file (byte-order mark, CRLF line ends),
// each line flushed as written and prefixed with the local time. A line that opens a section
// with "\n" gives an empty line in the file too. Safe to use from several threads.
//
// A file that cannot be created or written (a full disk, a folder gone) does not lose the
// lines: they are kept, with their times and the line that reported the failure, and written
// in order as soon as the file takes a line again, followed by one line that says so. Only the
// oldest KEPT_BYTES of them are kept; the line that says they were written counts the rest.
class RunLogFile {
 public:
  // A file's worth of lines held while it cannot be written: about 4,000 visits' lines, more
  // than a long list's pass, and little beside the memory one page capture takes.
  static constexpr std::size_t KEPT_BYTES = std::size_t{4} << 20;

  // Creates the file at `path`, or appends to the one there. `log` receives every line; a file
  // that cannot be created or written is reported through it once (when the next line comes),
  // and tried again with every later line.
  RunLogFile(std::filesystem::path path, LogFn log);
  // Writes the kept lines if the file takes them now; never throws.
  ~RunLogFile();
  RunLogFile(const RunLogFile&) = delete;
  RunLogFile& operator=(const RunLogFile&) = delete;

  // Appends `line` to the file, then hands it to the log; exceptions from the log pass through.
  void write(const std::string& line);

  // Appends a line that the log has shown already, with the local time of `when`: the lines
  // that the log's owner shows itself (a window's own lines), which belong in the file too.
  // Only the file's own lines (a failure to write, the writing of kept lines) go to the log.
  void add_shown(const std::string& line, std::time_t when);

  // A LogFn that calls write(); valid while this object lives.
  LogFn log();

  const std::filesystem::path& path() const { return path_; }

 private:
  // The lines for the log that one append brought about.
  struct Notes {
    std::string failure;  // the line that says the file failed
    std::string resumed;  // the line that says the file took the kept lines
  };

  Notes append(const std::string& line, std::time_t when);
  void report(Notes notes);
  // Opens the file for appending, with a byte-order mark when it is empty.
  bool open_file();
  // Writes `text` whole and flushes it; a part written before a failure is cut off again by
  // reopen().
  bool put(const std::string& text);
  // Closes the file, cuts what a failed write left after the last whole line, and opens it.
  bool reopen();
  // Reopens the file and writes the kept lines, then `text`, then (once a failure was reported)
  // the line `said` that tells so; false if the file refused (what it took is cut off again).
  bool resume(const std::string& text, std::string& said);
  void keep(std::string text);

  std::filesystem::path path_;
  LogFn log_;
  std::mutex mutex_;  // guards the members below
  std::ofstream file_;
  bool opened_ = false;            // the file was opened once, so whole_size_ is known
  std::uintmax_t whole_size_ = 0;  // the file's size after the last whole write
  bool failed_ = false;            // the file is not taking lines
  std::string failure_;            // the failure not reported yet
  bool reported_ = false;          // the current failure has been reported
  std::string kept_;               // lines not written yet, as the file is to hold them
  std::size_t kept_lines_ = 0;
  std::size_t dropped_lines_ = 0;  // lines past KEPT_BYTES
};

// The log file of a run that starts at `run_start`: made sure `save_dir` takes files (throws as
// ensure_writable_folder does), then a RunLogFile at the first free name of run_log_path, so
// that a run started within the second of an earlier one keeps its own file.
std::unique_ptr<RunLogFile> open_run_log_file(const std::filesystem::path& save_dir,
                                              std::time_t run_start, LogFn log);

}  // namespace vantrel
