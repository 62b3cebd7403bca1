#pragma once

#include <functional>
#include <string>

#include "engine/log.h"
#include "engine/stop_event.h"

namespace vantrel {

using StatusFn = std::function<void(int total_sites, int total_targets, int detected_count,
                                    const std::string& status_text)>;
using ProgressFn = std::function<void(int current, int total)>;

// One whole monitoring run over the sites of sites.xlsx and the pictures of targets/.
// Blocks until every site is detected, the stop flag is seen, or a failure ends it.
// status_cb and progress_cb may be empty. Failures during preparation (a captures folder
// that cannot be created, a targets entry that cannot be listed) are thrown to the caller.
void run_capture(const LogFn& log, const StopEvent& stop_event, const StatusFn& status_cb = {},
                 const ProgressFn& progress_cb = {});

}  // namespace vantrel
