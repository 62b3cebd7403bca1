#include "browser/live_browsers.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel::cdp {

namespace {

// Every browser launched in this process and not yet discarded.
struct LiveBrowser {
  BrowserProcess* process;
  std::filesystem::path profile_folder;
};

std::mutex live_browsers_mutex;
std::vector<LiveBrowser> live_browsers;
bool closing = false;  // end_all_browsers has begun; guarded by the mutex

}  // namespace

std::unique_ptr<BrowserProcess> spawn_live_browser(
    const std::function<std::unique_ptr<BrowserProcess>()>& spawn,
    const std::filesystem::path& folder) {
  const std::lock_guard lock(live_browsers_mutex);
  if (closing) throw std::runtime_error("프로그램을 닫는 중이라 브라우저를 시작하지 않습니다");
  live_browsers.reserve(live_browsers.size() + 1);  // so that the push below cannot throw
  std::unique_ptr<BrowserProcess> process = spawn();
  live_browsers.push_back({process.get(), folder});
  return process;
}

void unregister_live_browser(BrowserProcess* process) noexcept {
  const std::lock_guard lock(live_browsers_mutex);
  std::erase_if(live_browsers, [process](const LiveBrowser& b) { return b.process == process; });
}

void end_all_browsers() noexcept {
  const std::lock_guard lock(live_browsers_mutex);
  closing = true;
  for (const LiveBrowser& browser : live_browsers) browser.process->kill_tree();
  for (const LiveBrowser& browser : live_browsers) {
    // The killed processes may take a moment to go; until then they can still hold files.
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(browser.profile_folder, ec);
      if (!ec && !std::filesystem::exists(browser.profile_folder, ec)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

}  // namespace vantrel::cdp
