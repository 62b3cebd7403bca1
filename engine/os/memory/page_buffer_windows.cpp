#include "os/memory/page_buffer.h"

#include <windows.h>

#include <new>

namespace vantrel {

void* PageBuffer::allocate_pages(std::size_t bytes) {
  void* memory = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void PageBuffer::free_pages(void* data, std::size_t) noexcept {
  ::VirtualFree(data, 0, MEM_RELEASE);
}

}  // namespace vantrel
