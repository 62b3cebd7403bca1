/*
 * Builds and reads PNG structure straight from bytes, with no decoder. put_chunk leans on put_be32
 * for its length and CRC fields, while peek_header checks the signature and then picks IHDR fields
 * from fixed offsets.
 */
#include "formats/png_format.h"

#include <algorithm>

#include <zlib.h>

namespace vantrel {

std::uint16_t read_be16(const unsigned char* p) {
  return static_cast<std::uint16_t>((unsigned{p[0]} << 8) | unsigned{p[1]});
}

std::uint32_t read_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void put_be32(std::vector<unsigned char>& out, std::uint32_t value) {
  // The top byte goes first: 0x01020304 is appended as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(value >> shift));
}

namespace png {

bool starts_with_signature(std::span<const unsigned char> bytes) {
  return bytes.size() >= SIGNATURE.size() &&
         std::equal(SIGNATURE.begin(), SIGNATURE.end(), bytes.begin());
}

void put_chunk(std::vector<unsigned char>& out, std::string_view type,
               std::span<const unsigned char> data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  // Exactly four bytes are copied, so `type` must hold at least four.
  out.insert(out.end(), type.begin(), type.begin() + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers type and data but not the length, hence `start` is taken after the length is
  // written.
  const uLong crc =
      ::crc32(::crc32(0L, Z_NULL, 0), out.data() + start, static_cast<uInt>(out.size() - start));
  put_be32(out, static_cast<std::uint32_t>(crc));
}

std::optional<Header> peek_header(std::span<const unsigned char> bytes) {
  // Signature 8, chunk length and type 8, IHDR data 13: with 33 bytes present, the fixed offsets
  // below stay in bounds.
  constexpr std::size_t IHDR_END = 8 + 8 + 13;
  if (bytes.size() < IHDR_END || !starts_with_signature(bytes)) return std::nullopt;
  const unsigned char* chunk = bytes.data() + 8;
  if (std::string_view(reinterpret_cast<const char*>(chunk + 4), 4) != "IHDR") return std::nullopt;
  const unsigned char* data = chunk + 8;
  Header header;
  header.width = read_be32(data);
  header.height = read_be32(data + 4);
  header.bit_depth = data[8];
  header.colour_type = data[9];
  header.interlace = data[12];
  return header;
}

}  // namespace png

}  // namespace vantrel
