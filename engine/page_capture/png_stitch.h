#pragma once

// Joins PNG images of equal width, top to bottom, into one PNG without decoding them to
// pixels and mostly without compressing again: each strip's compressed blocks are copied
// into one stream, except the first ones, which can still reach its first row; those are
// inflated, the first row is made independent of the row above, and they are deflated
// again. This is how a very tall screenshot, taken in strips, becomes one file in a
// fraction of the time and memory that decoding and encoding the whole image would take.

#include <cstdint>
#include <memory>
#include <vector>

namespace vantrel {

class PngStitcher {
 public:
  PngStitcher();
  ~PngStitcher();
  PngStitcher(const PngStitcher&) = delete;
  PngStitcher& operator=(const PngStitcher&) = delete;

  // Appends one strip below the previous ones. The strips must share width, bit depth 8,
  // colour type and be non-interlaced (as browsers write screenshots). Throws
  // std::runtime_error on a malformed or mismatching strip, std::logic_error once the
  // stitcher is spent.
  void add(const std::vector<unsigned char>& png);
  // The joined PNG; the stitcher is then spent. Throws std::logic_error when no strip was
  // added or it is already spent: that is the caller's mistake, not the data's.
  std::vector<unsigned char> finish();

  // Rows and columns joined so far.
  std::uint32_t height() const { return height_; }
  std::uint32_t width() const { return width_; }

 private:
  struct JoinedStream;
  std::vector<unsigned char> header_chunks_;  // ancillary chunks of the first strip
  std::vector<unsigned char> ihdr_;           // IHDR data of the first strip
  std::vector<unsigned char> compressed_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  unsigned bytes_per_pixel_ = 0;
  std::unique_ptr<JoinedStream> stream_;  // null once spent
};

}  // namespace vantrel
