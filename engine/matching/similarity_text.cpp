#include "engine/matching/similarity_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace vantrel {

std::string format_similarity(double similarity) {
  // The nothing-scored state is an integer zero in the log, never "0.0".
  if (similarity == 0.0) return "0";
  if (std::isnan(similarity)) return "nan";
  if (std::isinf(similarity)) return similarity < 0 ? "-inf" : "inf";

  // Scientific form gives the shortest round-trip digits and their decimal exponent in one
  // go ("8.00000011920929e-01"); the notation is then chosen by the exponent alone, whereas
  // the plain shortest form picks by length and would write 0.0001 as "1e-04".
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, similarity, std::chars_format::scientific);
  if (ec != std::errc{}) return "nan";  // cannot happen: 64 bytes hold any double
  const std::string text(buffer, end);

  std::string sign;
  std::size_t pos = 0;
  if (text[0] == '-') {
    sign = "-";
    pos = 1;
  }
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  const int exponent = std::atoi(text.c_str() + e_pos + 1);
  const int count = static_cast<int>(digits.size());

  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (count > 1) out += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) out += '0';
    return out + std::to_string(magnitude);
  }
  if (exponent < 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  const int whole = exponent + 1;
  if (whole >= count) {
    return sign + digits + std::string(static_cast<std::size_t>(whole - count), '0') + ".0";
  }
  return sign + digits.substr(0, static_cast<std::size_t>(whole)) + "." +
         digits.substr(static_cast<std::size_t>(whole));
}

}  // namespace vantrel
