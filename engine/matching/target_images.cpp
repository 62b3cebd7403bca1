#include "engine/matching/target_images.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "engine/settings.h"
#include "formats/png_format.h"
#include "formats/utf8_text.h"
#include "os/fs_util.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

bool has_target_suffix(std::string name) {
  // Only the ASCII letters of the suffix matter, so an ASCII lower-casing is exact here.
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  constexpr std::array<std::string_view, 3> suffixes{".jpg", ".jpeg", ".png"};
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view suffix) {
    return std::string_view(name).ends_with(suffix);
  });
}

// Whether a PNG file may hold transparent pixels: an alpha channel in its colour type, or
// a transparency chunk before its image data.
bool png_may_be_transparent(const std::vector<unsigned char>& bytes) {
  const auto header = png::peek_header(bytes);
  if (!header) return false;
  if ((header->colour_type & 4) != 0) return true;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t data = text.find("IDAT");
  return text.substr(0, data).find("tRNS") != std::string_view::npos;
}

// The line for a picture with transparent pixels, or nothing. Decoded for the search, its
// transparent parts keep the colour stored under them (black in most files), whatever the
// page shows behind them.
std::optional<std::string> transparency_line(const std::vector<unsigned char>& bytes,
                                             const cv::Mat& decoded, const std::string& name) {
  if (!png_may_be_transparent(bytes)) return std::nullopt;
  cv::Mat full;
  try {
    full = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (full.empty() || full.channels() != 4 || full.size() != decoded.size()) return std::nullopt;
  cv::Mat alpha;
  cv::extractChannel(full, alpha, 3);
  double least = 0.0;
  double most = 0.0;
  cv::minMaxLoc(alpha, &least, &most);
  if (least >= (full.depth() == CV_16U ? 65535.0 : 255.0)) return std::nullopt;
  bool clear_seen = false;
  bool all_black = true;
  for (int y = 0; y < alpha.rows && all_black; ++y) {
    for (int x = 0; x < alpha.cols; ++x) {
      const bool clear = full.depth() == CV_16U ? alpha.at<std::uint16_t>(y, x) == 0
                                                : alpha.at<std::uint8_t>(y, x) == 0;
      if (!clear) continue;
      clear_seen = true;
      if (decoded.at<cv::Vec3b>(y, x) != cv::Vec3b(0, 0, 0)) {
        all_black = false;
        break;
      }
    }
  }
  const std::string colour = clear_seen && all_black ? "검은색" : "파일에 저장된 색";
  return "ℹ️ 투명한 부분이 있는 이미지라 그 부분은 페이지 배경이 "
         "아닌 " +
         colour + "으로 비교됩니다 (찾지 못할 수 있음): " + name;
}

// A picture of one colour: the matcher never scores it (it has nothing to correlate).
bool one_colour(const cv::Mat& image) {
  const cv::Vec3b first = image.at<cv::Vec3b>(0, 0);
  return std::all_of(image.begin<cv::Vec3b>(), image.end<cv::Vec3b>(),
                     [&](const cv::Vec3b& pixel) { return pixel == first; });
}

// No picture that passes the pixel limit needs a file this large, even uncompressed; a
// larger file is not read into memory at all.
constexpr std::uintmax_t MAX_TARGET_FILE_BYTES = 256ULL * 1024 * 1024;

// The width and height that a PNG (IHDR) or JPEG (first frame header) file declares, read
// from its first bytes without decoding; nothing for other kinds or a header cut short.
std::optional<cv::Size2l> declared_size(const std::vector<unsigned char>& bytes) {
  const std::size_t n = bytes.size();
  if (png::starts_with_signature(bytes)) {
    const auto header = png::peek_header(bytes);
    if (!header) return {};
    return cv::Size2l(header->width, header->height);
  }
  if (n < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return {};
  std::size_t at = 2;
  while (at + 1 < n) {
    if (bytes[at] != 0xFF) return {};
    const unsigned char marker = bytes[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    at += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA || at + 2 > n) return {};       // image data, no frame
    const std::size_t length = read_be16(&bytes[at]);
    // Frame headers: SOF0 to SOF15 but DHT (C4), JPG (C8) and DAC (CC).
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 7 > n) return {};
      return cv::Size2l(read_be16(&bytes[at + 5]), read_be16(&bytes[at + 3]));
    }
    if (length < 2) return {};
    at += length;
  }
  return {};
}

std::string size_text(long long width, long long height) {
  return std::to_string(width) + "×" + std::to_string(height);
}

// The line that leaves out a picture of this size, or nothing when it may be searched for.
std::optional<std::string> refusal(long long width, long long height, const std::string& name,
                                   bool either_way_up) {
  // A JPEG may be turned a quarter on decoding (EXIF orientation), so before decoding only a
  // picture too wide both ways up is certainly too wide.
  const long long width_up = either_way_up ? std::min(width, height) : width;
  if (width_up > MAX_TARGET_WIDTH) {
    return "⚠️ 이미지가 캡처보다 넓어 건너뜁니다 (" + size_text(width, height) +
           ", " + std::to_string(MAX_TARGET_WIDTH) + "px 초과): " + name;
  }
  if (width * height > MAX_TARGET_PIXELS) {
    return "⚠️ 이미지가 너무 커서 건너뜁니다 (" + size_text(width, height) + ", " +
           std::to_string(MAX_TARGET_PIXELS) + "화소 초과): " + name;
  }
  return std::nullopt;
}

// Reads and decodes one target file as imread's default mode would, or logs why not.
cv::Mat load_target(const fs::path& path, const std::string& name, const LogFn& log) {
  const std::string unreadable = "⚠️ 이미지 읽기 실패: " + name;
  std::error_code ec;
  const std::uintmax_t file_bytes = fs::file_size(path, ec);
  if (!ec && file_bytes > MAX_TARGET_FILE_BYTES) {
    log("⚠️ 이미지 파일이 너무 커서 건너뜁니다 (" +
        std::to_string(file_bytes / (1024 * 1024)) + "MB): " + name);
    return {};
  }
  std::vector<unsigned char> bytes;
  try {
    bytes = read_file_bytes(path);
  } catch (const std::runtime_error&) {
    log(unreadable);
    return {};
  }
  if (const auto size = declared_size(bytes)) {
    if (const auto line = refusal(size->width, size->height, name, true)) {
      log(*line);
      return {};
    }
  }
  cv::Mat image;
  try {
    if (!bytes.empty()) image = cv::imdecode(bytes, cv::IMREAD_COLOR);
  } catch (const std::exception&) {
    image.release();  // the decoder refused the file: a file that does not decode
  }
  if (image.empty()) {
    log(unreadable);
    return {};
  }
  if (const auto line = refusal(image.cols, image.rows, name, false)) {
    log(*line);
    return {};
  }
  if (const auto line = transparency_line(bytes, image, name)) log(*line);
  return image;
}

}  // namespace

std::vector<TargetImage> load_targets(const fs::path& target_dir, const LogFn& log) {
  // Only a definite "not there" counts as missing (a dangling link included); any other
  // trouble examining the path is left to the listing below, which reports it to the caller.
  std::error_code ec;
  if (fs::status(target_dir, ec).type() == fs::file_type::not_found) {
    log("❌ targets 폴더가 없습니다.");
    log("위치 확인: " + path_to_utf8(target_dir));
    return {};
  }

  // The whole listing is taken before anything is decoded, so a listing failure leaves no
  // half-reported run behind.
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(target_dir)) {
    entries.push_back(entry.path());
  }

  std::vector<TargetImage> targets;
  for (const fs::path& entry : entries) {
    std::string name = utf8::escape_controls(path_to_utf8(entry.filename()));
    if (!has_target_suffix(name)) continue;
    cv::Mat image = load_target(entry, name, log);
    if (image.empty()) continue;
    if (one_colour(image)) log("⚠️ 단색 이미지라 찾을 수 없습니다: " + name);
    targets.push_back(TargetImage{std::move(name), std::move(image)});
  }
  return targets;
}

}  // namespace vantrel
