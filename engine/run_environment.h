#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/browser_ops.h"
#include "engine/matching/match_confirmation.h"
#include "engine/matching/target_images.h"
#include "engine/matching/template_matcher.h"
#include "engine/record/run_record.h"
#include "engine/settings.h"

namespace vantrel {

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
  // Blocks for whole seconds, or until `stopped` answers true if that comes first.
  std::function<void(int seconds, const std::function<bool()>& stopped)> sleep;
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

}  // namespace vantrel
