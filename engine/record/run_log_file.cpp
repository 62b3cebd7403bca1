#include "engine/record/run_log_file.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "engine/record/run_record.h"
#include "os/fs_util.h"
#include "os/local_time.h"

namespace vantrel {

namespace fs = std::filesystem;

fs::path run_log_path(const fs::path& save_dir, std::time_t run_start) {
  return save_dir / utf8_to_path("log_" + format_local_time(run_start, "%Y%m%d_%H%M%S") + ".txt");
}

namespace {

constexpr const char* BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// `line` as the log file holds it: the local time of `when` before it, CRLF line ends, and
// the empty lines that a leading "\n" asks for before the time.
std::string file_text(const std::string& line, std::time_t when) {
  std::string text;
  std::size_t start = 0;
  while (start < line.size() && line[start] == '\n') {
    text += "\r\n";
    ++start;
  }
  text += '[' + record_time_text(when) + "] ";
  for (std::size_t i = start; i < line.size(); ++i) {
    if (line[i] == '\n') {
      text += "\r\n";
    } else if (line[i] != '\r') {
      text += line[i];
    }
  }
  text += "\r\n";
  return text;
}

}  // namespace

RunLogFile::RunLogFile(fs::path path, LogFn log) : path_(std::move(path)), log_(std::move(log)) {
  // Appended to: a second run started within the same second keeps the first one's lines.
  if (!open_file()) {
    failed_ = true;
    failure_ = "로그 파일을 만들 수 없습니다: " + path_to_utf8(path_);
  }
}

RunLogFile::~RunLogFile() {
  // Space may have come back after the last line; nobody is left to tell, so the file alone
  // says it.
  try {
    if (failed_ && reported_) {
      std::string said;
      resume("", said);
    }
  } catch (...) {
  }
}

bool RunLogFile::open_file() {
  file_.open(path_, std::ios::binary | std::ios::app);
  if (!file_) return false;
  opened_ = true;
  if (file_.tellp() == 0) {
    file_ << BYTE_ORDER_MARK;
    file_.flush();
  }
  if (!file_) return false;
  whole_size_ = static_cast<std::uintmax_t>(file_.tellp());
  return true;
}

bool RunLogFile::put(const std::string& text) {
  file_ << text;
  file_.flush();
  if (!file_) return false;
  whole_size_ = static_cast<std::uintmax_t>(file_.tellp());
  return true;
}

bool RunLogFile::reopen() {
  // Closing may write what the failed stream still buffered: that and any part of a line that
  // a full disk took are cut off, so that the file goes on after its last whole line.
  file_.close();
  file_.clear();
  if (opened_) {
    std::error_code ec;
    if (fs::is_regular_file(path_, ec)) {
      const std::uintmax_t size = fs::file_size(path_, ec);
      if (!ec && size > whole_size_) fs::resize_file(path_, whole_size_, ec);
      if (ec) return false;
    }
  }
  return open_file();
}

bool RunLogFile::resume(const std::string& text, std::string& said) {
  if (!reopen()) return false;
  std::string all = kept_ + text;
  if (reported_) {
    said = "✅ 로그 파일 저장 재개: 적지 못했던 " + std::to_string(kept_lines_) +
           "줄을 원래 시각으로 적었습니다";
    if (dropped_lines_ > 0) {
      said += " (보관 한도 " + std::to_string(KEPT_BYTES >> 20) + " MiB를 넘은 " +
              std::to_string(dropped_lines_) + "줄은 남기지 못했습니다)";
    }
    said += '.';
    all += file_text(said, std::time(nullptr));
  }
  if (!put(all)) {
    said.clear();
    return false;
  }
  failed_ = false;
  reported_ = false;
  failure_.clear();  // a file that could not be created at first has lost nothing
  std::string().swap(kept_);
  kept_lines_ = 0;
  dropped_lines_ = 0;
  return true;
}

void RunLogFile::keep(std::string text) {
  if (kept_.size() + text.size() > KEPT_BYTES) {
    ++dropped_lines_;
    return;
  }
  kept_ += text;
  ++kept_lines_;
}

RunLogFile::Notes RunLogFile::append(const std::string& line, std::time_t when) {
  const std::lock_guard lock(mutex_);
  std::string text = file_text(line, when);
  Notes notes;
  if (!failed_) {
    if (put(text)) return notes;
    failed_ = true;
    failure_ = "로그 파일에 쓸 수 없습니다: " + path_to_utf8(path_);
    keep(std::move(text));
  } else if (!resume(text, notes.resumed)) {
    keep(std::move(text));
  }
  if (!failure_.empty()) {
    notes.failure =
        "⚠️ 로그 파일 저장 실패: " + std::exchange(failure_, std::string()) +
        " - 실행은 계속되며, 적지 못한 줄은 보관했다가 다시 쓸 수 있게 되면 원래 "
        "시각으로 적습니다.";
    reported_ = true;
    // The file is to hold every line the log shows, this one too.
    keep(file_text(notes.failure, std::time(nullptr)));
  }
  return notes;
}

void RunLogFile::report(Notes notes) {
  if (!notes.failure.empty()) log_(notes.failure);
  if (!notes.resumed.empty()) log_(notes.resumed);
}

void RunLogFile::write(const std::string& line) {
  Notes notes = append(line, std::time(nullptr));
  // The log is called outside the lock: it may take its time, or log again.
  log_(line);
  report(std::move(notes));
}

void RunLogFile::add_shown(const std::string& line, std::time_t when) {
  report(append(line, when));
}

LogFn RunLogFile::log() {
  return [this](const std::string& line) { write(line); };
}

std::unique_ptr<RunLogFile> open_run_log_file(const fs::path& save_dir, std::time_t run_start,
                                              LogFn log) {
  ensure_writable_folder(save_dir);
  return std::make_unique<RunLogFile>(unused_file_path(run_log_path(save_dir, run_start)),
                                      std::move(log));
}

}  // namespace vantrel
