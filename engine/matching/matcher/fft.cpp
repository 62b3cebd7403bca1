/*
 * Runs real 2-D transforms and correlations through pocketfft and supplies the memory hooks
 * pocketfft's allocations can be routed to. The transform functions only forward to bodies
 * included into an unnamed namespace here, so this build of them stays private to the file. Work
 * buffers pass through one process-wide shelf: a request takes a block of exactly its size or
 * falls back to malloc, and a release shelves the block or frees it.
 */
#include "engine/matching/matcher/fft.h"

#include <array>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "engine/matching/matcher/pocketfft.h"

namespace vantrel::matcher_fft {

void* aligned_block(std::size_t alignment, std::size_t bytes) {
#if !defined(_MSC_VER) && (!defined(__MINGW32__) || defined(_GLIBCXX_HAVE_ALIGNED_ALLOC))
  // Rounds up: 100 bytes at alignment 64 give 163 / 64 * 64 = 128.
  return std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
#else
  // pocketfft takes aligned_alloc only where the library has it, so this is never called.
  (void)alignment;
  return std::malloc(bytes);
#endif
}

namespace {

// The blocks given back, by size; a block starts with its size, its memory follows.
class BlockShelf {
 public:
  // A multiple of malloc's alignment, so the memory after it is aligned as malloc's own.
  static constexpr std::size_t header = 64;
  static constexpr std::size_t kept = 64;

  void* take(std::size_t bytes) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = 0; i < count_; ++i) {
        if (sizes_[i] == bytes) {
          char* block = blocks_[i];
          // The last entry fills the gap, keeping the first `count_` entries dense; order doesn't
          // matter.
          --count_;
          blocks_[i] = blocks_[count_];
          sizes_[i] = sizes_[count_];
          return block + header;
        }
      }
    }
    auto* block = static_cast<char*>(std::malloc(bytes + header));
    if (!block) return nullptr;
    // Written once; it stays valid while the block is shelved, so reuse needn't write it again.
    std::memcpy(block, &bytes, sizeof bytes);
    return block + header;
  }

  void give_back(void* memory) {
    if (!memory) return;
    char* block = static_cast<char*>(memory) - header;
    std::size_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // The limit covers blocks of all sizes together.
      if (count_ < kept) {
        blocks_[count_] = block;
        sizes_[count_] = bytes;
        ++count_;
        return;
      }
    }
    std::free(block);
  }

 private:
  std::mutex mutex_;
  std::array<char*, kept> blocks_{};
  std::array<std::size_t, kept> sizes_{};
  std::size_t count_ = 0;
};

BlockShelf& block_shelf() {
  static BlockShelf* shelf = new BlockShelf;  // never destroyed: blocks may come back at exit
  return *shelf;
}

}  // namespace

void* pooled_block(std::size_t bytes) { return block_shelf().take(bytes); }

void release_pooled_block(void* block) { block_shelf().give_back(block); }

namespace {

#include "engine/matching/matcher/fft_transforms.h"

}  // namespace

// `filled` must not exceed `rows`: their difference becomes an unsigned byte count for clearing.
void forward(float* plane, int rows, int cols, int filled) {
  forward_plane(plane, rows, cols, filled);
}

// Neither direction normalises, so a `scale` of 1 / (rows * cols) restores forward's input.
void inverse(float* plane, int rows, int cols, int wanted, float scale) {
  inverse_plane(plane, rows, cols, wanted, scale);
}

// With 8 lanes, 10 x 30 takes 2 groups * 16 padded rows * 16 floats = 512.
std::size_t grouped_floats(int rows, int cols) { return grouped_floats_of(rows, cols); }

void forward_grouped(const RealRows& source, int rows, int cols, int filled, float* spectrum) {
  forward_grouped_plane(source, rows, cols, filled, spectrum);
}

// inverse_rows must get the same `cols`, which sets the spacing of the blocks in `middle`.
void inverse_columns(const StripProduct* strips, int strip_count, const float* const* b, int rows,
                     int cols) {
  inverse_columns_plane(strips, strip_count, b, rows, cols);
}

void inverse_rows(const float* middle, int cols, int wanted, float scale, RowSink take,
                  void* context) {
  inverse_rows_plane(middle, cols, wanted, scale, take, context);
}

}  // namespace vantrel::matcher_fft
