#pragma once

#include <cstddef>

namespace vantrel {

// A zero-filled block of memory taken from the operating system in whole pages (mmap,
// VirtualAlloc) and handed back when the object goes. For large work buffers that must not
// linger in the C heap, or move its thresholds, after use. Throws std::bad_alloc when the
// system refuses. Move-only; the pointer stays valid until destruction.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t bytes);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release() noexcept;

  // The operating system's side, one implementation per platform.
  static void* allocate_pages(std::size_t bytes);  // throws std::bad_alloc
  static void free_pages(void* data, std::size_t bytes) noexcept;

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vantrel
