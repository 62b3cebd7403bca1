/*
 * Replaces a file in one step and turns a failed write into a Korean sentence with advice. write()
 * opens the part file on its first call and appends to it; commit() flushes and closes it, then
 * renames it over the target. handle_ and pending_ carry the state between calls: once pending_ is
 * false, both write() and commit() throw. Errors from the platform functions go through fail(),
 * which cleans up before it throws a FileWriteError, and that constructor builds the message text.
 */
#include "os/atomic_file.h"

#include <cerrno>
#include <utility>

#include "os/error_text.h"
#include "os/fs_util.h"

namespace vantrel {

namespace {

// The part of `path` that exists and is no folder, for a write that found a file where a
// folder should be; empty when there is none. Parts that cannot be looked at count as missing.
std::filesystem::path file_in_the_way(const std::filesystem::path& path) {
  // Climbs from the full path towards the root. With a plain file at "a/b", the path "a/b/c"
  // counts as missing, so the next step up returns "a/b".
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    const std::filesystem::file_type type = std::filesystem::status(at, ec).type();
    if (!ec && type != std::filesystem::file_type::not_found &&
        type != std::filesystem::file_type::directory) {
      return at;
    }
    // A root is its own parent, so without this check the loop would never end on an absolute
    // path.
    if (at == at.parent_path()) break;
  }
  return {};
}

// The text continues inside the "(" that describe_write_failure opens, so every return has to
// supply the closing ")".
std::string cause_and_advice(const std::filesystem::path& path, const std::error_code& code,
                             bool folder) {
  // A file where a folder should be shows in many codes (ENOTDIR, EEXIST, ERROR_PATH_NOT_FOUND):
  // the path itself tells.
  const std::filesystem::path blocker = file_in_the_way(folder ? path : path.parent_path());
  WriteFault fault = write_fault(code);
  // The lookup on disk overrules the code in both directions: not_a_folder needs a blocker to name
  // in its message, and an unspecific code becomes not_a_folder when one is found. Specific faults
  // such as full_disk stay as they are.
  if (fault == WriteFault::not_a_folder && blocker.empty()) fault = WriteFault::other;
  if (fault == WriteFault::other && !blocker.empty()) fault = WriteFault::not_a_folder;
  std::error_code ec;
  // Tested before the switch, because a folder standing at the file's own path explains the
  // failure whatever the code says.
  if (!folder && std::filesystem::is_directory(path, ec)) {
    return "같은 이름의 폴더가 있습니다). 그 폴더의 이름을 바꾸거나 다른 곳으로 옮긴 뒤 다시 "
           "실행해 주세요.";
  }
  switch (fault) {
    case WriteFault::full_disk:
      return "디스크 공간이 부족합니다). 디스크에서 필요 없는 파일을 지우거나 공간이 넉넉한 "
             "디스크로 프로그램 폴더를 옮긴 뒤 다시 실행해 주세요.";
    case WriteFault::no_permission:
      return describe_error(code) +
             "). 프로그램 폴더를 쓰기 권한이 있는 곳(예: 바탕 화면이나 문서 폴더)으로 옮긴 뒤 "
             "다시 실행해 주세요.";
    case WriteFault::not_a_folder:
      return "폴더가 있어야 할 자리에 파일이 있습니다: " + path_to_utf8(blocker) +
             "). 그 파일의 이름을 바꾸거나 다른 곳으로 옮긴 뒤 다시 실행해 주세요.";
    case WriteFault::too_long:
      return "경로가 너무 깁니다). 프로그램 폴더를 드라이브 바로 아래처럼 경로가 짧은 곳으로 "
             "옮긴 뒤 다시 실행해 주세요.";
    case WriteFault::in_use:
      return "다른 프로그램에서 열려 있습니다). 그 파일을 연 프로그램(예: 엑셀)을 닫은 뒤 다시 "
             "실행해 주세요.";
    case WriteFault::other:
      break;
  }
  return describe_error(code) + "). 저장할 폴더와 디스크를 확인한 뒤 다시 실행해 주세요.";
}

// Where a write to `path` lands: a link is written through, as a plain write would, so that
// the file it points to is replaced and the link stays.
std::filesystem::path through_links(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  // The limit ends a circle of links; the path reached by then is returned, and opening or
  // renaming reports the error.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(at, ec)) return at;
    const std::filesystem::path link = std::filesystem::read_symlink(at, ec);
    if (ec) return at;
    // A relative link counts from the folder that holds it: "d/a" pointing to "b" leads to "d/b".
    at = link.is_absolute() ? link : at.parent_path() / link;
  }
  return at;
}

}  // namespace

WriteFault errno_write_fault(int err) {
  switch (err) {
    case ENOSPC:
    case EFBIG:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return WriteFault::full_disk;
    case EACCES:
    case EPERM:
    case EROFS:
      return WriteFault::no_permission;
    case ENOTDIR:
      return WriteFault::not_a_folder;
    case ENAMETOOLONG:
      return WriteFault::too_long;
    default:
      return WriteFault::other;
  }
}

// The category decides how the number is read, since on Windows the same value means different
// things as an errno and as a system code.
WriteFault write_fault(const std::error_code& code) {
  if (code.category() == std::generic_category()) return errno_write_fault(code.value());
  if (code.category() == std::system_category()) return system_write_fault(code.value());
  return WriteFault::other;
}

std::string describe_write_failure(const std::filesystem::path& path, const std::error_code& code,
                                   bool folder) noexcept {
  // Converting the path or allocating may throw; the fallback then drops the path, cause and
  // advice.
  try {
    return std::string(folder ? "폴더에 쓸 수 없습니다: " : "파일을 쓸 수 없습니다: ") +
           path_to_utf8(path) + " (" + cause_and_advice(path, code, folder);
  } catch (...) {
    return folder ? "폴더에 쓸 수 없습니다" : "파일을 쓸 수 없습니다";
  }
}

// text_ is built from path_ because the parameter has already been moved from. This relies on
// path_ being declared before text_.
FileWriteError::FileWriteError(std::error_code code, std::filesystem::path path, bool folder)
    : std::system_error(code),
      path_(std::move(path)),
      folder_(folder),
      text_(describe_write_failure(path_, code, folder)) {}

// The links are resolved first, so the part file lies beside the real file and the rename stays
// within one folder. The members must keep this declaration order.
AtomicFile::AtomicFile(std::filesystem::path path)
    : path_(std::move(path)), target_(through_links(path_)), part_(target_) {
  part_ += PART_SUFFIX;
}

AtomicFile::~AtomicFile() { discard(); }

// The source is left with no handle and nothing pending, so its destructor cannot close or remove
// what now belongs to this object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      part_(std::move(other.part_)),
      handle_(std::exchange(other.handle_, NO_HANDLE)),
      pending_(std::exchange(other.pending_, false)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // Must come before the paths are overwritten, or this object's own unfinished part file would
    // stay behind.
    discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    part_ = std::move(other.part_);
    handle_ = std::exchange(other.handle_, NO_HANDLE);
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

void AtomicFile::write(const void* data, std::size_t size) {
  if (!pending_) throw FileWriteError(std::make_error_code(std::errc::bad_file_descriptor), path_);
  std::error_code ec;
  // Opening does not depend on size, so a write of zero bytes still creates the part file.
  // Truncating empties one left over from an earlier run.
  if (handle_ == NO_HANDLE) {
    handle_ = open_part(part_, true, ec);
    if (ec) fail(ec);
  }
  write_part(handle_, data, size, ec);
  if (ec) fail(ec);
}

void AtomicFile::commit() {
  if (!pending_) throw FileWriteError(std::make_error_code(std::errc::invalid_argument), path_);
  std::error_code ec;
  // A part file a library wrote by its name is opened again to be flushed.
  if (handle_ == NO_HANDLE) handle_ = open_part(part_, false, ec);
  // If nothing was written and no library made the part file, the open without creation fails here
  // and the target stays untouched.
  if (ec) fail(ec);
  // The handle is cleared before the call, so that discard() does not close it a second time when
  // flushing fails.
  sync_and_close(std::exchange(handle_, NO_HANDLE), ec);
  if (ec) fail(ec);
  replace(part_, target_, ec);
  if (ec) fail(ec);
  // Cleared only after the rename; until then a failure still has to remove the part file.
  pending_ = false;
}

void AtomicFile::fail(std::error_code ec) {
  discard();
  throw FileWriteError(ec, path_);
}

// May run twice, from fail() and again from the destructor; the cleared members make the second
// run do nothing. The handle is closed before the removal because Windows refuses to delete a file
// opened without sharing.
void AtomicFile::discard() noexcept {
  if (handle_ != NO_HANDLE) close_part(std::exchange(handle_, NO_HANDLE));
  if (!pending_) return;
  pending_ = false;
  std::error_code ignored;
  std::filesystem::remove(part_, ignored);
}

}  // namespace vantrel
