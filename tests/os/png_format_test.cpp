// The PNG layout helpers against real files shipped by Debian packages, with OpenCV (libpng)
// as the independent reader.

#include "formats/png_format.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "os/fs_util.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Icons and screenshots of several colour types (chromium, libreoffice, nodejs).
const fs::path REAL_PNGS[] = {
    "/usr/share/icons/hicolor/256x256/apps/chromium.png",
    "/usr/share/icons/hicolor/256x256/apps/libreoffice-calc.png",
    "/usr/share/doc/nodejs/contributing/doc_img/scatter-plot.png",
    "/usr/share/doc/nodejs/contributing/doc_img/compare-boxplot.png",
};

TEST(PngFormat, PeekHeaderAgreesWithTheDecoder) {
  for (const fs::path& path : REAL_PNGS) {
    const std::vector<unsigned char> bytes = read_file_bytes(path);
    ASSERT_TRUE(png::starts_with_signature(bytes)) << path;
    const auto header = png::peek_header(bytes);
    ASSERT_TRUE(header) << path;
    const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(decoded.empty()) << path;
    EXPECT_EQ(header->width, static_cast<std::uint32_t>(decoded.cols)) << path;
    EXPECT_EQ(header->height, static_cast<std::uint32_t>(decoded.rows)) << path;
    EXPECT_EQ(header->bit_depth, decoded.depth() == CV_16U ? 16u : 8u) << path;
    // Colour type bit 4 is alpha, which OpenCV keeps as a fourth channel.
    EXPECT_EQ((header->colour_type & 4) != 0, decoded.channels() == 4) << path;

    // Cut before the end of IHDR, or anything but a PNG: nothing.
    EXPECT_FALSE(png::peek_header(std::span(bytes).first(28))) << path;
    std::vector<unsigned char> jpeg;
    ASSERT_TRUE(
        cv::imencode(".jpg", decoded.channels() == 4 ? decoded.colRange(0, 8) : decoded, jpeg));
    EXPECT_FALSE(png::starts_with_signature(jpeg));
    EXPECT_FALSE(png::peek_header(jpeg));
  }
}

// Every chunk of a real file written again through put_chunk gives the same bytes: the
// length, type, data and CRC are exactly what libpng wrote.
TEST(PngFormat, RewritingEveryChunkOfARealFileGivesItsBytes) {
  for (const fs::path& path : REAL_PNGS) {
    const std::vector<unsigned char> bytes = read_file_bytes(path);
    std::vector<unsigned char> rebuilt(png::SIGNATURE.begin(), png::SIGNATURE.end());
    std::size_t at = png::SIGNATURE.size();
    while (at + 12 <= bytes.size()) {
      const std::uint32_t length = read_be32(&bytes[at]);
      ASSERT_LE(length, bytes.size() - at - 12) << path;
      const std::string_view type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
      png::put_chunk(rebuilt, type, std::span(bytes).subspan(at + 8, length));
      at += 12 + std::size_t{length};
    }
    EXPECT_EQ(at, bytes.size()) << path;
    EXPECT_TRUE(rebuilt == bytes) << path;
  }
}

}  // namespace
}  // namespace vantrel
