/*
 * Checks UTF-8 reading, cutting and writing at the byte level. Strict recognition of one character
 * comes first, then decoding that replaces bad bytes, then cuts that respect character borders.
 * The last test feeds the writer's output back to the strict reader, so the two must agree.
 */
#include "formats/utf8_text.h"

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Utf8Text, SequenceAtAcceptsOnlyWellFormedCharacters) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
    char32_t code;
  };
  // Length 0 means refused. For a good one, EA B4 91 gives 0xA000 + 0xD00 + 0x11 = U+AD11; C1 BF
  // would give 0x7F, which fits in one byte, so it is overlong.
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xEA\xB4\x91", 3, U'광'},
      {"\xEF\xBF\xBD", 3, 0xFFFD},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x80\x80", 0, 0},      // overlong
      {"\xF0\x80\x80\x80", 0, 0},  // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},  // no such lead byte
      {"\xEA\xB4", 0, 0},          // cut off
      {"\xEA\x41\x91", 0, 0},      // broken by ASCII
  };
  for (const Case& c : cases) {
    char32_t code = 0;
    EXPECT_EQ(utf8::sequence_at(c.bytes, 0, code), c.length) << testing::PrintToString(c.bytes);
    if (c.length > 0) {
      EXPECT_EQ(code, c.code) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Utf8Text, DecodeReplacesEachBadByteAndKeepsGoing) {
  const std::string_view text = "a\xEA\xB4\x91\xC0\x80\xEA\xB4";
  std::u32string decoded;
  // decode moves at forward itself; the loop ends only because a bad byte advances it too. C0, 80,
  // EA and B4 each become one U+FFFD.
  for (std::size_t at = 0; at < text.size();) decoded += utf8::decode(text, at);
  EXPECT_EQ(decoded, U"a광\uFFFD\uFFFD\uFFFD\uFFFD");
}

TEST(Utf8Text, PrefixAndPreviousStartNeverCutACharacter) {
  const std::string text = "광고a";  // 3 + 3 + 1 bytes
  EXPECT_EQ(utf8::prefix(text, 0), "");
  EXPECT_EQ(utf8::prefix(text, 2), "");
  EXPECT_EQ(utf8::prefix(text, 3), "광");
  EXPECT_EQ(utf8::prefix(text, 5), "광");
  EXPECT_EQ(utf8::prefix(text, 6), "광고");
  EXPECT_EQ(utf8::prefix(text, 100), text);
  EXPECT_EQ(utf8::previous_start(text, 7), 6u);
  EXPECT_EQ(utf8::previous_start(text, 6), 3u);
  EXPECT_EQ(utf8::previous_start(text, 3), 0u);
  // Continuation bytes with no lead: at most four bytes back.
  EXPECT_EQ(utf8::previous_start("a\x80\x80\x80\x80\x80", 6), 2u);
}

TEST(Utf8Text, AppendRoundTripsEveryLengthBoundary) {
  for (const char32_t code :
       {0x00u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    // The leading "x" shows that append keeps what is there and that reading works from an offset
    // other than 0.
    std::string out = "x";
    utf8::append(out, code);
    char32_t back = 0;
    const std::size_t length = utf8::sequence_at(out, 1, back);
    EXPECT_EQ(length, out.size() - 1) << std::hex << static_cast<unsigned>(code);
    EXPECT_EQ(back, code) << std::hex << static_cast<unsigned>(code);
  }
}

}  // namespace
}  // namespace vantrel
