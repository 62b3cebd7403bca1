#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel {

// A file or folder that could not be written: the system's own code and the path. what() is
// the Korean sentence of describe_write_failure, so that a caller that only prints it still
// tells the operator why and what to do.
class FileWriteError : public std::system_error {
 public:
  FileWriteError(std::error_code code, std::filesystem::path path, bool folder = false);

  const std::filesystem::path& path() const noexcept { return path_; }
  // True when the folder itself could not be made or written into.
  bool folder() const noexcept { return folder_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::filesystem::path path_;
  bool folder_ = false;
  std::string text_;
};

// The one owner of a file write: it fills a part file beside the target ("<path>.part"), and
// commit() flushes it to disk and renames it over the target, so that a reader never sees half
// a file and a power cut leaves the old file or the whole new one. Until then the target stays
// as it was; an AtomicFile that was not committed removes its part file when it goes away.
// A link at the path is written through, as a plain write would. Every failure throws
// FileWriteError with the system's code. Move-only; nothing is touched on construction.
class AtomicFile {
 public:
  // What the part file's name adds to the target's. Names must leave room for it.
  static constexpr std::string_view PART_SUFFIX = ".part";

  explicit AtomicFile(std::filesystem::path path);
  ~AtomicFile();
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Appends the bytes to the part file, which the first call creates.
  void write(const void* data, std::size_t size);

  // Where a library that writes a file only by its name (the workbook, the PDF) writes
  // instead of calling write(); commit() then flushes and renames what it wrote.
  const std::filesystem::path& part_path() const { return part_; }

  // Flushes the part file to disk, closes it and renames it over the target. On failure the
  // part file is removed and the target unchanged. Either way the AtomicFile is done; a
  // second commit throws.
  void commit();

 private:
  using Handle = std::intptr_t;
  static constexpr Handle NO_HANDLE = -1;

  // The operating system's halves (atomic_file_posix.cpp, atomic_file_windows.cpp).
  static Handle open_part(const std::filesystem::path& part, bool truncate, std::error_code& ec);
  static void write_part(Handle handle, const void* data, std::size_t size, std::error_code& ec);
  static void sync_and_close(Handle handle, std::error_code& ec);
  static void close_part(Handle handle) noexcept;
  static void replace(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::error_code& ec);

  [[noreturn]] void fail(std::error_code ec);
  void discard() noexcept;

  std::filesystem::path path_;
  std::filesystem::path target_;  // path_, or where the links it is lead
  std::filesystem::path part_;
  Handle handle_ = NO_HANDLE;
  bool pending_ = true;
};

// What went wrong with a write, as far as the operator can mend it.
enum class WriteFault {
  full_disk,      // no space left, a quota or a file-size limit reached
  no_permission,  // access denied, a read-only disk or folder
  not_a_folder,   // a plain file stands where a folder of the path should be
  too_long,       // the path or a name in it is too long for the system
  in_use,         // another program holds the file open (Windows)
  other,
};

// The fault of a write error (errno on POSIX, the system's codes on Windows).
WriteFault write_fault(const std::error_code& code);
// Its halves: a C library error number, and the system's own code (errno_write_fault on POSIX;
// atomic_file_posix.cpp, atomic_file_windows.cpp).
WriteFault errno_write_fault(int err);
WriteFault system_write_fault(int code);

// The Korean sentence for a failed write: what could not be written, the cause and advice
// that fits the cause, e.g. "폴더에 쓸 수 없습니다: D:\captures (폴더가 있어야 할 자리에
// 파일이 있습니다: D:\captures). …". Never throws.
std::string describe_write_failure(const std::filesystem::path& path, const std::error_code& code,
                                   bool folder) noexcept;

}  // namespace vantrel
