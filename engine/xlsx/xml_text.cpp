#include "xlsx/xml_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "formats/utf8_text.h"

namespace vantrel::xlsx {

namespace {

unsigned char byte_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// The characters XML 1.0 allows: tab, line feed, carriage return, U+0020..U+D7FF,
// U+E000..U+FFFD and U+10000..U+10FFFF.
bool is_xml_char(std::uint32_t code) {
  if (code < 0x20) return code == 0x09 || code == 0x0A || code == 0x0D;
  if (code <= 0xD7FF) return true;
  if (code < 0xE000) return false;
  if (code <= 0xFFFD) return true;
  return code >= 0x10000 && code <= 0x10FFFF;
}

std::string code_point_name(std::uint32_t code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(code));
  return buffer;
}

std::string byte_name(unsigned char byte) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%02X", static_cast<unsigned>(byte));
  return buffer;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that stand for themselves in one context of the scan: printable ASCII, tab, line
// feed and carriage return, less those that end a run there. Runs of them are skipped in a
// tight loop; everything else is looked at closely.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet plain_except(std::string_view stops) {
  ByteSet set{};
  for (std::size_t b = 0x20; b < 0x80; ++b) set[b] = true;
  set['\t'] = set['\n'] = set['\r'] = true;
  for (const char c : stops) set[static_cast<unsigned char>(c)] = false;
  return set;
}

constexpr ByteSet IN_CONTENT = plain_except("<&");
constexpr ByteSet IN_TAG = plain_except(">\"'");
constexpr ByteSet IN_VALUE = plain_except("\"'&");
constexpr ByteSet IN_LITERAL = plain_except("");

// One pass over the text that follows the markup just far enough to know where references
// count: in character data and attribute values, not in comments, CDATA sections and
// processing instructions. The structure itself is left to the parser.
class TextScan {
 public:
  explicit TextScan(std::string_view text) : text_(text) {}

  std::optional<XmlFault> run() && {
    while (!fault_) {
      skip(IN_CONTENT, text_.size());
      if (i_ == text_.size()) break;
      const char c = text_[i_];
      if (c == '<') {
        markup();
      } else if (c == '&') {
        reference();
      } else {
        character();
      }
    }
    return std::move(fault_);
  }

 private:
  void set_fault(std::size_t offset, std::string reason) {
    fault_ = XmlFault{offset, std::move(reason)};
  }

  void skip(const ByteSet& plain, std::size_t end) {
    while (i_ < end && plain[byte_at(text_, i_)]) ++i_;
  }

  // Checks the character at the current position and moves past it.
  void character() {
    const unsigned char lead = byte_at(text_, i_);
    char32_t code = 0;
    const std::size_t length = utf8::sequence_at(text_, i_, code);
    if (length == 0) {
      set_fault(i_, "UTF-8 문자가 아닌 바이트(" + byte_name(lead) + ")가 있습니다");
    } else if (!is_xml_char(code)) {
      set_fault(i_, "XML에 쓸 수 없는 문자(" + code_point_name(code) + ")가 있습니다");
    } else {
      i_ += length;
    }
  }

  void markup() {
    const std::string_view rest = text_.substr(i_);
    if (rest.starts_with("<!--")) return literal_section(4, "-->");
    if (rest.starts_with("<![CDATA[")) return literal_section(9, "]]>");
    if (rest.starts_with("<?")) return literal_section(2, "?>");
    if (rest.starts_with("<!DOCTYPE")) {
      return set_fault(i_, "문서 형식 선언(<!DOCTYPE)은 통합 문서의 XML에 쓸 수 없습니다");
    }
    tag();
  }

  // A comment, a CDATA section or a processing instruction: characters only, up to its end.
  void literal_section(std::size_t opening, std::string_view closing) {
    const std::size_t close = text_.find(closing, i_ + opening);
    const std::size_t end = close == std::string_view::npos ? text_.size() : close + closing.size();
    while (!fault_) {
      skip(IN_LITERAL, end);
      if (i_ >= end) return;
      character();
    }
  }

  // A start or end tag, up to its '>'. References count only inside quoted values.
  void tag() {
    ++i_;
    char quote = 0;
    while (!fault_) {
      skip(quote == 0 ? IN_TAG : IN_VALUE, text_.size());
      if (i_ == text_.size()) return;
      const char c = text_[i_];
      if (quote == 0 && c == '>') {
        ++i_;
        return;
      }
      if (quote != 0 && c == '&') {
        reference();
      } else if (c == '"' || c == '\'') {
        if (quote == 0) {
          quote = c;
        } else if (quote == c) {
          quote = 0;
        }
        ++i_;
      } else {
        character();
      }
    }
  }

  // The reference as written, for the message: only ASCII letters, digits, '&', '#' and ';'
  // come this far, so it is safe to show.
  std::string shown(std::size_t start, std::size_t end) const {
    return std::string(text_.substr(start, std::min<std::size_t>(end - start, 24)));
  }

  void reference() {
    const std::size_t start = i_;
    std::size_t j = i_ + 1;
    if (j < text_.size() && text_[j] == '#') {
      ++j;
      const bool hex = j < text_.size() && text_[j] == 'x';
      if (hex) ++j;
      const std::size_t digits_start = j;
      std::uint32_t code = 0;
      for (int digit = 0; j < text_.size() && (digit = digit_value(text_[j], hex)) >= 0; ++j) {
        code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit),
                                       0x110000);
      }
      if (j == digits_start || j == text_.size() || text_[j] != ';') {
        return set_fault(start, "문자 참조 " + shown(start, j) + "가 완전하지 않습니다");
      }
      if (!is_xml_char(code)) {
        return set_fault(
            start, "문자 참조 " + shown(start, j + 1) + "는 XML에 쓸 수 없는 문자를 가리킵니다");
      }
      i_ = j + 1;
      return;
    }
    while (j < text_.size() && is_ascii_alnum(text_[j])) ++j;
    if (j == start + 1 || j == text_.size() || text_[j] != ';') {
      return set_fault(start, "'&' 뒤에 완전한 참조가 없습니다 (글자 '&'는 &amp;로 써야 합니다)");
    }
    const std::string_view name = text_.substr(start + 1, j - start - 1);
    if (name != "amp" && name != "lt" && name != "gt" && name != "quot" && name != "apos") {
      return set_fault(start, "알 수 없는 엔터티 참조 " + shown(start, j + 1) + "가 있습니다");
    }
    i_ = j + 1;
  }

  std::string_view text_;
  std::size_t i_ = 0;
  std::optional<XmlFault> fault_;
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// The encoding named by the XML declaration at the start of `text`, with its offset; nothing
// when there is no declaration or it names none.
std::optional<std::pair<std::string_view, std::size_t>> declared_encoding(std::string_view text) {
  std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  if (text.substr(start, 5) != "<?xml") return std::nullopt;
  const std::size_t end = text.find("?>", start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view declaration = text.substr(0, end);
  std::size_t i = declaration.find("encoding", start);
  if (i == std::string_view::npos) return std::nullopt;
  i += 8;
  while (i < end && (declaration[i] == ' ' || declaration[i] == '\t' || declaration[i] == '\r' ||
                     declaration[i] == '\n' || declaration[i] == '='))
    ++i;
  if (i >= end || (declaration[i] != '"' && declaration[i] != '\'')) return std::nullopt;
  const char quote = declaration[i++];
  const std::size_t close = declaration.find(quote, i);
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{declaration.substr(i, close - i), i};
}

// The encoding's name for the message, when it is a plain name.
std::string shown_encoding(std::string_view name) {
  const bool plain =
      !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), [](char c) {
        return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == ':';
      });
  return plain ? std::string(name) : std::string("(읽을 수 없는 이름)");
}

std::optional<XmlFault> utf16_to_utf8(std::string& bytes, std::size_t start, bool big_endian) {
  if ((bytes.size() - start) % 2 != 0) {
    return XmlFault{bytes.size() - 1, "UTF-16 텍스트가 바이트 하나만큼 잘렸습니다"};
  }
  const auto unit = [&](std::size_t k) {
    const auto first = static_cast<std::uint32_t>(byte_at(bytes, k));
    const auto second = static_cast<std::uint32_t>(byte_at(bytes, k + 1));
    return big_endian ? (first << 8) | second : (second << 8) | first;
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t k = start; k < bytes.size(); k += 2) {
    std::uint32_t code = unit(k);
    if (code >= 0xD800 && code <= 0xDBFF && k + 3 < bytes.size()) {
      const std::uint32_t low = unit(k + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        k += 2;
      }
    }
    if (code >= 0xD800 && code <= 0xDFFF) {
      return XmlFault{
          k, "UTF-16 텍스트에 짝이 없는 서로게이트(" + code_point_name(code) + ")가 있습니다"};
    }
    utf8::append(out, code);
  }
  bytes = std::move(out);
  return std::nullopt;
}

}  // namespace

std::optional<XmlFault> convert_to_utf8(std::string& bytes) {
  const std::string_view text = bytes;
  const auto starts = [&](std::string_view prefix) { return text.starts_with(prefix); };
  using namespace std::string_view_literals;
  if (starts("\x00\x00\xFE\xFF"sv) || starts("\xFF\xFE\x00\x00"sv) || starts("\x00\x00\x00<"sv) ||
      starts("<\x00\x00\x00"sv)) {
    return XmlFault{
        0, "UTF-32 텍스트는 읽지 않습니다: 통합 문서의 XML은 UTF-8이나 UTF-16이어야 합니다"};
  }
  bool utf16 = true;
  if (starts("\xFE\xFF"sv)) {
    if (auto fault = utf16_to_utf8(bytes, 2, true)) return fault;
  } else if (starts("\xFF\xFE"sv)) {
    if (auto fault = utf16_to_utf8(bytes, 2, false)) return fault;
  } else if (starts("\x00<\x00?"sv)) {
    if (auto fault = utf16_to_utf8(bytes, 0, true)) return fault;
  } else if (starts("<\x00?\x00"sv)) {
    if (auto fault = utf16_to_utf8(bytes, 0, false)) return fault;
  } else {
    utf16 = false;
  }
  const auto declared = declared_encoding(bytes);
  if (!declared) return std::nullopt;
  const auto [name, offset] = *declared;
  // "UTF8" and "UTF16" are misspellings that other XML readers take for the real names.
  const auto names = [&](std::initializer_list<std::string_view> accepted) {
    return std::any_of(accepted.begin(), accepted.end(),
                       [&](std::string_view one) { return equals_ignoring_case(name, one); });
  };
  const bool matches =
      utf16 ? names({"UTF-16", "UTF16", "UTF-16LE", "UTF-16BE"}) : names({"UTF-8", "UTF8"});
  if (matches) return std::nullopt;
  if (utf16) {
    return XmlFault{offset, "XML 선언의 인코딩 " + shown_encoding(name) +
                                "이(가) 이 항목의 실제 인코딩 UTF-16과 다릅니다"};
  }
  return XmlFault{offset, "XML 선언의 인코딩 " + shown_encoding(name) +
                              "은(는) 읽지 않습니다: 통합 문서의 XML은 UTF-8이나 UTF-16이어야 "
                              "합니다"};
}

std::optional<XmlFault> find_text_fault(std::string_view text) { return TextScan(text).run(); }

}  // namespace vantrel::xlsx
