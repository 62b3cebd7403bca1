/*
 * Puts text notes into a finished PNG held in memory and formats the times that such notes can
 * carry. add_png_text steps from chunk to chunk until the first IDAT, copies what stands before
 * it, appends one chunk per entry and then copies the rest. A bad keyword throws before the result
 * is returned, so a caller gets all the notes or none. The public time functions share one
 * formatter and differ in the offset and zone text they hand it.
 */
#include "engine/record/png_text.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "formats/png_format.h"
#include "os/local_time.h"

namespace vantrel {

namespace {

// `data` goes on as pointer and size, so the zero bytes that separate a chunk's fields do not end
// it early.
void append_chunk(std::vector<unsigned char>& out, std::string_view type, const std::string& data) {
  png::put_chunk(out, type,
                 std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

void check_keyword(const std::string& keyword) {
  // The empty test comes first because front() and back() are undefined on an empty string.
  bool ok = !keyword.empty() && keyword.size() <= 79 && keyword.front() != ' ' &&
            keyword.back() != ' ' && keyword.find("  ") == std::string::npos;
  for (const char c : keyword) {
    // Where char is signed, bytes above 127 would be negative and fail the test for 161 and up.
    const auto byte = static_cast<unsigned char>(c);
    ok = ok && ((byte >= 32 && byte <= 126) || byte >= 161);
  }
  if (!ok) throw std::invalid_argument("PNG에 쓸 수 없는 키워드입니다: " + keyword);
}

// A line break is below 32 and so sends the text to iTXt; an empty text counts as plain.
bool plain_ascii(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte > 126) return false;
  }
  return true;
}

}  // namespace

std::vector<unsigned char> add_png_text(const std::vector<unsigned char>& png,
                                        const std::vector<PngText>& texts) {
  if (!png::starts_with_signature(png)) {
    throw std::invalid_argument("PNG 파일이 아닙니다");
  }
  // Walk the chunks up to the first IDAT: the text goes in front of the image data.
  std::size_t at = png::SIGNATURE.size();
  for (;;) {
    // 12 bytes are the smallest chunk: length, type and CRC of 4 bytes each. `at` never passes
    // png.size(), so the subtraction cannot wrap.
    if (png.size() - at < 12) throw std::invalid_argument("PNG 파일에 IDAT 청크가 없습니다");
    const std::uint32_t length = read_be32(&png[at]);
    if (std::equal(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                   png.begin() + static_cast<std::ptrdiff_t>(at + 8), "IDAT")) {
      break;
    }
    // Subtracting 12 is fine after the test above, and comparing this way avoids a sum that could
    // overflow. An IHDR with 13 data bytes moves `at` from 8 to 33.
    if (length > png.size() - at - 12) throw std::invalid_argument("PNG 청크가 잘려 있습니다");
    at += 12 + length;
  }

  std::vector<unsigned char> out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(at));
  for (const PngText& entry : texts) {
    check_keyword(entry.keyword);
    if (plain_ascii(entry.text)) {
      append_chunk(out, "tEXt", entry.keyword + '\0' + entry.text);
    } else {
      // Keyword, then: no compression, compression method 0, no language tag, no translated
      // keyword, each ended by a zero byte, then the UTF-8 text.
      std::string data = entry.keyword;
      data += '\0';
      data += '\0';
      data += '\0';
      data += '\0';
      data += '\0';
      data += entry.text;
      append_chunk(out, "iTXt", data);
    }
  }
  out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(at), png.end());
  return out;
}

namespace {

// `when` shifted by `offset_minutes` in the RFC 1123 form, ended by `zone`.
std::string rfc1123_form(std::time_t when, int offset_minutes, const std::string& zone) {
  using namespace std::chrono;
  // The offset is added before the split into day and clock, so the date and weekday roll over
  // too: Sunday 1 March 20:30 UTC at +540 minutes becomes Monday 2 March 05:30.
  const sys_seconds time{seconds{when} + minutes{offset_minutes}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02d:%02d:%02d %s",
                kWeekdays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), zone.c_str());
  return buffer;
}

}  // namespace

std::string rfc1123_time(std::time_t when) { return rfc1123_form(when, 0, "GMT"); }

std::string rfc1123_time(std::time_t when, int offset_minutes) {
  const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char zone[16];
  // The sign is printed apart from the magnitude, since / and % would each carry it: -210 gives
  // "-0330".
  std::snprintf(zone, sizeof zone, "%c%02d%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return rfc1123_form(when, offset_minutes, zone);
}

std::string rfc1123_local_time(std::time_t when) {
  const std::optional<int> offset = local_utc_offset_minutes(when);
  // This tests whether an offset is there, not its value: an offset of 0 gives "+0000", not "GMT".
  return offset ? rfc1123_time(when, *offset) : rfc1123_time(when);
}

}  // namespace vantrel
