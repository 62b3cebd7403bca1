/*
 * Carries out AtomicFile's file steps with POSIX calls: open, write, flush with close, and rename.
 * Each step that can fail reports errno through ec and leaves the cleanup to AtomicFile. System
 * codes here are errno values, so their classification is passed straight on.
 */
#include "os/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vantrel {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

AtomicFile::Handle AtomicFile::open_part(const std::filesystem::path& part, bool truncate,
                                         std::error_code& ec) {
  // Without truncate the file must already exist and its content is kept, as commit() needs for a
  // part file written by a library.
  const int flags = O_WRONLY | O_CLOEXEC | (truncate ? O_CREAT | O_TRUNC : 0);
  int fd = -1;
  do {
    fd = ::open(part.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) ec = last_error();
  return fd;
}

void AtomicFile::write_part(Handle handle, const void* data, std::size_t size,
                            std::error_code& ec) {
  const char* at = static_cast<const char*>(data);
  // One call may take only some of the bytes: if 4 of 10 are accepted, the next round offers the
  // remaining 6.
  while (size > 0) {
    const ssize_t written = ::write(static_cast<int>(handle), at, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      return;
    }
    at += written;
    size -= static_cast<std::size_t>(written);
  }
}

void AtomicFile::sync_and_close(Handle handle, std::error_code& ec) {
  if (::fsync(static_cast<int>(handle)) != 0) ec = last_error();
  // A flush error is kept in preference to a close error. An interrupted close is not retried,
  // since the descriptor may already be released and reused.
  if (::close(static_cast<int>(handle)) != 0 && !ec && errno != EINTR) ec = last_error();
}

void AtomicFile::close_part(Handle handle) noexcept { ::close(static_cast<int>(handle)); }

void AtomicFile::replace(const std::filesystem::path& from, const std::filesystem::path& to,
                         std::error_code& ec) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    ec = last_error();
    return;
  }
  // The rename itself reaches the disk with the folder's entry; a folder that cannot be
  // flushed (some file systems refuse) keeps the file all the same.
  std::filesystem::path folder = to.parent_path();
  // A bare name such as "out.csv" has an empty parent, which open() would reject.
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

WriteFault system_write_fault(int code) { return errno_write_fault(code); }

}  // namespace vantrel
