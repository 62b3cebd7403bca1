#pragma once

#include <filesystem>

#include <opencv2/core.hpp>

namespace vantrel::test {

// cv::imwrite without handing the path to OpenCV: the image is encoded in the format its
// extension names and written through AtomicFile. False on any failure to encode or write.
bool write_image(const std::filesystem::path& path, const cv::Mat& image);

}  // namespace vantrel::test
