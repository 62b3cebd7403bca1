#include "page_capture/png_stitch.h"

#define ZLIB_CONST
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <zlib.h>

#include "formats/png_format.h"

namespace vantrel {

namespace {

constexpr std::size_t OUTPUT_CHUNK = 1 << 20;
// LEN and NLEN of a stored block without data.
constexpr unsigned char EMPTY_STORED[] = {0x00, 0x00, 0xff, 0xff};

[[noreturn]] void malformed(const std::string& why) {
  throw std::runtime_error("스크린샷 조각을 이어 붙일 수 없습니다: " + why);
}

void put_chunk(std::vector<unsigned char>& out, std::string_view type, const unsigned char* data,
               std::size_t size) {
  png::put_chunk(out, type, std::span(data, size));
}

struct Chunk {
  std::string type;
  const unsigned char* data;
  std::uint32_t size;
};

std::vector<Chunk> parse_chunks(const std::vector<unsigned char>& png) {
  if (!png::starts_with_signature(png)) malformed("PNG 서명이 없습니다");
  std::vector<Chunk> chunks;
  std::size_t at = png::SIGNATURE.size();
  while (at + 12 <= png.size()) {
    const std::uint32_t size = read_be32(&png[at]);
    if (size > png.size() - at - 12) malformed("PNG 청크가 잘렸습니다");
    chunks.push_back(
        {std::string(reinterpret_cast<const char*>(&png[at + 4]), 4), &png[at + 8], size});
    at += 12 + std::size_t{size};
    if (chunks.back().type == "IEND") break;
  }
  if (chunks.empty() || chunks.front().type != "IHDR" || chunks.front().size != 13)
    malformed("IHDR 청크가 없습니다");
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
      malformed("알 수 없는 행 필터입니다");
  }
}

// Appends deflate bits, least significant bit first as the format wants them.
class BitSink {
 public:
  explicit BitSink(std::vector<unsigned char>& out) : out_(out) {}

  unsigned offset() const { return used_; }

  void put_bits(unsigned value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      if (used_ == 0) out_.push_back(0);
      if ((value >> i) & 1u) out_.back() = static_cast<unsigned char>(out_.back() | (1u << used_));
      used_ = (used_ + 1) & 7u;
    }
  }

  // A non-final empty stored block: valid anywhere, and it ends on a byte boundary.
  void align() {
    if (used_ == 0) return;
    put_bits(0, 3);
    pad();
    put_bytes(EMPTY_STORED, sizeof EMPTY_STORED);
  }

  // Fills the last byte with zero bits, as a stored block header is followed.
  void pad() { used_ = 0; }

  // Whole bytes, from a byte boundary.
  void put_bytes(const unsigned char* bytes, std::size_t size) {
    out_.insert(out_.end(), bytes, bytes + size);
  }

  // Copies bits [from, to) of `src`, which hold no stored block.
  void put_range(const unsigned char* src, std::uint64_t from, std::uint64_t to) {
    while (from < to && (from & 7u) != 0) {
      put_bits((src[from >> 3] >> (from & 7u)) & 1u, 1);
      ++from;
    }
    const std::uint64_t whole = (to - from) >> 3;
    const unsigned char* bytes = src + (from >> 3);
    if (used_ == 0) {
      out_.insert(out_.end(), bytes, bytes + whole);
    } else {
      for (std::uint64_t i = 0; i < whole; ++i) {
        out_.back() = static_cast<unsigned char>(out_.back() | (bytes[i] << used_));
        out_.push_back(static_cast<unsigned char>(bytes[i] >> (8 - used_)));
      }
    }
    from += whole << 3;
    for (; from < to; ++from) put_bits((src[from >> 3] >> (from & 7u)) & 1u, 1);
  }

 private:
  std::vector<unsigned char>& out_;
  unsigned used_ = 0;  // bits used in the last byte, 0 when it is full
};

}  // namespace

// The joined zlib stream as it grows: its bits and the checksum of the rows it holds so far.
struct PngStitcher::JoinedStream {
  std::vector<unsigned char> bits;
  BitSink sink{bits};
  uLong adler = 1;
};

namespace {

// Deflates `data` at level 1 with run-length matching (screenshots are mostly flat colour,
// which this packs almost as well as the default at a fraction of the time). The result is a
// raw stream of non-final blocks that ends on a byte boundary.
std::vector<unsigned char> deflate_blocks(const unsigned char* data, std::size_t size) {
  z_stream out{};
  if (deflateInit2(&out, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) {
    malformed("압축을 준비할 수 없습니다");
  }
  std::vector<unsigned char> result;
  out.next_in = data;
  int status = Z_OK;
  std::size_t left = size;
  do {
    const std::size_t step = std::min<std::size_t>(left, 1u << 30);
    out.avail_in = static_cast<uInt>(step);
    left -= step;
    const int flush = left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    do {
      const auto used = result.size();
      result.resize(used + OUTPUT_CHUNK);
      out.next_out = result.data() + used;
      out.avail_out = static_cast<uInt>(OUTPUT_CHUNK);
      status = deflate(&out, flush);
      result.resize(used + OUTPUT_CHUNK - out.avail_out);
    } while (status == Z_OK && out.avail_out == 0);
  } while (left > 0 && status == Z_OK);
  deflateEnd(&out);
  if (status != Z_OK && status != Z_BUF_ERROR) malformed("다시 압축할 수 없습니다");
  return result;
}

// What one pass over a strip's deflate stream found.
struct StreamMap {
  std::uint64_t cut_bit = 0;      // where the copied tail begins (a block boundary)
  std::uint64_t cut_out = 0;      // bytes of output before cut_bit
  std::uint64_t last_header = 0;  // bit of the final block's header
  std::uint64_t end_bit = 0;      // just after the final block
  std::uint64_t total_out = 0;
  uLong tail_adler = 1;  // adler-32 of the output from cut_out on
  // Headers of the stored blocks in the tail. Their bytes start on a byte boundary, which
  // moves when the tail is copied to another bit offset, so they are copied one by one.
  std::vector<std::uint64_t> stored_headers;
  std::vector<unsigned char> head;  // output before cut_out (kept only while wanted)
};

bool is_stored_block(const unsigned char* stream, std::uint64_t header_bit) {
  const auto bit = [&](std::uint64_t at) { return (stream[at >> 3] >> (at & 7u)) & 1u; };
  return bit(header_bit + 1) == 0 && bit(header_bit + 2) == 0;
}

// Inflates the raw deflate stream `stream` block by block, keeping the output before the
// first block boundary at or after `keep` bytes (all of it when there is none) and noting
// where the blocks after it lie.
StreamMap map_stream(const unsigned char* stream, std::size_t size, std::uint64_t keep) {
  StreamMap map;
  z_stream in{};
  if (inflateInit2(&in, -15) != Z_OK) malformed("압축 해제를 준비할 수 없습니다");
  in.next_in = stream;
  in.avail_in = static_cast<uInt>(size);
  std::vector<unsigned char> buffer(1u << 16);
  bool cut = keep == 0;
  std::uint64_t boundary = 0;  // bit where the block being decoded began
  int status = Z_OK;
  for (;;) {
    in.next_out = buffer.data();
    in.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&in, Z_BLOCK);
    const std::size_t produced = buffer.size() - in.avail_out;
    if (!cut) {
      map.head.insert(map.head.end(), buffer.data(), buffer.data() + produced);
    } else if (produced > 0) {
      map.tail_adler = adler32(map.tail_adler, buffer.data(), static_cast<uInt>(produced));
    }
    map.total_out += produced;
    if (status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END) break;
    const bool at_boundary = (in.data_type & 128) != 0;
    if (at_boundary) {
      const std::uint64_t bit =
          static_cast<std::uint64_t>(in.next_in - stream) * 8 - (in.data_type & 7);
      if ((in.data_type & 64) != 0) {  // the final block has just ended
        map.last_header = boundary;
        map.end_bit = bit;
        if (cut && is_stored_block(stream, boundary)) map.stored_headers.push_back(boundary);
        break;
      }
      if (cut && is_stored_block(stream, boundary)) map.stored_headers.push_back(boundary);
      boundary = bit;
      if (!cut && map.total_out >= keep) {
        cut = true;
        map.cut_bit = bit;
        map.cut_out = map.total_out;
      }
    }
    if (status == Z_STREAM_END) break;
    if (produced == 0 && in.avail_in == 0) {
      status = Z_DATA_ERROR;
      break;
    }
  }
  inflateEnd(&in);
  if (map.end_bit == 0) malformed("압축된 데이터가 손상되었습니다");
  if (!cut) {  // no boundary late enough: the whole stream is the head
    map.cut_bit = map.end_bit;
    map.cut_out = map.total_out;
  }
  return map;
}

}  // namespace

PngStitcher::PngStitcher() : stream_(std::make_unique<JoinedStream>()) {
  // zlib header: deflate, 32 KB window, fastest, no dictionary.
  stream_->bits = {0x78, 0x01};
}

PngStitcher::~PngStitcher() = default;

namespace {

// What a strip's IHDR says, checked against what the joiner supports.
struct StripFormat {
  std::uint32_t width = 0;
  std::uint32_t rows = 0;
  unsigned bytes_per_pixel = 0;
};

StripFormat read_format(const unsigned char* ihdr) {
  StripFormat format;
  format.width = read_be32(ihdr);
  format.rows = read_be32(ihdr + 4);
  const unsigned depth = ihdr[8], colour = ihdr[9], interlace = ihdr[12];
  if (depth != 8 || interlace != 0 || format.rows == 0 || format.width == 0) {
    malformed("지원하지 않는 PNG 형식");
  }
  switch (colour) {
    case 0:
      format.bytes_per_pixel = 1;
      break;
    case 2:
      format.bytes_per_pixel = 3;
      break;
    case 4:
      format.bytes_per_pixel = 2;
      break;
    case 6:
      format.bytes_per_pixel = 4;
      break;
    default:
      malformed("지원하지 않는 색 형식");
  }
  return format;
}

// The zlib stream of all IDAT chunks, its header checked.
std::vector<unsigned char> joined_idat(const std::vector<Chunk>& chunks) {
  std::vector<unsigned char> zlib;
  for (const auto& c : chunks) {
    if (c.type == "IDAT") zlib.insert(zlib.end(), c.data, c.data + c.size);
  }
  if (zlib.size() < 6 || (zlib[0] & 0x0f) != 8 || (zlib[0] >> 4) > 7 ||
      ((zlib[0] << 8) | zlib[1]) % 31 != 0 || (zlib[1] & 0x20) != 0) {
    malformed("zlib 머리가 잘못되었습니다");
  }
  return zlib;
}

// Copies the blocks of `stream` from `map.cut_bit` to its end into `sink`, the final one no
// longer final. Stored blocks are copied one by one, since their bytes must start on a byte
// boundary of the output.
void copy_tail(BitSink& sink, unsigned char* stream, std::size_t stream_size,
               const StreamMap& map) {
  stream[map.last_header >> 3] &= static_cast<unsigned char>(~(1u << (map.last_header & 7u)));
  std::uint64_t at = map.cut_bit;
  for (const std::uint64_t header : map.stored_headers) {
    sink.put_range(stream, at, header);
    sink.put_bits((stream[header >> 3] >> (header & 7u)) & 1u, 1);
    sink.put_bits(0, 2);
    sink.pad();
    const std::uint64_t length_byte = (header + 3 + 7) >> 3;
    if (length_byte + 4 > stream_size) malformed("압축된 데이터가 손상되었습니다");
    const std::size_t length = stream[length_byte] | (std::size_t{stream[length_byte + 1]} << 8);
    if (length_byte + 4 + length > stream_size) malformed("압축된 데이터가 손상되었습니다");
    sink.put_bytes(stream + length_byte, 4 + length);
    at = (length_byte + 4 + length) * 8;
  }
  sink.put_range(stream, at, map.end_bit);
}

}  // namespace

void PngStitcher::add(const std::vector<unsigned char>& png) {
  if (stream_ == nullptr) throw std::logic_error("PngStitcher: 이미 끝난 이어 붙이기입니다");
  const auto chunks = parse_chunks(png);
  const unsigned char* ihdr = chunks.front().data;
  const StripFormat strip = read_format(ihdr);
  if (ihdr_.empty()) {
    ihdr_.assign(ihdr, ihdr + 13);
    width_ = strip.width;
    bytes_per_pixel_ = strip.bytes_per_pixel;
    for (const auto& c : chunks) {
      // Colour space and the like, which apply to the whole image; PLTE does not occur
      // with these colour types.
      if (c.type != "IHDR" && c.type != "IDAT" && c.type != "IEND") {
        put_chunk(header_chunks_, c.type, c.data, c.size);
      }
    }
  } else if (strip.width != width_ || std::memcmp(ihdr_.data() + 8, ihdr + 8, 5) != 0) {
    malformed("조각의 너비나 형식이 다릅니다");
  }

  const std::size_t row_bytes = std::size_t{strip.width} * strip.bytes_per_pixel;
  const std::uint64_t raw_size = std::uint64_t{row_bytes + 1} * strip.rows;
  if (raw_size > 0x7fffffffu) malformed("조각이 너무 큽니다");
  std::vector<unsigned char> zlib = joined_idat(chunks);
  unsigned char* stream = zlib.data() + 2;
  const std::size_t stream_size = zlib.size() - 2;

  // The compressed blocks are copied as they are, except those that can still reach the
  // first row (32 KB back at most), which is rewritten when a strip lies above it: they are
  // inflated, patched and deflated again.
  const bool first = height_ == 0;
  const std::uint64_t keep = first ? 0 : row_bytes + 1 + 32768;
  StreamMap map = map_stream(stream, stream_size, keep);
  if (map.total_out != raw_size) malformed("압축된 데이터가 손상되었습니다");

  JoinedStream& out = *stream_;
  uLong adler = 1;
  if (!map.head.empty()) {
    if (!first) detach_first_row(map.head.data(), row_bytes, strip.bytes_per_pixel);
    adler = adler32(adler, map.head.data(), static_cast<uInt>(map.head.size()));
    const auto blocks = deflate_blocks(map.head.data(), map.head.size());
    out.sink.align();
    out.sink.put_range(blocks.data(), 0, std::uint64_t{blocks.size()} * 8);
  }
  if (map.cut_bit < map.end_bit) {
    adler = map.head.empty() ? map.tail_adler
                             : adler32_combine(adler, map.tail_adler,
                                               static_cast<z_off_t>(map.total_out - map.cut_out));
    copy_tail(out.sink, stream, stream_size, map);
  }
  out.adler = first ? adler : adler32_combine(out.adler, adler, static_cast<z_off_t>(raw_size));
  height_ += strip.rows;
}

std::vector<unsigned char> PngStitcher::finish() {
  if (stream_ == nullptr || height_ == 0)
    throw std::logic_error("PngStitcher: 이어 붙인 조각이 없습니다");
  JoinedStream& out = *stream_;
  // A final empty stored block, then the checksum of all rows.
  out.sink.put_bits(1, 1);
  out.sink.put_bits(0, 2);
  out.sink.pad();
  out.sink.put_bytes(EMPTY_STORED, sizeof EMPTY_STORED);
  const std::uint32_t adler = static_cast<std::uint32_t>(out.adler);
  put_be32(out.bits, adler);
  compressed_ = std::move(out.bits);
  stream_.reset();

  std::vector<unsigned char> png(png::SIGNATURE.begin(), png::SIGNATURE.end());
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
