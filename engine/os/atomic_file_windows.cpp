/*
 * Carries out AtomicFile's file steps with Win32 calls and sorts Windows error codes into write
 * faults. Handles travel as integers, so that the header needs no windows.h; INVALID_HANDLE_VALUE
 * is turned into NO_HANDLE on a failed open. Errors go back through ec, and AtomicFile does the
 * cleanup.
 */
#include "os/atomic_file.h"

#include <windows.h>

#include <algorithm>

namespace vantrel {

namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

AtomicFile::Handle AtomicFile::open_part(const std::filesystem::path& part, bool truncate,
                                         std::error_code& ec) {
  // Share mode 0 keeps others from opening the part file while it is being written, and makes this
  // open fail if someone else still holds it.
  const HANDLE handle =
      ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr,
                    truncate ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return NO_HANDLE;
  }
  if (!truncate) ::SetFilePointer(handle, 0, nullptr, FILE_END);
  return reinterpret_cast<std::intptr_t>(handle);
}

void AtomicFile::write_part(Handle handle, const void* data, std::size_t size,
                            std::error_code& ec) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile takes a 32-bit count, so a large buffer goes out in pieces of at most 1 GiB;
    // casting a size of exactly 4 GiB directly would give 0.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle), at, chunk, &written, nullptr)) {
      ec = last_error();
      return;
    }
    at += written;
    size -= written;
  }
}

void AtomicFile::sync_and_close(Handle handle, std::error_code& ec) {
  if (!::FlushFileBuffers(as_handle(handle))) ec = last_error();
  if (!::CloseHandle(as_handle(handle)) && !ec) ec = last_error();
}

void AtomicFile::close_part(Handle handle) noexcept { ::CloseHandle(as_handle(handle)); }

void AtomicFile::replace(const std::filesystem::path& from, const std::filesystem::path& to,
                         std::error_code& ec) {
  // Without the replace flag the move fails when the target exists; write-through makes the call
  // return only once the move has reached the disk.
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ec = last_error();
  }
}

WriteFault system_write_fault(int code) {
  // ERROR_PATH_NOT_FOUND falls to other; cause_and_advice then looks for a blocking file itself.
  switch (static_cast<DWORD>(code)) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      return WriteFault::full_disk;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return WriteFault::no_permission;
    case ERROR_DIRECTORY:
      return WriteFault::not_a_folder;
    case ERROR_FILENAME_EXCED_RANGE:
      return WriteFault::too_long;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return WriteFault::in_use;
    default:
      return WriteFault::other;
  }
}

}  // namespace vantrel
