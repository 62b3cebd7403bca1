#pragma once

#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace vantrel {

// cv::imread without handing the path to OpenCV (which cannot open non-ASCII paths on
// Windows): the bytes are read through the file system and decoded with cv::imdecode and
// the same flags. Returns an empty matrix when the file cannot be read or decoded, as
// cv::imread does; exceptions that the decoder itself raises pass through.
cv::Mat read_image(const std::filesystem::path& path, int flags = cv::IMREAD_COLOR);

}  // namespace vantrel
