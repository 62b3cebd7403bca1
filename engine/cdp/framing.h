#pragma once

// Message framing of the DevTools pipe: every message is one JSON text followed by a NUL byte.
// JSON text never holds a raw NUL (it is written as \u0000), so splitting on NUL is exact.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cdp {

// The largest message the reader accepts by default. A full-page screenshot of a very tall,
// busy page arrives as one message of tens of megabytes, so the limit is generous; it only
// stops a broken peer from growing the buffer without end.
inline constexpr std::size_t DEFAULT_MAX_MESSAGE_BYTES = std::size_t{512} * 1024 * 1024;

// Appends the terminating NUL: the bytes to write for one message.
std::string frame_message(std::string_view json);

// Turns a stream of bytes, cut anywhere, into whole messages. Pure: no I/O, no threads.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES);

  // Adds bytes and moves every message completed by them into `out`, in order, without the
  // NUL. Empty messages (two NULs in a row) are skipped. Throws std::length_error when an
  // unfinished message grows beyond the limit; the reader is then unusable.
  void feed(std::string_view bytes, std::vector<std::string>& out);

  // Bytes of the unfinished message held so far.
  std::size_t pending_bytes() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t max_message_bytes_;
};

}  // namespace vantrel::cdp
