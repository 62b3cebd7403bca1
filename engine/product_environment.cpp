#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "engine/matching/match_confirmation.h"
#include "engine/run_environment.h"

namespace vantrel {

namespace {

// How often a wait of the product looks at the stop flag.
constexpr std::chrono::milliseconds STOP_POLL{50};

}  // namespace

RunEnvironment product_environment(const Paths& paths) {
  RunEnvironment env;
  env.paths = paths;
  // Monotonic, so that a change of the system clock during a run cannot distort the duration.
  env.now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  env.sleep = [](int seconds, const std::function<bool()>& stopped) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stopped()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(STOP_POLL, end - now));
    }
  };
  env.make_browser = [] { return make_client_browser(); };
  env.confirm = confirm_match;
  return env;
}

}  // namespace vantrel
