#include "engine/matching/image_io.h"

#include <stdexcept>
#include <vector>

#include "os/atomic_file.h"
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

bool write_image(const std::filesystem::path& path, const cv::Mat& image) {
  std::vector<unsigned char> encoded;
  if (!cv::imencode(path_to_utf8(path.extension()), image, encoded)) return false;
  try {
    write_file_atomically(path, encoded.data(), encoded.size());
  } catch (const FileWriteError&) {
    return false;
  }
  return true;
}

}  // namespace vantrel
