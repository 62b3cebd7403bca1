#include "engine/evidence_writer.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/image_io.h"
#include "engine/png_text.h"
#include "engine/settings.h"
#include "engine/similarity_text.h"
#include "os/fs_util.h"
#include "os/local_time.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// Every non-overlapping occurrence, scanning once from the left: text that only forms the
// pattern after a removal stays ("hthttps://tps://" loses one "https://", not two).
std::string remove_all(const std::string& text, const std::string& pattern) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, from)) {
    out.append(text, from, at - from);
    from = at + pattern.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string before_first(const std::string& text, char separator) {
  return text.substr(0, text.find(separator));
}

// The name less its extension; leading dots do not start one, so ".png" stays whole.
std::string without_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return name;
  return name.substr(0, dot);
}

// Where an evidence image comes from, as PNG text: the address, the moment, what matched where,
// and the program that wrote it.
std::vector<PngText> provenance(const MatchResult& match, const std::string& url,
                                std::time_t when) {
  const std::string rectangle =
      "x=" + std::to_string(match.location->x) + " y=" + std::to_string(match.location->y) +
      " w=" + std::to_string(match.size.width) + " h=" + std::to_string(match.size.height);
  return {{"Source", url},
          {"Creation Time", rfc1123_time(when)},
          {"Comment", "타겟: " + *match.target_name + ", 유사도: " +
                          format_similarity(match.similarity) + ", 검출 영역: " + rectangle},
          {"Software", "Vantrel AI " VANTREL_VERSION}};
}

// cv::imencode to PNG with the notes added; false when the encoder gives nothing.
bool encode_png(const cv::Mat& image, const std::vector<PngText>& notes,
                std::vector<unsigned char>& png) {
  if (!cv::imencode(".png", image, png)) return false;
  png = add_png_text(png, notes);
  return true;
}

}  // namespace

std::string get_domain(const std::string& url) {
  std::string text = remove_all(url, "https://");
  text = remove_all(text, "http://");
  text = before_first(text, '/');
  text = remove_all(text, "www.");
  return before_first(text, '.');
}

std::string safe_file_name_part(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      c = '_';
      continue;
    }
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

fs::path save_evidence(cv::Mat& screen, const fs::path& screenshot_path, const MatchResult& match,
                       const std::string& url) {
  return save_evidence(screen, screenshot_path, match, url, SAVE_DIR);
}

fs::path save_evidence(cv::Mat& screen, const fs::path& screenshot_path, const MatchResult& match,
                       const std::string& url, const fs::path& save_dir) {
  if (!match.location || !match.target_name) {
    throw std::invalid_argument("검출 위치나 대상 이름이 없는 결과는 저장할 수 없습니다");
  }

  const std::time_t now = std::time(nullptr);
  const std::string timestamp = format_local_time(now, "%Y%m%d_%H%M%S");
  if (timestamp.empty()) throw std::runtime_error("현재 시각을 읽을 수 없습니다");
  const std::string domain = safe_file_name_part(get_domain(url));
  const std::string target = safe_file_name_part(without_extension(*match.target_name));
  const fs::path final_path =
      save_dir / utf8_to_path(domain + "_" + target + "_" + timestamp + ".png");

  // The crop comes from the file itself, not from `screen`: it keeps the browser's own pixel
  // format (an alpha channel included) and never shows the outline drawn below.
  const cv::Mat shot = read_image(screenshot_path, cv::IMREAD_UNCHANGED);
  if (shot.empty()) {
    throw std::runtime_error("스크린샷 파일을 읽을 수 없습니다: " + path_to_utf8(screenshot_path));
  }

  const int x = match.location->x;
  const int y = match.location->y;
  const int w = match.size.width;
  const int h = match.size.height;
  cv::rectangle(screen, cv::Point(x, y), cv::Point(x + w, y + h), cv::Scalar(0, 255, 0), 3);
  // A missing debug image must not cost the evidence, so its write result is not checked.
  const std::vector<PngText> notes = provenance(match, url, now);
  std::vector<unsigned char> debug_png;
  if (encode_png(screen, notes, debug_png)) {
    write_file_bytes(save_dir / utf8_to_path("debug_" + domain + ".png"), debug_png.data(),
                     debug_png.size());
  }

  const int img_width = shot.cols;
  const int img_height = shot.rows;
  int start_y = y;
  if (start_y + VIEWPORT_HEIGHT > img_height) start_y = img_height - VIEWPORT_HEIGHT;
  start_y = std::max(start_y, 0);
  const int start_x = 0;
  const int end_x = std::min(start_x + VIEWPORT_WIDTH, img_width);
  const int end_y = std::min(start_y + VIEWPORT_HEIGHT, img_height);
  const cv::Mat crop = shot(cv::Rect(start_x, start_y, end_x - start_x, end_y - start_y));

  std::vector<unsigned char> png;
  if (!encode_png(crop, notes, png)) {
    throw std::runtime_error("증거 이미지를 PNG로 만들 수 없습니다: " + path_to_utf8(final_path));
  }
  write_file_atomically(final_path, png.data(), png.size());
  return final_path;
}

}  // namespace vantrel
