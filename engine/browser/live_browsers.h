#pragma once

// The process-wide list of launched browsers that end_all_browsers() ends.

#include <filesystem>
#include <functional>
#include <memory>

#include "browser/transport.h"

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

// Ends every browser that any client of this process has launched and that is still running:
// kills each browser's process tree and removes its profile folder. For the program's way out
// while a run may still be going on another thread; that run's later calls then fail.
// Never throws; bounded in time (about a second per browser at most).
void end_all_browsers() noexcept;

}  // namespace vantrel::cdp
