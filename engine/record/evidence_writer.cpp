#include "engine/record/evidence_writer.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/failure_text.h"
#include "engine/matching/image_io.h"
#include "engine/matching/similarity_text.h"
#include "engine/record/png_text.h"
#include "engine/settings.h"
#include "formats/utf8_text.h"
#include "os/atomic_file.h"
#include "os/fs_util.h"
#include "os/local_time.h"
#include "os/platform.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// The name less its extension; leading dots do not start one, so ".png" stays whole.
std::string without_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return name;
  return name.substr(0, dot);
}

// Where an evidence image comes from, as PNG text: the address, the moment, what matched where,
// and the program that wrote it.
std::vector<PngText> provenance(const MatchResult& match, const std::string& url,
                                const std::string& moved_to, std::time_t when,
                                const std::optional<ConfirmedMatch>& confirmed) {
  const std::string rectangle =
      "x=" + std::to_string(match.location->x) + " y=" + std::to_string(match.location->y) +
      " w=" + std::to_string(match.size.width) + " h=" + std::to_string(match.size.height);
  return {{"Source", url},
          {"Creation Time", rfc1123_local_time(when)},
          {"Comment",
           "타겟: " + *match.target_name + ", 유사도: " + format_similarity(match.similarity) +
               ", 검출 영역: " + rectangle + (moved_to.empty() ? "" : ", 최종 주소: " + moved_to) +
               (confirmed ? " / 확인: " + confirmation_text(*confirmed) : "")},
          {"Software", "Vantrel AI " VANTREL_VERSION}};
}

// cv::imencode to PNG with the notes added; false when the encoder gives nothing.
bool encode_png(const cv::Mat& image, const std::vector<PngText>& notes,
                std::vector<unsigned char>& png) {
  if (!cv::imencode(".png", image, png)) return false;
  png = add_png_text(png, notes);
  return true;
}

// Linux takes 255 bytes per file name, Windows 255 UTF-16 units; a UTF-8 text never has
// fewer bytes than UTF-16 units, so 255 bytes keep a name within both. Some of them stay
// free for the suffix that the atomic write appends while it writes.
constexpr std::size_t MAX_NAME_BYTES = 255 - AtomicFile::PART_SUFFIX.size();

// How many bytes a file name in `folder` may have: MAX_NAME_BYTES, less where the whole path
// would otherwise pass the platform's limit (MAX_PATH on Windows unless the program is
// long-path aware). The folder's length is counted in the platform's own units, which for
// the name are never more than its bytes.
std::size_t name_budget(const fs::path& folder) {
  // The separator and the part file's suffix.
  const std::size_t used = folder.native().size() + 1 + AtomicFile::PART_SUFFIX.size();
  const std::size_t limit = platform::max_path_length();
  return std::min(MAX_NAME_BYTES, limit > used ? limit - used : 0);
}

// Eight hex digits of the FNV-1a hash of `text`.
std::string short_hash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  auto folded = static_cast<std::uint32_t>(hash ^ (hash >> 32));
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(8, '0');
  for (std::size_t i = 8; i-- > 0; folded >>= 4) out[i] = digits[folded & 0xF];
  return out;
}

// prefix + label [+ "_" + second] + suffix, when that fits `budget` bytes. Otherwise the
// label and the second part are cut at character boundaries, each keeping at least half of
// the room left by the fixed parts unless the other needs less, and "~" and a hash of both
// whole texts follow the label: names cut from different texts stay apart, and the start of
// the label still tells the site.
std::string fitted_name(const std::string& prefix, const std::string& label,
                        const std::optional<std::string>& second, const std::string& suffix,
                        std::size_t budget) {
  const std::string joined = second ? label + "_" + *second : label;
  if (prefix.size() + joined.size() + suffix.size() <= budget) return prefix + joined + suffix;

  const std::string tag = "~" + short_hash(second ? label + '\0' + *second : label);
  const std::size_t fixed = prefix.size() + tag.size() + (second ? 1 : 0) + suffix.size();
  const std::size_t room = budget > fixed ? budget - fixed : 0;
  std::size_t second_room = 0;
  if (second) {
    const std::size_t label_needs = std::min(label.size(), room);
    second_room = std::min(second->size(), std::max(room / 2, room - label_needs));
  }
  std::string name = prefix + std::string(utf8::prefix(label, room - second_room)) + tag;
  if (second) name += "_" + std::string(utf8::prefix(*second, second_room));
  return name + suffix;
}

// The name that `name_within(budget)` gives in `folder`, or, when a file of that name exists
// already (two detections on one label within one second), the first free numbered one
// (unused_file_path), made within the room that its number leaves.
template <class Name>
fs::path unused_name(const fs::path& folder, const Name& name_within, std::size_t budget) {
  const fs::path wanted = folder / utf8_to_path(name_within(budget));
  std::error_code ec;
  if (fs::symlink_status(wanted, ec).type() == fs::file_type::not_found) return wanted;
  const std::size_t number = 1 + std::to_string(MAX_NUMBERED_NAMES).size();  // "_9999"
  return unused_file_path(folder /
                          utf8_to_path(name_within(budget > number ? budget - number : 0)));
}

// The viewport-sized part of `shot` that an evidence image shows for a match at height `y`:
// from the left edge, moved up where it would pass the bottom.
cv::Mat evidence_crop(const cv::Mat& shot, int y) {
  const int img_width = shot.cols;
  const int img_height = shot.rows;
  int start_y = y;
  if (start_y + VIEWPORT_HEIGHT > img_height) start_y = img_height - VIEWPORT_HEIGHT;
  start_y = std::max(start_y, 0);
  const int start_x = 0;
  const int end_x = std::min(start_x + VIEWPORT_WIDTH, img_width);
  const int end_y = std::min(start_y + VIEWPORT_HEIGHT, img_height);
  return shot(cv::Rect(start_x, start_y, end_x - start_x, end_y - start_y));
}

}  // namespace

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

EvidenceFiles save_evidence(cv::Mat& screen, const fs::path& screenshot_path,
                            const MatchResult& match, const std::string& url,
                            const fs::path& save_dir, const std::string& moved_to,
                            const std::optional<ConfirmedMatch>& confirmed) {
  if (!match.location || !match.target_name) {
    throw std::invalid_argument("검출 위치나 대상 이름이 없는 결과는 저장할 수 없습니다");
  }

  const std::time_t now = std::time(nullptr);
  const std::string timestamp = format_local_time(now, "%Y%m%d_%H%M%S");
  if (timestamp.empty()) throw std::runtime_error("현재 시각을 읽을 수 없습니다");
  const std::string domain = safe_file_name_part(get_domain(url));
  const std::string target = safe_file_name_part(without_extension(*match.target_name));
  // A domain label can be as long as the address (a long user part before "@"), longer than
  // any file system takes as a name: such names are cut to fit.
  const std::size_t budget = name_budget(save_dir);
  const fs::path final_path = unused_name(
      save_dir,
      [&](std::size_t room) {
        return fitted_name("", domain, target, "_" + timestamp + ".png", room);
      },
      budget);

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
  // The confirmed box goes under the specified outline, which stays whole where they meet.
  if (confirmed && confirmed->box != cv::Rect(x, y, w, h)) {
    const cv::Rect& b = confirmed->box;
    cv::rectangle(screen, b.tl(), b.br(), cv::Scalar(255, 0, 255), 3);
  }
  cv::rectangle(screen, cv::Point(x, y), cv::Point(x + w, y + h), cv::Scalar(0, 255, 0), 3);
  // A missing debug image must not cost the evidence, so its write result is not checked.
  const std::vector<PngText> notes = provenance(match, url, moved_to, now, confirmed);
  std::vector<unsigned char> debug_png;
  const fs::path debug_path =
      save_dir / utf8_to_path(fitted_name("debug_", domain, std::nullopt, ".png", budget));
  bool debug_written = encode_png(screen, notes, debug_png);
  try {
    if (debug_written) write_file_atomically(debug_path, debug_png.data(), debug_png.size());
  } catch (const FileWriteError&) {
    debug_written = false;
  }

  std::vector<unsigned char> png;
  if (!encode_png(evidence_crop(shot, y), notes, png)) {
    throw std::runtime_error("증거 이미지를 PNG로 만들 수 없습니다: " + path_to_utf8(final_path));
  }
  write_file_atomically(final_path, png.data(), png.size());
  EvidenceFiles files{final_path, debug_written ? debug_path : fs::path(), now, std::nullopt, {}};
  if (!confirmed || !confirmation_differs(*confirmed, match)) return files;

  const std::string confirmed_target =
      safe_file_name_part(without_extension(confirmed->target_name));
  const fs::path extra_path = unused_name(
      save_dir,
      [&](std::size_t room) {
        return fitted_name("", domain, confirmed_target, "_" + timestamp + "_확인.png", room);
      },
      budget);
  try {
    std::vector<unsigned char> extra;
    if (!encode_png(evidence_crop(shot, confirmed->box.y), notes, extra)) {
      throw std::runtime_error("확인 영역 이미지를 PNG로 만들 수 없습니다: " +
                               path_to_utf8(extra_path));
    }
    write_file_atomically(extra_path, extra.data(), extra.size());
    files.confirmed = extra_path;
  } catch (const std::exception& e) {
    files.confirmed_failure = describe_failure(e);
  }
  return files;
}

}  // namespace vantrel
