#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/log.h"
#include "engine/matching/match_confirmation.h"
#include "engine/matching/target_images.h"
#include "engine/matching/template_matcher.h"
#include "engine/record/run_record.h"
#include "engine/settings.h"
#include "engine/stop_event.h"

namespace vantrel {

using StatusFn = std::function<void(int total_sites, int total_targets, int detected_count,
                                    const std::string& status_text)>;
using ProgressFn = std::function<void(int current, int total)>;

// What a screenshot found out about the page beside its picture.
struct CaptureFacts {
  // The address the page showed when it was captured, when it had gone on by itself to another
  // document after loading (a page that sends its visitor elsewhere when scrolled); else empty.
  std::string moved_to;
  // The whole page in pixels and the part of it that the capture holds, from its top left:
  // less when the capture was cut.
  int page_width = 0;
  int page_height = 0;
  int width = 0;
  int height = 0;

  bool cut() const { return width < page_width || height < page_height; }
};

// No browser of the kind asked for is on this computer (as opposed to one that did not start).
class BrowserNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operations a run performs on one browser-automation client, as plain function values.
// Every operation throws an exception with a readable message when it fails. A value of this
// type owns its client: the client lives as long as the last copy of these functions.
struct BrowserOps {
  std::function<void()> start;
  // channel "chrome" is the installed Google Chrome; no channel is the client's own Chromium
  // (on Windows, without one, Microsoft Edge). Throws BrowserNotFound when there is no such
  // browser, anything else when one was found and did not start.
  std::function<void(const std::optional<std::string>& channel)> launch;
  std::function<std::string()> new_page;  // returns the page's id
  std::function<void(const std::string& page, int width, int height)> set_viewport;
  std::function<void(const std::string& page, const std::string& url,
                     std::chrono::milliseconds timeout, const std::string& wait_until)>
      navigate;
  std::function<void(const std::string& page, const std::string& expression)> evaluate;
  // Captures the whole page into the PNG file at `path` and returns what it found out.
  std::function<CaptureFacts(const std::string& page, const std::filesystem::path& path)>
      screenshot;
  std::function<void(const std::string& page)> close_page;
  std::function<void()> close_browser;
  std::function<void()> stop;
  // Optional: the launched browser's name and version ("Google Chrome 120.0.6099.71").
  std::function<std::string()> browser_description;
  // Optional: from now on the client's page operations and its launch give up, failing, soon
  // after `stopped` answers true (within a tenth of a second), so that a stop need not wait
  // for a page that does not answer. close_page and close_browser are not cut short.
  std::function<void(std::function<bool()> stopped)> watch_stop;
};

// A fresh, unstarted browser-automation client behind BrowserOps, launching visible browsers;
// without a channel it takes the browser in `own_chromium_dir` when there is one there.
// The client is created here, on the calling thread; it stops itself when the last copy of
// the returned functions is destroyed.
BrowserOps make_client_browser(const std::filesystem::path& own_chromium_dir);
BrowserOps make_client_browser();  // with the `chromium` folder beside the executable

// Ends every browser that a run of this process launched and that still runs, with its
// process tree and profile folder, for the program's way out while a run may still be going
// on; that run's later browser calls then fail. Never throws; about a second per browser.
void end_all_browsers() noexcept;

// What a detection leaves, for the proof that is drawn outside the engine (the tear sheet and
// the run's report). Valid during the call only.
struct DetectionFacts {
  const VisitRow& row;  // the visit's row: evidence names, confirmation, reason so far
  const MatchResult& match;
  // The screenshot the search read; it stays there until the next visit begins.
  const std::filesystem::path& screenshot;
  const std::filesystem::path& evidence;  // the evidence image
  const std::filesystem::path& debug;     // the debug image, or empty when it was not written
  std::time_t captured_at;                // the moment of the evidence's name and notes
  const std::string& moved_to;            // as CaptureFacts says
};

// The run's record after a change: every site of the list, every visit so far and the targets.
// Valid during the call only.
struct RecordFacts {
  const std::vector<std::string>& urls;
  const std::vector<VisitRow>& rows;
  const std::vector<TargetImage>& targets;
};

// Everything a run takes from outside its arguments, so that tests can run it in a temporary
// base folder, with a fake clock and a scripted browser.
struct RunEnvironment {
  Paths paths;
  // Seconds since a fixed point, with fractions; only differences are used.
  std::function<double()> now;
  // Blocks for whole seconds.
  std::function<void(int seconds)> sleep_seconds;
  // Blocks for whole seconds or until `stopped` answers true; empty: sleep_seconds, which a stop
  // does not shorten.
  std::function<void(int seconds, const std::function<bool()>& stopped)> sleep_unless_stopped;
  // Makes the run's one client, on the run's thread, after the start banner.
  std::function<BrowserOps()> make_browser;
  // The screenshot search; empty means is_image_match.
  std::function<MatchResult(const cv::Mat& screen, const std::vector<TargetImage>& targets)> match;
  // The confirmation after a detection (confirm_match in the program); empty means none, and
  // the record and the evidence are then exactly those of the search alone.
  std::function<std::optional<ConfirmedMatch>(
      const cv::Mat& screen, const std::vector<TargetImage>& targets, const MatchResult& specified)>
      confirm;
  // Called after each detection's evidence is saved, then (once the row is in the record)
  // after the record changed: when the run has read its list and after every visit. Both may
  // be empty. They report their own failures; anything they throw is logged and the run goes on.
  std::function<void(const DetectionFacts& detection)> on_detection;
  std::function<void(const RecordFacts& record)> on_record;
};

// `paths`, a monotonic clock, real sleeps, make_client_browser() (the program's own Chromium
// beside the executable) and confirm_match: what the program uses, on its working paths or
// on others.
RunEnvironment product_environment(const Paths& paths);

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
