#include "support/image_files.h"

#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "os/atomic_file.h"
#include "os/fs_util.h"

namespace vantrel::test {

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

}  // namespace vantrel::test
