#include "engine/matching/target_images.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/matching/template_matcher.h"
#include "engine/settings.h"
#include "formats/utf8_text.h"
#include "os/fs_util.h"
#include "os/platform.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using vantrel::TargetImage;
using vantrel::test::TempDir;

namespace {

std::vector<unsigned char> encode(const std::string& ext, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(ext, image, bytes));
  return bytes;
}

void write_bytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
  ASSERT_NO_THROW(vantrel::write_file_atomically(path, bytes.data(), bytes.size()));
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A small picture whose pixels all differ, so that a lost channel or a flip shows.
cv::Mat pattern(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 7), static_cast<uchar>(y * 11),
                                            static_cast<uchar>(x + y));
    }
  }
  return image;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The names of the folder's entries in the order in which the file system lists them.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(vantrel::path_to_utf8(entry.path().filename()));
  }
  return names;
}

struct Recorded {
  std::vector<std::string> lines;
  vantrel::LogFn log() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

std::vector<std::string> names_of(const std::vector<TargetImage>& targets) {
  std::vector<std::string> names;
  for (const auto& target : targets) names.push_back(target.name);
  return names;
}

// JPEG bytes carrying an EXIF block whose only tag is the orientation.
std::vector<unsigned char> jpeg_with_orientation(const cv::Mat& image, unsigned char orientation) {
  const std::vector<unsigned char> jpeg = encode(".jpg", image);
  // APP1: "Exif\0\0", a little-endian TIFF header, one IFD with one SHORT entry 0x0112.
  std::vector<unsigned char> app1 = {0xFF, 0xE1,        0x00, 0x00, 'E',  'x',  'i',  'f',  0,
                                     0,    'I',         'I',  0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,
                                     0x01, 0x00,        0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00,
                                     0x00, orientation, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const std::size_t length = app1.size() - 2;
  app1[2] = static_cast<unsigned char>(length >> 8);
  app1[3] = static_cast<unsigned char>(length & 0xFF);
  std::vector<unsigned char> out = jpeg;
  out.insert(out.begin() + 2, app1.begin(), app1.end());  // right after SOI
  return out;
}

void put_big_endian(std::vector<unsigned char>& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

std::uint32_t crc32(const unsigned char* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG whose header claims width x height, followed by a little pixel data that does not
// fill it: what a decompression bomb looks like to the loader before it decodes.
std::vector<unsigned char> png_claiming(std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&png](const std::string& type, const std::vector<unsigned char>& data) {
    put_big_endian(png, static_cast<std::uint32_t>(data.size()), 4);
    const std::size_t start = png.size();
    png.insert(png.end(), type.begin(), type.end());
    png.insert(png.end(), data.begin(), data.end());
    put_big_endian(png, crc32(&png[start], png.size() - start), 4);
  };
  std::vector<unsigned char> header;
  put_big_endian(header, width, 4);
  put_big_endian(header, height, 4);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
  chunk("IHDR", header);
  chunk("IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  chunk("IEND", {});
  return png;
}

// A real JPEG whose frame header is rewritten to claim width x height.
std::vector<unsigned char> jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  std::vector<unsigned char> jpeg = jpeg_with_orientation(pattern(16, 16), 1);
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<unsigned char>(height >> 8);
      jpeg[i + 6] = static_cast<unsigned char>(height & 0xFF);
      jpeg[i + 7] = static_cast<unsigned char>(width >> 8);
      jpeg[i + 8] = static_cast<unsigned char>(width & 0xFF);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// A BMP file header claiming width x height: a kind whose size is left to the decoder.
std::vector<unsigned char> bmp_claiming(std::int32_t width, std::int32_t height) {
  std::vector<unsigned char> bmp(54 + 64, 0);
  auto put = [&bmp](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put(2, static_cast<std::uint32_t>(bmp.size()));
  put(10, 54);
  put(14, 40);
  put(18, static_cast<std::uint32_t>(width));
  put(22, static_cast<std::uint32_t>(height));
  bmp[26] = 1;   // planes
  bmp[28] = 24;  // bits per pixel
  return bmp;
}

// The peak resident memory of this process so far, in MB (VmHWM).
long peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      return value / 1024;
    }
  }
  return 0;
}

}  // namespace

TEST(TargetImages, MissingFolderGivesTwoLinesAndAnEmptyList) {
  TempDir tmp;
  Recorded recorded;
  const fs::path folder = tmp / "targets";
  EXPECT_TRUE(vantrel::load_targets(folder, recorded.log()).empty());
  EXPECT_EQ(recorded.lines,
            (std::vector<std::string>{"❌ targets 폴더가 없습니다.",
                                      "위치 확인: " + vantrel::path_to_utf8(folder)}));
}

TEST(TargetImages, ALinkToNowhereIsNoFolderEither) {
  if (!vantrel::test::CAN_MAKE_LINKS) GTEST_SKIP() << "this system makes no links for us";
  TempDir tmp;
  Recorded recorded;
  const fs::path folder = tmp / "targets";
  fs::create_directory_symlink(tmp / "gone", folder);
  EXPECT_TRUE(vantrel::load_targets(folder, recorded.log()).empty());
  EXPECT_EQ(recorded.lines,
            (std::vector<std::string>{"❌ targets 폴더가 없습니다.",
                                      "위치 확인: " + vantrel::path_to_utf8(folder)}));
}

TEST(TargetImages, TakesTargetSuffixesOfAnyCaseInListingOrder) {
  TempDir tmp;
  const fs::path folder = tmp / "targets";
  fs::create_directory(folder);
  const cv::Mat picture = pattern(9, 5);
  const std::vector<unsigned char> png = encode(".png", picture);
  const std::vector<unsigned char> jpeg = encode(".jpg", picture);
  // Taken: any case of the three suffixes, a bare suffix, PNG content behind .jpg, Korean.
  const std::vector<std::string> taken = {"zeta.png",      "alpha.PNG",      "mixed.Jpeg",
                                          "photo.jpg",     "png-inside.jpg", ".png",
                                          "광고 배너.png", "UPPER.JPG"};
  for (const auto& name : taken) {
    write_bytes(folder / vantrel::utf8_to_path(name),
                name == "photo.jpg" || name == "UPPER.JPG" ? jpeg : png);
  }
  // Passed over silently, although most hold a readable picture.
  for (const std::string name :
       {"anim.gif", "pic.bmp", "pic.webp", "pic.jpe", "noext", "notes.txt", "png", "pic.png.bak"}) {
    write_bytes(folder / name, png);
  }
  fs::create_directory(folder / "nested");
  write_bytes(folder / "nested" / "inner.png", png);

  std::vector<std::string> expected;
  for (const auto& name : listing(folder)) {
    if (std::find(taken.begin(), taken.end(), name) != taken.end()) expected.push_back(name);
  }

  Recorded recorded;
  const std::vector<TargetImage> targets = vantrel::load_targets(folder, recorded.log());
  EXPECT_TRUE(recorded.lines.empty());
  EXPECT_EQ(names_of(targets), expected);
  for (const auto& target : targets) {
    EXPECT_EQ(target.image.type(), CV_8UC3) << target.name;
    EXPECT_EQ(target.image.size(), picture.size()) << target.name;
    if (target.name != "photo.jpg" && target.name != "UPPER.JPG") {
      EXPECT_TRUE(same_pixels(target.image, picture)) << target.name;
    }
  }
}

TEST(TargetImages, EntriesThatDoNotDecodeAreWarnedAndLeftOut) {
  TempDir tmp;
  const fs::path folder = tmp / "targets";
  fs::create_directory(folder);
  write_bytes(folder / "good.png", encode(".png", pattern(4, 4)));
  write_text(folder / "broken.png", "this is no picture");
  write_text(folder / "empty.jpg", "");
  std::vector<unsigned char> cut = encode(".png", pattern(30, 30));
  cut.resize(20);
  write_bytes(folder / "truncated.jpeg", cut);
  fs::create_directory(folder / "folder.png");
  fs::create_directory(folder / "plainfolder");

  std::vector<std::string> expected_lines;
  for (const auto& name : listing(folder)) {
    if (name != "good.png" && name != "plainfolder")
      expected_lines.push_back("⚠️ 이미지 읽기 실패: " + name);
  }
  Recorded recorded;
  const auto targets = vantrel::load_targets(folder, recorded.log());
  EXPECT_EQ(names_of(targets), std::vector<std::string>{"good.png"});
  EXPECT_EQ(recorded.lines, expected_lines);
}

// Control characters in a file name (ESC, BEL, a line break, a tab, C1's NEL) would act where
// the name is shown; they stand there as visible escapes, a backslash that looks like one is
// doubled, and every file is still read.
TEST(TargetImages, ControlCharactersInNamesAreShownAsEscapesAndTheFilesStillLoad) {
  if (vantrel::platform::IS_WINDOWS) GTEST_SKIP() << "Windows takes no control characters in names";
  TempDir tmp;
  const fs::path folder = tmp / "targets";
  fs::create_directory(folder);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"esc\x1B[31mred.png", "esc\\x1B[31mred.png"},
      {"bell\a.png", "bell\\x07.png"},
      {"two\nlines.png", "two\\x0Alines.png"},
      {"tab\t.jpg", "tab\\x09.jpg"},
      {"next\xC2\x85line.png", "next\\u0085line.png"},
      {"back\\x1B.png", "back\\\\x1B.png"},
      {"배너.png", "배너.png"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_bytes(folder / vantrel::utf8_to_path(cases[i].first),
                encode(cases[i].first.ends_with(".jpg") ? ".jpg" : ".png",
                       pattern(8 + static_cast<int>(i), 8)));
  }
  write_text(folder / vantrel::utf8_to_path("broken\r.png"), "no picture");
  Recorded recorded;
  const auto targets = vantrel::load_targets(folder, recorded.log());
  std::vector<std::string> expected;
  for (const auto& [file, shown] : cases) expected.push_back(shown);
  std::vector<std::string> names = names_of(targets);
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(recorded.lines,
            std::vector<std::string>{"⚠️ 이미지 읽기 실패: broken\\x0D.png"});
}

// A target as wide as the widest capture is kept, and found on a capture that wide.
TEST(TargetImages, ATargetWiderThanTheViewportIsSearchedOnAWideCapture) {
  TempDir tmp;
  const fs::path folder = tmp / "targets";
  fs::create_directory(folder);
  cv::Mat blocks(10, 200, CV_8UC3);
  cv::theRNG().state = 7;
  cv::randu(blocks, cv::Scalar::all(0), cv::Scalar::all(256));
  cv::Mat wide;
  cv::resize(blocks, wide, cv::Size(3000, 150), 0, 0, cv::INTER_NEAREST);
  write_bytes(folder / "wide.png", encode(".png", wide));
  Recorded recorded;
  const auto targets = vantrel::load_targets(folder, recorded.log());
  ASSERT_EQ(names_of(targets), std::vector<std::string>{"wide.png"});
  EXPECT_TRUE(recorded.lines.empty());

  cv::Mat capture(700, vantrel::MAX_TARGET_WIDTH, CV_8UC3, cv::Scalar::all(255));
  wide.copyTo(capture(cv::Rect(1000, 400, wide.cols, wide.rows)));
  const vantrel::MatchResult match = vantrel::is_image_match(capture, targets);
  EXPECT_GT(match.similarity, 0.99);
  ASSERT_TRUE(match.location.has_value());
  EXPECT_EQ(*match.location, cv::Point(1000, 400));
}

// A picture of one colour is loaded and counted, with one warning that it can never be
// found; a picture with a single pixel off is not warned about.
TEST(TargetImages, OneColourPicturesAreWarnedAboutOnce) {
  TempDir tmp;
  const fs::path folder = tmp / "targets";
  fs::create_directory(folder);
  const cv::Mat flat(90, 728, CV_8UC3, cv::Scalar(238, 238, 238));
  cv::Mat one_off = flat.clone();
  one_off.at<cv::Vec3b>(89, 727)[1] = 239;
  write_bytes(folder / "flat.png", encode(".png", flat));
  write_bytes(folder / "flat grey.jpg", encode(".jpg", cv::Mat(30, 20, CV_8UC1, cv::Scalar(7))));
  write_bytes(folder / "one off.png", encode(".png", one_off));

  std::vector<std::string> expected_lines;
  for (const auto& name : listing(folder)) {
    if (name != "one off.png")
      expected_lines.push_back("⚠️ 단색 이미지라 찾을 수 없습니다: " + name);
  }
  Recorded recorded;
  const auto targets = vantrel::load_targets(folder, recorded.log());
  EXPECT_EQ(targets.size(), 3u);
  EXPECT_EQ(recorded.lines, expected_lines);
}

// Whatever the file holds, the picture comes out as imread's default mode gives it.
TEST(TargetImages, DecodesToThreeChannelsLikeTheDefaultColourMode) {
  TempDir tmp;
  const fs::path folder = tmp / "targets";
  fs::create_directory(folder);

  cv::Mat bgra(6, 8, CV_8UC4, cv::Scalar(10, 20, 30, 0));  // fully transparent, colour stored
  bgra(cv::Rect(0, 0, 4, 6)).setTo(cv::Scalar(200, 100, 50, 255));
  write_bytes(folder / "transparent.png", encode(".png", bgra));

  cv::Mat grey(5, 7, CV_8UC1);
  for (int i = 0; i < grey.rows * grey.cols; ++i)
    grey.at<uchar>(i / 7, i % 7) = static_cast<uchar>(i * 9);
  write_bytes(folder / "grey.png", encode(".png", grey));

  cv::Mat deep(3, 3, CV_16UC3, cv::Scalar(0x1234, 0xABCD, 0xFF00));
  write_bytes(folder / "deep.png", encode(".png", deep));

  // Orientation 6: the camera was turned, the picture is shown turned a quarter clockwise.
  cv::Mat upright(20, 40, CV_8UC3, cv::Scalar(0, 0, 0));
  upright(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar(255, 255, 255));
  const std::vector<unsigned char> rotated_jpeg = jpeg_with_orientation(upright, 6);
  write_bytes(folder / "turned.jpg", rotated_jpeg);

  std::vector<std::string> expected_lines;
  for (const auto& name : listing(folder)) {
    if (name == "deep.png")
      expected_lines.push_back("⚠️ 단색 이미지라 찾을 수 없습니다: deep.png");
    if (name == "transparent.png") {
      expected_lines.push_back(
          "ℹ️ 투명한 부분이 있는 이미지라 그 부분은 페이지 배경이 아닌 "
          "파일에 "
          "저장된 "
          "색으로 "
          "비교됩니다 (찾지 못할 수 있음): transparent.png");
    }
  }
  Recorded recorded;
  const auto targets = vantrel::load_targets(folder, recorded.log());
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(recorded.lines, expected_lines);
  for (const auto& target : targets) {
    SCOPED_TRACE(target.name);
    ASSERT_EQ(target.image.type(), CV_8UC3);
    if (target.name == "transparent.png") {
      cv::Mat expected;
      cv::cvtColor(bgra, expected, cv::COLOR_BGRA2BGR);
      EXPECT_TRUE(same_pixels(target.image, expected));
    } else if (target.name == "grey.png") {
      cv::Mat expected;
      cv::merge(std::vector<cv::Mat>{grey, grey, grey}, expected);
      EXPECT_TRUE(same_pixels(target.image, expected));
    } else if (target.name == "deep.png") {
      EXPECT_TRUE(same_pixels(target.image, cv::Mat(3, 3, CV_8UC3, cv::Scalar(0x12, 0xAB, 0xFF))));
    } else {
      cv::Mat as_stored =
          cv::imdecode(rotated_jpeg, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
      ASSERT_EQ(as_stored.size(), cv::Size(40, 20));
      cv::Mat expected;
      cv::rotate(as_stored, expected, cv::ROTATE_90_CLOCKWISE);
      EXPECT_EQ(target.image.size(), cv::Size(20, 40));
      EXPECT_TRUE(same_pixels(target.image, expected));
      EXPECT_GT(target.image.at<cv::Vec3b>(2, 17)[0], 200);  // the white corner now top right
    }
  }
}

// A picture with transparent pixels gets one line saying how its transparent parts are
// compared: as black where the file stores black under them (most files), else as the
// colours it stores. Opaque pictures with an alpha channel and JPEGs get none.
TEST(TargetImages, TransparentPicturesGetOneLineOnHowTheyAreCompared) {
  TempDir tmp;
  const fs::path folder = tmp / "targets";
  fs::create_directory(folder);
  const auto picture = [](cv::Scalar clear) {
    cv::Mat bgra(40, 60, CV_8UC4, clear);
    bgra(cv::Rect(10, 10, 30, 20)).setTo(cv::Scalar(200, 100, 50, 255));
    bgra(cv::Rect(40, 10, 10, 20)).setTo(cv::Scalar(20, 200, 50, 255));
    return bgra;
  };
  write_bytes(folder / "black under.png", encode(".png", picture(cv::Scalar(0, 0, 0, 0))));
  write_bytes(folder / "white under.png", encode(".png", picture(cv::Scalar(255, 255, 255, 0))));
  write_bytes(folder / "half.png", encode(".png", picture(cv::Scalar(0, 0, 0, 128))));
  write_bytes(folder / "opaque.png", encode(".png", picture(cv::Scalar(90, 90, 90, 255))));
  cv::Mat photo;
  cv::cvtColor(picture(cv::Scalar(0, 0, 0, 255)), photo, cv::COLOR_BGRA2BGR);
  write_bytes(folder / "photo.jpg", encode(".jpg", photo));

  const auto line = [](const std::string& colour, const std::string& name) {
    return "ℹ️ 투명한 부분이 있는 이미지라 그 부분은 페이지 배경이 "
           "아닌 " +
           colour + "으로 비교됩니다 (찾지 못할 수 있음): " + name;
  };
  std::vector<std::string> expected_lines;
  for (const auto& name : listing(folder)) {
    if (name == "black under.png") expected_lines.push_back(line("검은색", name));
    if (name == "white under.png" || name == "half.png") {
      expected_lines.push_back(line("파일에 저장된 색", name));
    }
  }
  Recorded recorded;
  EXPECT_EQ(vantrel::load_targets(folder, recorded.log()).size(), 5u);
  EXPECT_EQ(recorded.lines, expected_lines);
}

TEST(TargetImages, AFolderThatCannotBeListedReachesTheCaller) {
  // Each case fails for every user, root included: no permission bits involved.
  TempDir tmp;
  write_text(tmp / "plain file", "not a folder");
  std::vector<fs::path> cases{tmp / "plain file"};
  if (vantrel::test::CAN_MAKE_LINKS) {
    fs::create_directory_symlink("loop", tmp / "loop");  // a link to itself
    cases.push_back(tmp / "loop");
  }
  for (const fs::path& targets : cases) {
    SCOPED_TRACE(targets);
    Recorded recorded;
    EXPECT_THROW(vantrel::load_targets(targets, recorded.log()), fs::filesystem_error);
    EXPECT_TRUE(recorded.lines.empty());
  }
}

// Files that claim a huge size are refused from their header, before any decoding; pictures
// wider than the widest capture are refused too; the rest still loads.
TEST(TargetImages, OversizedPicturesAreSkippedWithALineAndCostNoMemory) {
  TempDir tmp;
  const fs::path folder = tmp / "targets";
  fs::create_directory(folder);
  cv::Mat lying_down(100, 2400, CV_8UC3, cv::Scalar(0, 0, 0));
  lying_down(cv::Rect(0, 0, 50, 50)).setTo(cv::Scalar(255, 255, 255));
  struct Case {
    std::string name;
    std::vector<unsigned char> bytes;
    std::string line;  // empty: loads
  };
  const std::string wide = "⚠️ 이미지가 캡처보다 넓어 건너뜁니다 (";
  const std::string large = "⚠️ 이미지가 너무 커서 건너뜁니다 (";
  const std::vector<Case> cases = {
      {"bomb40000.png", png_claiming(40000, 40000),
       wide + "40000×40000, 4096px 초과): bomb40000.png"},
      {"bomb65000.jpg", jpeg_claiming(65000, 65000),
       wide + "65000×65000, 4096px 초과): bomb65000.jpg"},
      {"tall.png", png_claiming(2000, 60000), large + "2000×60000, 16777216화소 초과): tall.png"},
      {"tall.jpeg", jpeg_claiming(300, 60000), large + "300×60000, 16777216화소 초과): tall.jpeg"},
      {"wider.png", encode(".png", pattern(vantrel::MAX_TARGET_WIDTH + 1, 3)),
       wide + "4097×3, 4096px 초과): wider.png"},
      // A decoder that gives up with an exception, on a kind whose header is not checked.
      {"bomb-bmp.png", bmp_claiming(30000, 60000), "⚠️ 이미지 읽기 실패: bomb-bmp.png"},
      {"widest.png", encode(".png", pattern(vantrel::MAX_TARGET_WIDTH, 3)), ""},
      // 2400 wide as stored, but turned upright on decoding: 100 wide.
      {"upright.jpg", jpeg_with_orientation(lying_down, 6), ""},
      {"small.png", encode(".png", pattern(12, 8)), ""},
  };
  for (const auto& c : cases) write_bytes(folder / c.name, c.bytes);
  std::vector<std::string> expected_lines;
  std::vector<std::string> expected_names;
  for (const auto& name : listing(folder)) {
    const auto it =
        std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.name == name; });
    if (it->line.empty()) {
      expected_names.push_back(name);
    } else {
      expected_lines.push_back(it->line);
    }
  }

  const long peak_before = peak_rss_mb();
  Recorded recorded;
  std::vector<TargetImage> targets;
  ASSERT_NO_THROW(targets = vantrel::load_targets(folder, recorded.log()));
  EXPECT_EQ(recorded.lines, expected_lines);
  EXPECT_EQ(names_of(targets), expected_names);
  for (const auto& target : targets) {
    if (target.name == "upright.jpg") {
      EXPECT_EQ(target.image.size(), cv::Size(100, 2400));
    }
  }
  EXPECT_LT(peak_rss_mb() - peak_before, 100) << "MB more at the peak";
}
