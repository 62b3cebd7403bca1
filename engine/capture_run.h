#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/browser_ops.h"
#include "engine/log.h"
#include "engine/run_environment.h"
#include "engine/stop_event.h"

namespace vantrel {

using StatusFn = std::function<void(int total_sites, int total_targets, int detected_count,
                                    const std::string& status_text)>;
using ProgressFn = std::function<void(int current, int total)>;

// One run as its caller asks for it.
struct RunParameters {
  RunEnvironment env;
  LogFn log;
  const StopEvent& stop_event;
  StatusFn status_cb = {};      // may be empty
  ProgressFn progress_cb = {};  // may be empty
  // Set by a caller that keeps the run's log file itself (the window, whose own lines belong
  // in it too): every line then goes to `log` alone, and this moment stamps the result
  // workbook as it stamps the caller's run_log_path. Empty: the run keeps its own log file in
  // captures, stamped with its start, and every line goes to that file, then to `log`.
  std::optional<std::time_t> run_start = std::nullopt;
};

// What a run leaves.
struct RunResult {
  int sites = 0;                   // the sites of the list
  int detected = 0;                // the detections of the run
  std::filesystem::path workbook;  // empty when the run ended before its first visit
  std::filesystem::path log_file;  // the run's own log file; empty when the caller keeps it
};

// One whole monitoring run over the sites of sites.xlsx and the pictures of targets/ under
// `run.env.paths`: the engine's one entry to a run. Blocks until every site is detected, the
// stop flag is seen, or a failure ends it. Beside the evidence, a run leaves its result
// workbook in captures (engine/record/run_record.h). Failures of the browser, the matcher,
// the evidence writer and the callbacks after preparation are logged and end the visit or the
// run; they do not leave this call. What does reach the caller: failures during preparation (a
// captures folder that cannot be created, a targets entry that cannot be listed), and an
// exception that `log` throws while the run reports the failure that ends it. On every way out
// the open page and the browser are closed and the client is stopped first.
RunResult run_capture(const RunParameters& run);

}  // namespace vantrel
