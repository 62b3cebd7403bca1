#include "cdp/framing.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace vantrel::cdp {

std::string frame_message(std::string_view json) {
  std::string framed;
  framed.reserve(json.size() + 1);
  framed.append(json);
  framed.push_back('\0');
  return framed;
}

namespace {

[[noreturn]] void throw_too_long(std::size_t limit) {
  throw std::length_error("DevTools 메시지가 " + std::to_string(limit) + "바이트 한도를 넘습니다");
}

}  // namespace

FrameReader::FrameReader(std::size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

void FrameReader::feed(std::string_view bytes, std::vector<std::string>& out) {
  // Only the new bytes are searched for NUL: what is buffered holds none.
  while (!bytes.empty()) {
    const void* hit = std::memchr(bytes.data(), '\0', bytes.size());
    if (hit == nullptr) {
      if (buffer_.size() + bytes.size() > max_message_bytes_) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        throw_too_long(max_message_bytes_);
      }
      buffer_.append(bytes);
      return;
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
    if (buffer_.size() + length > max_message_bytes_) {
      buffer_.clear();
      buffer_.shrink_to_fit();
      throw_too_long(max_message_bytes_);
    }
    if (buffer_.empty()) {
      if (length > 0) out.emplace_back(bytes.substr(0, length));
    } else {
      buffer_.append(bytes.substr(0, length));
      out.push_back(std::move(buffer_));
      buffer_ = std::string();
    }
    bytes.remove_prefix(length + 1);
  }
}

}  // namespace vantrel::cdp
