#pragma once

#include <string>
#include <system_error>

namespace vantrel {

// Readable reasons for failures, as Korean UTF-8 text for messages: a short sentence without
// a final full stop, fit to follow "…: " or to stand in parentheses. A code the system has no
// text for is kept as a number ("시스템 오류 코드 1234"), never as an English word.

// A C library error number (errno). On Windows as well: errno values are not the system's
// own error codes there.
std::string describe_errno(int err);

// An error code of any category. The system's own codes (Windows error codes on Windows)
// get the system's own text, in the system's language and converted to UTF-8; errno-like
// codes get the Korean text of describe_errno.
std::string describe_error(const std::error_code& error);

// The system's own error code: errno on POSIX, GetLastError() on Windows.
std::string describe_system_error(int code);

// describe_error for every code but the system's own ones on Windows: errno-like codes get
// describe_errno's text, others their number. For the platform halves of describe_error.
std::string describe_portable_error(const std::error_code& error);

// True when text holds at least one Hangul syllable.
bool has_hangul(const std::string& text);

}  // namespace vantrel
