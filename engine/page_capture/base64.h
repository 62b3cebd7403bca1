#pragma once

#include <string_view>
#include <vector>

namespace vantrel::cdp {

// The bytes of standard base64 text (the protocol's binary data); decoding stops at the first
// "=". Throws std::runtime_error on a character outside the alphabet or a cut-off group.
std::vector<unsigned char> decode_base64(std::string_view text);

}  // namespace vantrel::cdp
