#include "os/process/process.h"

namespace vantrel {

namespace {

constexpr std::size_t OUTPUT_TAIL_BYTES = 16 * 1024;

}  // namespace

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

void ChildProcess::OutputTail::keep(const char* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  text_.append(data, size);
  if (text_.size() > OUTPUT_TAIL_BYTES) text_.erase(0, text_.size() - OUTPUT_TAIL_BYTES);
}

void ChildProcess::OutputTail::close() noexcept {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::string ChildProcess::OutputTail::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

bool ChildProcess::OutputTail::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return closed_; });
}

}  // namespace vantrel
