// Replaces the global operator new and delete of the program that links this file, to count
// what is asked of them. Kept apart from the tests so that no call site sees both halves
// inlined.

#include "xlsx/new_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> requested{0};

}  // namespace

std::size_t vantrel::test::bytes_requested_from_new() { return requested.load(); }

void* operator new(std::size_t size) {
  requested.fetch_add(size, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
