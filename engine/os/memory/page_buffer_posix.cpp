#include "os/memory/page_buffer.h"

#include <sys/mman.h>

#include <new>

namespace vantrel {

void* PageBuffer::allocate_pages(std::size_t bytes) {
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  // Large pages where the system offers them: a buffer of several MB is then touched in a
  // few faults instead of thousands. Only a hint; refused, the buffer works the same.
  ::madvise(memory, bytes, MADV_HUGEPAGE);
  return memory;
}

void PageBuffer::free_pages(void* data, std::size_t bytes) noexcept { ::munmap(data, bytes); }

}  // namespace vantrel
