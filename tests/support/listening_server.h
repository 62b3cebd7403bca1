#pragma once

#include <chrono>
#include <stdexcept>
#include <thread>

namespace vantrel::test {

// Runs the accept loop of a bound cpp-httplib `server` on a thread of its own and returns
// that thread once the loop has begun. The server's stop() does nothing before then, so a
// server stopped right after it was started would otherwise go on listening and its thread
// would never end.
template <typename Server>
std::thread listen_in_background(Server& server) {
  std::thread thread([&server] { server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      server.stop();
      thread.join();
      throw std::runtime_error("the test server's accept loop did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return thread;
}

}  // namespace vantrel::test
