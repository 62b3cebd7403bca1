#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/log.h"

namespace vantrel {

// One loaded target picture.
struct TargetImage {
  std::string name;  // the file name as the folder listing gives it (UTF-8)
  cv::Mat image;     // CV_8UC3, BGR, the file's own pixel size
};

// The decodable .jpg/.jpeg/.png files directly inside TARGET_DIR, in listing order.
// A missing folder and undecodable files are reported through `log`. A TARGET_DIR that
// exists but cannot be listed throws std::filesystem::filesystem_error to the caller.
std::vector<TargetImage> load_targets(const LogFn& log);

// The same for another folder.
std::vector<TargetImage> load_targets(const std::filesystem::path& target_dir, const LogFn& log);

}  // namespace vantrel
