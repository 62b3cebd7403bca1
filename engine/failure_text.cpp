#include "engine/failure_text.h"

#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

#include <opencv2/core.hpp>

#include "os/atomic_file.h"
#include "os/error_text.h"
#include "os/fs_util.h"

namespace vantrel {

namespace {

std::string worded(const std::exception& failure) {
  if (const auto* write = dynamic_cast<const FileWriteError*>(&failure)) {
    return describe_write_failure(write->path(), write->code(), write->folder());
  }
  if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&failure)) {
    std::string text = "파일 작업에 실패했습니다: " + describe_error(fs_error->code());
    std::string paths;
    for (const std::filesystem::path* path : {&fs_error->path1(), &fs_error->path2()}) {
      if (path->empty()) continue;
      if (!paths.empty()) paths += ", ";
      paths += path_to_utf8(*path);
    }
    if (!paths.empty()) text += " (" + paths + ")";
    return text;
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
    return "시스템 작업에 실패했습니다: " + describe_error(system->code());
  }
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
    return "메모리가 부족합니다. 다른 프로그램을 닫은 뒤 다시 실행해 주세요";
  }
  if (const auto* image = dynamic_cast<const cv::Exception*>(&failure)) {
    return "이미지를 처리할 수 없습니다 (OpenCV 오류 코드 " + std::to_string(image->code) + ")";
  }
  // A runtime_error is a sentence meant for the reader: ours are Korean, and the parts that
  // a run is given (the browser, the callbacks) word their own. Anything else without Hangul
  // is a library's or a fault's own text.
  std::string text = single_line(failure.what());
  if (has_hangul(text) || dynamic_cast<const std::runtime_error*>(&failure) != nullptr) {
    return text.empty() ? "알 수 없는 오류" : text;
  }
  if (text.empty()) return "알 수 없는 오류";
  return "예상하지 못한 오류가 발생했습니다 (" + text + ")";
}

}  // namespace

std::string single_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

std::string describe_failure(const std::exception& failure) noexcept {
  try {
    return single_line(worded(failure));
  } catch (...) {
    return "알 수 없는 오류";
  }
}

}  // namespace vantrel
