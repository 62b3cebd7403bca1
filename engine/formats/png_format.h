#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// The byte layout of PNG files, shared by everything that reads or writes one without a
// decoder: big-endian numbers (JPEG headers use them too), the eight-byte signature, chunks
// and the IHDR header.
namespace vantrel {

// The big-endian number in the 2 or 4 bytes at `p`.
std::uint16_t read_be16(const unsigned char* p);
std::uint32_t read_be32(const unsigned char* p);

// Appends `value` as 4 big-endian bytes.
void put_be32(std::vector<unsigned char>& out, std::uint32_t value);

namespace png {

// The eight bytes that open every PNG file.
inline constexpr std::array<unsigned char, 8> SIGNATURE = {0x89, 'P',  'N',  'G',
                                                           '\r', '\n', 0x1A, '\n'};

// Whether `bytes` begin with SIGNATURE.
bool starts_with_signature(std::span<const unsigned char> bytes);

// Appends one whole chunk: length, the four-letter `type`, `data` and its CRC.
void put_chunk(std::vector<unsigned char>& out, std::string_view type,
               std::span<const unsigned char> data);

// What the IHDR chunk of a PNG file declares.
struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned bit_depth = 0;
  unsigned colour_type = 0;
  unsigned interlace = 0;
};

// The IHDR of `bytes` read from the first 33 bytes (signature, then IHDR as the first chunk,
// as PNG requires), without decoding; nothing when the bytes are no PNG file or are cut short
// there. Neither the chunk's length nor its CRC is checked.
std::optional<Header> peek_header(std::span<const unsigned char> bytes);

}  // namespace png

}  // namespace vantrel
