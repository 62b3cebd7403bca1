#pragma once

#include <exception>
#include <string>

namespace vantrel {

// The one place where a failure is worded for the operator: a Korean sentence on one line,
// with what the system or a library said kept only as a parenthesised suffix (a code, a path,
// a library's own text). Our own exceptions already carry Korean sentences and pass through.
//
// - FileWriteError (os/atomic_file.h): what could not be written, the cause and the advice
//   that fits it;
// - std::filesystem::filesystem_error: the Korean reason of its code, then its paths;
// - std::system_error (also a thread that cannot start): the Korean reason of its code;
// - std::bad_alloc: memory ran out;
// - cv::Exception: an image could not be processed, with OpenCV's code;
// - std::runtime_error: its own text, a sentence meant for the reader;
// - anything else without Hangul (a logic_error, a library's own exception type): an
//   unexpected failure, with its own text as the suffix.
// Never throws.
std::string describe_failure(const std::exception& failure) noexcept;

// `text` on one line: the log takes one line per call, but some texts carry line breaks
// (OpenCV ends its exception texts with one), which would put stray empty lines into it.
std::string single_line(std::string text);

}  // namespace vantrel
