#include "os/atomic_file.h"

#include <utility>

namespace vantrel {

AtomicFile::AtomicFile(std::filesystem::path path) : path_(std::move(path)), part_(path_) {
  part_ += PART_SUFFIX;
}

AtomicFile::~AtomicFile() { discard(); }

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      part_(std::move(other.part_)),
      pending_(std::exchange(other.pending_, false)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    part_ = std::move(other.part_);
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

std::error_code AtomicFile::commit() noexcept {
  std::error_code ec;
  if (!pending_) return std::make_error_code(std::errc::invalid_argument);
  std::filesystem::rename(part_, path_, ec);
  if (ec) {
    discard();
  } else {
    pending_ = false;
  }
  return ec;
}

void AtomicFile::discard() noexcept {
  if (!pending_) return;
  pending_ = false;
  std::error_code ignored;
  std::filesystem::remove(part_, ignored);
}

}  // namespace vantrel
