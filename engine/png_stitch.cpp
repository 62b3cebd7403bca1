#include "engine/png_stitch.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace vantrel {

namespace {

constexpr std::array<unsigned char, 8> SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t OUTPUT_CHUNK = 1 << 20;

[[noreturn]] void malformed(const std::string& why) {
  throw std::runtime_error("스크린샷 조각을 이어 붙일 수 없습니다: " + why);
}

std::uint32_t read_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
  out.push_back(static_cast<unsigned char>(v >> 24));
  out.push_back(static_cast<unsigned char>(v >> 16));
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}

void put_chunk(std::vector<unsigned char>& out, const char* type, const unsigned char* data,
               std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const auto start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size > 0) out.insert(out.end(), data, data + size);
  const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(size + 4));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

struct Chunk {
  std::string type;
  const unsigned char* data;
  std::uint32_t size;
};

std::vector<Chunk> parse_chunks(const std::vector<unsigned char>& png) {
  if (png.size() < SIGNATURE.size() ||
      std::memcmp(png.data(), SIGNATURE.data(), SIGNATURE.size()) != 0) {
    malformed("PNG 서명이 없습니다");
  }
  std::vector<Chunk> chunks;
  std::size_t at = SIGNATURE.size();
  while (at + 12 <= png.size()) {
    const std::uint32_t size = read_u32(&png[at]);
    if (size > png.size() - at - 12) malformed("잘린 청크");
    chunks.push_back(
        {std::string(reinterpret_cast<const char*>(&png[at + 4]), 4), &png[at + 8], size});
    at += 12 + std::size_t{size};
    if (chunks.back().type == "IEND") break;
  }
  if (chunks.empty() || chunks.front().type != "IHDR" || chunks.front().size != 13)
    malformed("IHDR 없음");
  return chunks;
}

// The first row of a strip was filtered against a row of zeros; in the joined image a real
// row lies above it. Rewrite it so that it does not look up: Up and Paeth against zeros are
// None and Sub with the same bytes; Average needs its bytes restored.
void detach_first_row(unsigned char* row, std::size_t row_bytes, unsigned bpp) {
  unsigned char* pixels = row + 1;
  switch (row[0]) {
    case 0:
    case 1:
      return;
    case 2:
      row[0] = 0;
      return;
    case 3:
      for (std::size_t i = 0; i < row_bytes; ++i) {
        const unsigned left = i >= bpp ? pixels[i - bpp] : 0;
        pixels[i] = static_cast<unsigned char>(pixels[i] + left / 2);
      }
      row[0] = 0;
      return;
    case 4:
      row[0] = 1;
      return;
    default:
      malformed("알 수 없는 필터");
  }
}

}  // namespace

struct PngStitcher::Deflater {
  z_stream stream{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

PngStitcher::PngStitcher() : deflater_(std::make_unique<Deflater>()) {
  // Level 1 with run-length matching: screenshots are mostly flat colour, which this packs
  // almost as well as the default at a fraction of the time.
  if (deflateInit2(&deflater_->stream, 1, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) {
    throw std::runtime_error("PNG 압축기를 준비할 수 없습니다");
  }
  deflater_->ready = true;
}

PngStitcher::~PngStitcher() = default;

void PngStitcher::add(const std::vector<unsigned char>& png) {
  if (deflater_ == nullptr) throw std::logic_error("PngStitcher is spent");
  const auto chunks = parse_chunks(png);
  const unsigned char* ihdr = chunks.front().data;
  const std::uint32_t width = read_u32(ihdr);
  const std::uint32_t rows = read_u32(ihdr + 4);
  const unsigned depth = ihdr[8], colour = ihdr[9], interlace = ihdr[12];
  if (depth != 8 || interlace != 0 || rows == 0 || width == 0) malformed("지원하지 않는 PNG 형식");
  unsigned bpp = 0;
  switch (colour) {
    case 0:
      bpp = 1;
      break;
    case 2:
      bpp = 3;
      break;
    case 4:
      bpp = 2;
      break;
    case 6:
      bpp = 4;
      break;
    default:
      malformed("지원하지 않는 색 형식");
  }
  if (ihdr_.empty()) {
    ihdr_.assign(ihdr, ihdr + 13);
    width_ = width;
    bytes_per_pixel_ = bpp;
    for (const auto& c : chunks) {
      // Colour space and the like, which apply to the whole image; PLTE does not occur
      // with these colour types.
      if (c.type != "IHDR" && c.type != "IDAT" && c.type != "IEND") {
        put_chunk(header_chunks_, c.type.c_str(), c.data, c.size);
      }
    }
  } else if (width != width_ || std::memcmp(ihdr_.data() + 8, ihdr + 8, 5) != 0) {
    malformed("조각의 너비나 형식이 다릅니다");
  }

  const std::size_t row_bytes = std::size_t{width} * bpp;
  const std::size_t raw_size = (row_bytes + 1) * rows;
  if (raw_size > 0x7fffffffu) malformed("조각이 너무 큽니다");
  std::vector<unsigned char> raw(raw_size);
  z_stream in{};
  if (inflateInit(&in) != Z_OK) malformed("inflate");
  in.next_out = raw.data();
  in.avail_out = static_cast<uInt>(raw.size());
  int status = Z_OK;
  for (const auto& c : chunks) {
    if (c.type != "IDAT") continue;
    in.next_in = c.data;
    in.avail_in = c.size;
    status = inflate(&in, Z_NO_FLUSH);
    if (status == Z_STREAM_END) break;
    if (status != Z_OK && status != Z_BUF_ERROR) break;
  }
  const bool complete = status == Z_STREAM_END && in.avail_out == 0;
  inflateEnd(&in);
  if (!complete) malformed("압축된 데이터가 손상되었습니다");
  if (height_ > 0) detach_first_row(raw.data(), row_bytes, bpp);
  height_ += rows;

  z_stream& out = deflater_->stream;
  out.next_in = raw.data();
  out.avail_in = static_cast<uInt>(raw.size());
  while (out.avail_in > 0) {
    const auto used = compressed_.size();
    compressed_.resize(used + OUTPUT_CHUNK);
    out.next_out = compressed_.data() + used;
    out.avail_out = static_cast<uInt>(OUTPUT_CHUNK);
    deflate(&out, Z_NO_FLUSH);
    compressed_.resize(used + OUTPUT_CHUNK - out.avail_out);
  }
}

std::vector<unsigned char> PngStitcher::finish() {
  if (deflater_ == nullptr || height_ == 0)
    throw std::logic_error("PngStitcher: nothing to finish");
  z_stream& out = deflater_->stream;
  out.next_in = nullptr;
  out.avail_in = 0;
  for (;;) {
    const auto used = compressed_.size();
    compressed_.resize(used + OUTPUT_CHUNK);
    out.next_out = compressed_.data() + used;
    out.avail_out = static_cast<uInt>(OUTPUT_CHUNK);
    const int status = deflate(&out, Z_FINISH);
    compressed_.resize(used + OUTPUT_CHUNK - out.avail_out);
    if (status == Z_STREAM_END) break;
    if (status != Z_OK && status != Z_BUF_ERROR) throw std::runtime_error("PNG 압축 실패");
  }
  deflater_.reset();

  std::vector<unsigned char> png(SIGNATURE.begin(), SIGNATURE.end());
  png.reserve(compressed_.size() + header_chunks_.size() + 1024);
  std::vector<unsigned char> ihdr = ihdr_;
  ihdr[4] = static_cast<unsigned char>(height_ >> 24);
  ihdr[5] = static_cast<unsigned char>(height_ >> 16);
  ihdr[6] = static_cast<unsigned char>(height_ >> 8);
  ihdr[7] = static_cast<unsigned char>(height_);
  put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
  png.insert(png.end(), header_chunks_.begin(), header_chunks_.end());
  for (std::size_t at = 0; at < compressed_.size(); at += OUTPUT_CHUNK) {
    put_chunk(png, "IDAT", compressed_.data() + at,
              std::min(OUTPUT_CHUNK, compressed_.size() - at));
  }
  put_chunk(png, "IEND", nullptr, 0);
  compressed_.clear();
  compressed_.shrink_to_fit();
  return png;
}

}  // namespace vantrel
