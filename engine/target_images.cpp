#include "engine/target_images.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "engine/image_io.h"
#include "engine/settings.h"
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

// A picture of one colour: the matcher never scores it (it has nothing to correlate).
bool one_colour(const cv::Mat& image) {
  const cv::Vec3b first = image.at<cv::Vec3b>(0, 0);
  return std::all_of(image.begin<cv::Vec3b>(), image.end<cv::Vec3b>(),
                     [&](const cv::Vec3b& pixel) { return pixel == first; });
}

}  // namespace

std::vector<TargetImage> load_targets(const LogFn& log) { return load_targets(TARGET_DIR, log); }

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
    std::string name = path_to_utf8(entry.filename());
    if (!has_target_suffix(name)) continue;
    cv::Mat image = read_image(entry);
    if (image.empty()) {
      log("⚠️ 이미지 읽기 실패: " + name);
      continue;
    }
    if (one_colour(image)) log("⚠️ 단색 이미지라 찾을 수 없습니다: " + name);
    targets.push_back(TargetImage{std::move(name), std::move(image)});
  }
  return targets;
}

}  // namespace vantrel
