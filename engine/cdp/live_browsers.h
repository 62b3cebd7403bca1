#pragma once

// The process-wide list of launched browsers that end_all_browsers() (browser_client.h) ends.

#include <filesystem>

#include "cdp/cdp_transport.h"

namespace vantrel::cdp {

// Adds a launched browser and its profile folder; the process must stay alive until it is
// unregistered.
void register_live_browser(BrowserProcess* process, const std::filesystem::path& folder);

// Removes the browser from the list, before its process is destroyed.
void unregister_live_browser(BrowserProcess* process) noexcept;

}  // namespace vantrel::cdp
