#pragma once

// The process-wide list of launched browsers that end_all_browsers() (browser_client.h) ends.

#include <filesystem>
#include <functional>
#include <memory>

#include "cdp/cdp_transport.h"

namespace vantrel::cdp {

// Starts a browser with `spawn` and adds it and its profile folder to the list, in one step
// under the list's lock: once end_all_browsers() has begun, no browser is started any more
// (this throws std::runtime_error instead), and none started before escapes it. The process
// must stay alive until it is unregistered.
std::unique_ptr<BrowserProcess> spawn_live_browser(
    const std::function<std::unique_ptr<BrowserProcess>()>& spawn,
    const std::filesystem::path& folder);

// Removes the browser from the list, before its process is destroyed.
void unregister_live_browser(BrowserProcess* process) noexcept;

}  // namespace vantrel::cdp
