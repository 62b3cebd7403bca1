#include "os/memory/page_buffer.h"

#include <utility>

namespace vantrel {

PageBuffer::PageBuffer(std::size_t bytes) : size_(bytes) {
  if (bytes != 0) data_ = allocate_pages(bytes);
}

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void PageBuffer::release() noexcept {
  if (data_) free_pages(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace vantrel
