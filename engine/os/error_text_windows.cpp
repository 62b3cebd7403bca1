#include "os/error_text.h"

#include <windows.h>

#include <cerrno>

namespace vantrel {

namespace {

// The system's own text in one language, converted to UTF-8 without the line end and the
// full stop; empty when the system has none in that language.
std::string system_text(int code, DWORD language) {
  // The wide text, converted here: the narrow one comes in the ANSI code page, which is not
  // UTF-8 on a Korean Windows.
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return {};
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                          bytes, nullptr, nullptr);
  }
  return utf8;
}

// The Windows codes this program meets, by the errno value whose Korean text fits them.
int errno_like(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return 0;
  }
}

}  // namespace

std::string describe_error(const std::error_code& error) {
  if (error.category() == std::system_category()) return describe_system_error(error.value());
  return describe_portable_error(error);
}

std::string describe_system_error(int code) {
  // The operator's own language first: the text of a Korean Windows. A Windows in another
  // language may still hold the Korean texts; failing both, the Korean text of the errno value
  // that means the same, or the code.
  for (const DWORD language : {DWORD{0}, DWORD{MAKELANGID(LANG_KOREAN, SUBLANG_KOREAN)}}) {
    std::string text = system_text(code, language);
    if (has_hangul(text)) return text;
  }
  if (const int err = errno_like(code); err != 0) return describe_errno(err);
  return "시스템 오류 코드 " + std::to_string(code);
}

}  // namespace vantrel
