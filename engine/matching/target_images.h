#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/log.h"

namespace vantrel {

// One loaded target picture.
struct TargetImage {
  // The file name as the folder listing gives it (UTF-8), with its control characters as
  // visible escapes (utf8::escape_controls): the name stands in log lines, the workbook and the
  // images' notes, where an ESC or a line break must not act.
  std::string name;
  cv::Mat image;  // CV_8UC3, BGR, the file's own pixel size
};

// The widest target that is searched for: as wide as the widest capture (a page wider than the
// viewport is captured up to 4096 px wide), where the matcher may find it at any of its factors.
inline constexpr int MAX_TARGET_WIDTH = 4096;
// The most pixels a target may have (4096 x 4096): about 50 MB decoded, however the file
// packs them.
inline constexpr long long MAX_TARGET_PIXELS = 4096LL * 4096LL;

// The decodable .jpg/.jpeg/.png files directly inside `target_dir`, in listing order.
// A missing folder and undecodable files are reported through `log`. Pictures wider than
// MAX_TARGET_WIDTH or with more than MAX_TARGET_PIXELS are left out with a line of their
// own; for PNG and JPEG files the size in the file's header decides before anything is
// decoded, so a file that claims a huge size costs no memory. A decoder that throws counts
// as a file that does not decode. A `target_dir` that exists but cannot be listed throws
// std::filesystem::filesystem_error to the caller.
std::vector<TargetImage> load_targets(const std::filesystem::path& target_dir, const LogFn& log);

}  // namespace vantrel
