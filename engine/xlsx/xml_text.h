#pragma once

// Inside the XLSX reader: the checks that make an XML part well-formed text before it is
// parsed. The parser does not make them: it takes any bytes as UTF-8, passes control
// characters through, and keeps an incomplete or unknown reference as literal text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::xlsx {

struct XmlFault {
  std::size_t offset = 0;  // in the part's bytes, or in their UTF-8 form once converted
  std::string reason;      // Korean
};

// Brings the bytes of a part to UTF-8 in place. UTF-8 (with or without a byte-order mark)
// stays as it is; UTF-16 of either byte order is converted. Any other encoding, an XML
// declaration that names one, or broken UTF-16 is a fault, and `bytes` is then unspecified.
std::optional<XmlFault> convert_to_utf8(std::string& bytes);

// The first place where the UTF-8 text of a part is not well-formed XML text: a byte sequence
// that is no UTF-8 character, a character XML 1.0 does not allow (raw or as a character
// reference), an incomplete character or entity reference, an entity other than the five
// predefined ones, or a document type declaration. Nothing when there is none.
std::optional<XmlFault> find_text_fault(std::string_view text);

}  // namespace vantrel::xlsx
