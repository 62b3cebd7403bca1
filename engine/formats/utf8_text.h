#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 text taken apart and put together by hand, for the few places that must look at
// characters rather than bytes: cutting names, trimming cells, cleaning workbook text.
namespace vantrel::utf8 {

// The replacement character U+FFFD, for bytes that are no character.
inline constexpr char32_t REPLACEMENT = 0xFFFD;

// The length (1 to 4) of the well-formed character at `at`, with its code point in `code`;
// 0 when the bytes there are no character: a stray continuation byte, a cut-off sequence, an
// overlong form, a surrogate or a code past U+10FFFF. `at` must be inside `text`.
std::size_t sequence_at(std::string_view text, std::size_t at, char32_t& code);
std::size_t sequence_at(std::string_view text, std::size_t at);

// The character at `at`, moving `at` past it; a byte that starts no character gives
// REPLACEMENT and is passed alone.
char32_t decode(std::string_view text, std::size_t& at);

// Where the character that ends just before `end` (> 0) begins: `end` less up to four bytes,
// back over continuation bytes.
std::size_t previous_start(std::string_view text, std::size_t end);

// The longest start of `text` within `max_bytes` bytes that does not cut a character.
std::string_view prefix(std::string_view text, std::size_t max_bytes);

// Appends the UTF-8 form of `code` (at most U+10FFFF).
void append(std::string& out, char32_t code);

// `text` with every character that could break or steer a line where it is shown as a visible
// escape: the C0 controls and DEL as "\x1B", the C1 controls and the line and paragraph
// separators as "\u0085"; a backslash that would start such an escape becomes "\\", so no two
// texts look the same. Bytes that are no character stay as they are.
std::string escape_controls(std::string_view text);

}  // namespace vantrel::utf8
