/*
 * Loads an image in two steps, bytes then decoding; a runtime_error while reading becomes an empty
 * matrix, like an empty file.
 */
#include "engine/matching/image_io.h"

#include <stdexcept>
#include <vector>

#include "os/fs_util.h"

namespace vantrel {

cv::Mat read_image(const std::filesystem::path& path, int flags) {
  std::vector<unsigned char> bytes;
  try {
    bytes = read_file_bytes(path);
  } catch (const std::runtime_error&) {
    return {};
  }
  if (bytes.empty()) return {};
  return cv::imdecode(bytes, flags);
}

}  // namespace vantrel
