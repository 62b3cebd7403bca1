#pragma once

#include <atomic>

namespace vantrel {

// The stop flag shared by the window and a run: any thread may set, clear and test it.
class StopEvent {
 public:
  void set() noexcept { flag_.store(true, std::memory_order_release); }
  void clear() noexcept { flag_.store(false, std::memory_order_release); }
  bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace vantrel
