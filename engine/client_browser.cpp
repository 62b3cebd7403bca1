#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "browser/live_browsers.h"
#include "engine/browser_ops.h"
#include "engine/settings.h"
#include "page_capture/browser_client.h"

// The run's browser operations on our own DevTools client (page_capture/browser_client.h).

namespace vantrel {

BrowserOps make_client_browser(const std::filesystem::path& own_chromium_dir) {
  auto client = std::make_shared<cdp::Client>();
  BrowserOps ops;
  ops.start = [client] { client->start(); };
  ops.launch = [client, own_chromium_dir](const std::optional<std::string>& channel) {
    cdp::LaunchOptions options;
    options.channel = channel;
    options.own_chromium_dir = own_chromium_dir;
    options.headless = false;
    try {
      client->launch(options);
    } catch (const cdp::BrowserNotFound& e) {
      throw BrowserNotFound(e.what());
    }
  };
  ops.new_page = [client] { return client->new_page(); };
  ops.set_viewport = [client](const std::string& page, int width, int height) {
    client->set_viewport(page, width, height);
  };
  ops.navigate = [client](const std::string& page, const std::string& url,
                          std::chrono::milliseconds timeout, const std::string& wait_until) {
    client->navigate(page, url, timeout, wait_until);
  };
  ops.evaluate = [client](const std::string& page, const std::string& expression) {
    // The run's own scripts (its scroll to the bottom) run where the page cannot change them.
    client->evaluate(page, expression, cdp::World::own);
  };
  ops.screenshot = [client](const std::string& page, const std::filesystem::path& path) {
    const cdp::CaptureInfo info = client->screenshot_full_page(page, path);
    return CaptureFacts{info.moved_to, info.page_width, info.page_height, info.width, info.height};
  };
  ops.close_page = [client](const std::string& page) { client->close_page(page); };
  ops.close_browser = [client] { client->close_browser(); };
  ops.stop = [client] { client->stop(); };
  ops.browser_description = [client] { return client->browser_description(); };
  ops.watch_stop = [client](std::function<bool()> stopped) {
    client->set_stop_check(std::move(stopped));
  };
  return ops;
}

BrowserOps make_client_browser() { return make_client_browser(app_paths().base_dir / "chromium"); }

void end_all_browsers() noexcept { cdp::end_all_browsers(); }

}  // namespace vantrel
