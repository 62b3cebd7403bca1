// Joining PNG strips without decoding them: the result must decode to exactly the image the
// strips were cut from, whatever filter each strip's first row was written with.

#define ZLIB_CONST
#include "page_capture/png_stitch.h"

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

namespace vantrel {
namespace {

void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(v >> shift));
}

void put_chunk(std::vector<unsigned char>& out, const char* type,
               const std::vector<unsigned char>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::vector<unsigned char> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put_u32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// Deflates in one go, or at level 1 with a sync flush (an empty stored block at whatever
// bit it falls on) every `flush_every` bytes, as streaming encoders do.
std::vector<unsigned char> zlib_compress(const std::vector<unsigned char>& raw,
                                         std::size_t flush_every) {
  std::vector<unsigned char> out(compressBound(static_cast<uLong>(raw.size())) + raw.size() / 8 +
                                 64);
  if (flush_every == 0) {
    uLongf size = static_cast<uLongf>(out.size());
    compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    out.resize(size);
    return out;
  }
  z_stream z{};
  deflateInit(&z, 1);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (std::size_t at = 0; at < raw.size(); at += flush_every) {
    const std::size_t n = std::min(flush_every, raw.size() - at);
    z.next_in = raw.data() + at;
    z.avail_in = static_cast<uInt>(n);
    deflate(&z, at + n == raw.size() ? Z_FINISH : Z_SYNC_FLUSH);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An RGB PNG (from a BGR image) whose rows use the given filter types in turn.
std::vector<unsigned char> encode_with_filters(const cv::Mat& bgr, const std::vector<int>& filters,
                                               std::size_t flush_every = 0) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  const int bpp = 3;
  const std::size_t row_bytes = static_cast<std::size_t>(rgb.cols) * bpp;
  std::vector<unsigned char> raw;
  std::vector<unsigned char> zero(row_bytes, 0);
  for (int y = 0; y < rgb.rows; ++y) {
    const unsigned char* cur = rgb.ptr<unsigned char>(y);
    const unsigned char* up = y > 0 ? rgb.ptr<unsigned char>(y - 1) : zero.data();
    const int filter = filters[static_cast<std::size_t>(y) % filters.size()];
    raw.push_back(static_cast<unsigned char>(filter));
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const int a = i >= bpp ? cur[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
      int predicted = 0;
      switch (filter) {
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4:
          predicted = paeth(a, b, c);
          break;
        default:
          break;
      }
      raw.push_back(static_cast<unsigned char>(cur[i] - predicted));
    }
  }
  const std::vector<unsigned char> compressed = zlib_compress(raw, flush_every);

  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<unsigned char> ihdr;
  put_u32(ihdr, static_cast<std::uint32_t>(rgb.cols));
  put_u32(ihdr, static_cast<std::uint32_t>(rgb.rows));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "sRGB", {0});
  // Two IDAT chunks, to join a stream split across chunks.
  const auto half = compressed.begin() + static_cast<std::ptrdiff_t>(compressed.size() / 2);
  put_chunk(png, "IDAT", std::vector<unsigned char>(compressed.begin(), half));
  put_chunk(png, "IDAT", std::vector<unsigned char>(half, compressed.end()));
  put_chunk(png, "IEND", {});
  return png;
}

cv::Mat noisy_image(int rows, int cols) {
  cv::Mat image(rows, cols, CV_8UC3);
  cv::randu(image, 0, 256);
  return image;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  return cv::countNonZero(diff.reshape(1)) == 0;
}

TEST(PngStitch, JoinedStripsDecodeToTheWholeImageForEveryFirstRowFilter) {
  const cv::Mat whole = noisy_image(23, 17);
  for (int filter = 0; filter <= 4; ++filter) {
    SCOPED_TRACE(filter);
    PngStitcher stitcher;
    int top = 0;
    for (const int rows : {5, 1, 9, 8}) {  // 23 rows in uneven strips, one of a single row
      std::vector<int> filters = {filter, 4, 3, 2, 1, 0};
      stitcher.add(encode_with_filters(whole.rowRange(top, top + rows), filters));
      top += rows;
    }
    EXPECT_EQ(stitcher.height(), 23u);
    const auto png = stitcher.finish();
    EXPECT_TRUE(same_pixels(cv::imdecode(png, cv::IMREAD_UNCHANGED), whole));
  }
}

// Strips big enough that their streams hold many blocks: the blocks out of reach of the first
// row are copied as they are, at another bit offset, stored blocks among them (the noise
// band and the flushes make those).
TEST(PngStitch, JoinsStripsWhoseStreamsSpanManyBlocks) {
  cv::Mat whole(420, 300, CV_8UC3);
  for (int band = 0; band < 7; ++band) {
    whole.rowRange(band * 60, band * 60 + 60).setTo(cv::Scalar(band * 37, 200 - band * 20, 90));
  }
  cv::randu(whole.rowRange(150, 190), 0, 256);
  struct Case {
    std::size_t flush_every;
    int first_filter;
  };
  for (const Case c : {Case{0, 2}, Case{5000, 2}, Case{7777, 3}, Case{3001, 4}}) {
    SCOPED_TRACE(c.flush_every);
    PngStitcher stitcher;
    int top = 0;
    for (const int rows : {170, 61, 189}) {
      stitcher.add(encode_with_filters(whole.rowRange(top, top + rows), {c.first_filter, 2, 1},
                                       c.flush_every));
      top += rows;
    }
    EXPECT_TRUE(same_pixels(cv::imdecode(stitcher.finish(), cv::IMREAD_UNCHANGED), whole));
  }
}

TEST(PngStitch, JoinsWhatOpenCvWritesWithAlpha) {
  cv::Mat whole(40, 31, CV_8UC4);
  cv::randu(whole, 0, 256);
  PngStitcher stitcher;
  for (int top = 0; top < 40; top += 16) {
    std::vector<unsigned char> png;
    cv::imencode(".png", whole.rowRange(top, std::min(40, top + 16)), png);
    stitcher.add(png);
  }
  EXPECT_TRUE(same_pixels(cv::imdecode(stitcher.finish(), cv::IMREAD_UNCHANGED), whole));
}

TEST(PngStitch, RefusesStripsThatDoNotFit) {
  // The failure's text, for the operator's log.
  const auto refusal = [](PngStitcher& stitcher, const std::vector<unsigned char>& png) {
    try {
      stitcher.add(png);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("(no failure)");
  };
  const std::string prefix = "스크린샷 조각을 이어 붙일 수 없습니다: ";
  std::vector<unsigned char> narrow, wide, grey;
  cv::imencode(".png", noisy_image(4, 10), narrow);
  cv::imencode(".png", noisy_image(4, 11), wide);
  cv::imencode(".png", cv::Mat(4, 10, CV_8UC1, cv::Scalar(7)), grey);
  {
    PngStitcher stitcher;
    stitcher.add(narrow);
    EXPECT_EQ(refusal(stitcher, wide), prefix + "조각의 너비나 형식이 다릅니다");
    EXPECT_EQ(refusal(stitcher, grey), prefix + "조각의 너비나 형식이 다릅니다");
  }
  std::vector<unsigned char> truncated(
      narrow.begin(), narrow.begin() + static_cast<std::ptrdiff_t>(narrow.size() / 2));
  {
    PngStitcher stitcher;
    EXPECT_EQ(refusal(stitcher, truncated).rfind(prefix, 0), 0u) << refusal(stitcher, truncated);
  }
  {
    PngStitcher stitcher;
    EXPECT_EQ(refusal(stitcher, {'n', 'o', 't'}), prefix + "PNG 서명이 없습니다");
  }
  PngStitcher empty;
  EXPECT_THROW(empty.finish(), std::logic_error);
}

}  // namespace
}  // namespace vantrel
