/*
 * Gathers 6-bit values in an accumulator, emits three bytes per four characters, then handles a
 * shorter last group.
 */
#include "page_capture/base64.h"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace vantrel::cdp {

std::vector<unsigned char> decode_base64(std::string_view text) {
  static const std::array<signed char, 256> table = [] {
    std::array<signed char, 256> t{};
    // -1 marks characters outside the alphabet, because 0 is the value of 'A'.
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    // Without the cast, a byte above 127 could become a negative index where char is signed.
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) throw std::runtime_error("스크린샷 데이터가 손상되었습니다");
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<unsigned char>(bits >> 16));
      out.push_back(static_cast<unsigned char>(bits >> 8));
      out.push_back(static_cast<unsigned char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Three characters carry 18 bits: two bytes and 2 dropped low bits, so "TWE=" gives 77 and 97.
  if (count == 3) {
    out.push_back(static_cast<unsigned char>(bits >> 10));
    out.push_back(static_cast<unsigned char>(bits >> 2));
  } else if (count == 2) {
    out.push_back(static_cast<unsigned char>(bits >> 4));
  } else if (count == 1) {
    // A lone character has 6 bits, too few for a byte.
    throw std::runtime_error("스크린샷 데이터가 손상되었습니다");
  }
  return out;
}

}  // namespace vantrel::cdp
