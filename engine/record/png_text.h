#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace vantrel {

// One textual note of a PNG file: a keyword such as "Source" or "Comment" (1 to 79 printable
// Latin-1 characters, no leading, trailing or double spaces) and its UTF-8 text.
struct PngText {
  std::string keyword;
  std::string text;
};

// `png` (a whole PNG file) with one text chunk per entry of `texts` inserted, in order, right
// before the first IDAT chunk; every other byte stays as it was, so the pixels are untouched.
// A text of plain printable ASCII goes into a tEXt chunk, any other text into an uncompressed
// iTXt chunk (UTF-8). Throws std::invalid_argument for bytes that are no PNG file with an
// IDAT chunk (CRCs are not checked) and for a keyword that PNG does not allow.
std::vector<unsigned char> add_png_text(const std::vector<unsigned char>& png,
                                        const std::vector<PngText>& texts);

// `when` in the form of RFC 1123 that PNG recommends for "Creation Time", always in GMT:
// "Sat, 14 Mar 2026 00:05:12 GMT". Needs no time-zone data.
std::string rfc1123_time(std::time_t when);

// `when` in the same form as the local time of a zone `offset_minutes` ahead of UTC, with the
// offset in place of the zone's name: "Mon, 04 Jan 2027 21:14:25 +0900".
std::string rfc1123_time(std::time_t when, int offset_minutes);

// "Creation Time" of an image written at `when`: rfc1123_time with the machine's offset at that
// moment, the same instant and the same clock reading as the local time of the file's name;
// the GMT form when the offset cannot be read.
std::string rfc1123_local_time(std::time_t when);

}  // namespace vantrel
