#pragma once

#include <string>
#include <system_error>

namespace vantrel {

// Readable reasons for failures, as UTF-8 text for messages.

// A C library error number (errno). On Windows as well: errno values are not the system's
// own error codes there.
std::string describe_errno(int err);

// An error code of any category. The system's own codes (Windows error codes on Windows)
// get the system's own text, in the system's language and converted to UTF-8.
std::string describe_error(const std::error_code& error);

// The system's own error code: errno on POSIX, GetLastError() on Windows.
std::string describe_system_error(int code);

}  // namespace vantrel
