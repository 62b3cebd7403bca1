/*
 * Decodes, cuts, encodes and escapes UTF-8 one character at a time. sequence_at is the single
 * judge of what is well formed; decode and escape_controls build on it and step one byte past
 * whatever it refuses. previous_start and prefix only look for continuation bytes, so they find
 * boundaries without validating the text.
 */
#include "formats/utf8_text.h"

namespace vantrel::utf8 {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80; }

}  // namespace

std::size_t sequence_at(std::string_view text, std::size_t at, char32_t& code) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  // C0 and C1 could only open overlong forms, and F5 upwards would pass U+10FFFF, so none of them
  // is accepted as a lead byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, smallest = 0x80, code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, smallest = 0x800, code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, smallest = 0x10000, code = lead & 0x07u;
  } else {
    return 0;
  }
  // With `at` inside `text` the subtraction cannot wrap.
  if (text.size() - at < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if (!is_continuation(text[at + k])) return 0;
    code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3Fu);
  }
  // E0 80 80 decodes to 0, below 0x800, and is refused as overlong; ED A0 80 gives 0xD800, a
  // surrogate.
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

std::size_t sequence_at(std::string_view text, std::size_t at) {
  char32_t ignored = 0;
  return sequence_at(text, at, ignored);
}

char32_t decode(std::string_view text, std::size_t& at) {
  char32_t code = 0;
  const std::size_t length = sequence_at(text, at, code);
  // A refused byte still moves `at` by one, so a caller's loop advances.
  at += length == 0 ? 1 : length;
  return length == 0 ? REPLACEMENT : code;
}

std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && is_continuation(text[start]) && end - start < 4) --start;
  return start;
}

std::string_view prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out; if it is a continuation, the cut splits a character. For
  // C3 A9 with max_bytes 1, `end` falls back to 0.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

void append(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string escape_controls(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const std::size_t length = sequence_at(text, at, code);
    if (length == 0) {
      out += text[at++];
      continue;
    }
    if (code < 0x20 || code == 0x7F) {
      out += "\\x";
      // Codes here are below 0x80, so two digits suffice: 0x1B gives "1" and "B".
      out += digits[code >> 4];
      out += digits[code & 0xF];
    } else if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xF];
    } else if (code == '\\' && at + 1 < text.size() &&
               (text[at + 1] == 'x' || text[at + 1] == 'u' || text[at + 1] == '\\')) {
      // Only this backslash is doubled; the character after it is examined on the next turn.
      out += "\\\\";
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace vantrel::utf8
