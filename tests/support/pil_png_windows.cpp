// Windows has no Debian Python with PIL, so there the PNG file is read here instead: every
// chunk's CRC is checked and the notes are decoded as PIL decodes them (tEXt and zTXt in
// Latin-1, iTXt in UTF-8); the pixels are compared after decoding with OpenCV.
#include "support/pil_png.h"

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include "formats/png_format.h"
#include "os/fs_util.h"

namespace vantrel::test {

namespace {

std::string latin1_to_utf8(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::string inflate_all(const std::string& data) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::runtime_error("inflateInit failed");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> buffer{};
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("a compressed note does not inflate");
  return out;
}

// The notes of a PNG file, keyword to UTF-8 text; throws on a bad signature or CRC.
std::map<std::string, std::string> read_notes(const std::vector<unsigned char>& png,
                                              const std::filesystem::path& path) {
  if (!png::starts_with_signature(png))
    throw std::runtime_error(path_to_utf8(path) + " is no PNG file");
  std::map<std::string, std::string> notes;
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::uint32_t length = read_be32(&png[pos]);
    if (pos + 12 + length > png.size()) throw std::runtime_error("truncated chunk");
    const std::string type(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    const std::string data(reinterpret_cast<const char*>(&png[pos + 8]), length);
    const std::uint32_t crc = read_be32(&png[pos + 8 + length]);
    if (crc32(0L, &png[pos + 4], length + 4) != crc)
      throw std::runtime_error("bad CRC in chunk " + type + " of " + path_to_utf8(path));
    pos += 12 + length;
    const std::size_t nul = data.find('\0');
    if (type == "tEXt" && nul != std::string::npos) {
      notes[data.substr(0, nul)] = latin1_to_utf8(data.substr(nul + 1));
    } else if (type == "zTXt" && nul != std::string::npos) {
      notes[data.substr(0, nul)] = latin1_to_utf8(inflate_all(data.substr(nul + 2)));
    } else if (type == "iTXt" && nul != std::string::npos) {
      const bool compressed = data.at(nul + 1) != 0;
      const std::size_t language_end = data.find('\0', nul + 3);
      const std::size_t translated_end = data.find('\0', language_end + 1);
      const std::string text = data.substr(translated_end + 1);
      notes[data.substr(0, nul)] = compressed ? inflate_all(text) : text;
    } else if (type == "IEND") {
      break;
    }
  }
  return notes;
}

}  // namespace

PilPng read_png_with_pil(const std::filesystem::path& png, const std::filesystem::path& reference) {
  const std::vector<unsigned char> bytes = read_file_bytes(png);
  const std::vector<unsigned char> reference_bytes = read_file_bytes(reference);
  PilPng result;
  result.text = read_notes(bytes, png);
  read_notes(reference_bytes, reference);
  const cv::Mat a = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  const cv::Mat b = cv::imdecode(reference_bytes, cv::IMREAD_UNCHANGED);
  if (a.empty() || b.empty()) throw std::runtime_error("cannot decode " + path_to_utf8(png));
  result.same_pixels =
      a.type() == b.type() && a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
  return result;
}

}  // namespace vantrel::test
