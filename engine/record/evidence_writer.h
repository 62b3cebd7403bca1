#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "engine/matching/match_confirmation.h"
#include "engine/matching/template_matcher.h"
#include "engine/record/url_domain.h"

namespace vantrel {

// `text` made fit to stand in a file name on every platform: each character that Windows
// forbids in a file name (\ / : * ? " < > | and the control characters U+0000 to U+001F
// and U+007F) becomes "_". Other bytes, UTF-8 sequences included, stay as they are.
std::string safe_file_name_part(std::string_view text);

// What save_evidence wrote.
struct EvidenceFiles {
  std::filesystem::path evidence;  // the evidence image
  std::filesystem::path debug;     // the debug image, or empty when it could not be written
  std::time_t written_at = 0;      // the moment of the names' timestamp and the notes
  // The extra crop of the confirmed area, when one was written.
  std::optional<std::filesystem::path> confirmed;
  std::string confirmed_failure;  // why the extra crop could not be written, or empty
};

// save_evidence: writes "debug_{domain}.png" (the screen with the match outlined in green,
// drawn into `screen`) and the evidence crop "{domain}_{target}_{timestamp}.png" into
// `save_dir` (the captures folder); returns what it wrote. An evidence name that exists
// already (two detections on one label within one second) gets "_2", "_3", ... before ".png"
// (unused_file_path) instead of replacing the earlier proof; the debug image is replaced. {domain}
// and {target} pass through safe_file_name_part. The crop is cut from the file at `screenshot_path`
// in its own pixel format, at most VIEWPORT_WIDTH x VIEWPORT_HEIGHT, from the left edge at the
// match's height. Throws on any failure but a failed debug write (std::invalid_argument for a match
// without location or target name, std::runtime_error for an unreadable screenshot or an evidence
// image that cannot be written); files already written stay. `moved_to`, when not empty, is the
// address the page had gone on to when it was captured; the images' Comment note names it after the
// match.

// `confirmed` is the confirmation of the same search, if any. Without one the record and the
// images are those of the search alone. With one, the Comment note (after the final address, if
// any) of both images goes on with " / 확인: " and confirmation_text; the debug image also outlines
// the confirmed box in magenta when it is not the specified one; and when confirmation_differs, a
// crop of the confirmed area is cut as the evidence is, from the left edge at the confirmed box's
// height, and written as "{domain}_{confirmed target}_{timestamp}_확인.png" beside the
// evidence. A failure to write the extra crop is returned, not thrown, once the evidence
// stands.
EvidenceFiles save_evidence(cv::Mat& screen, const std::filesystem::path& screenshot_path,
                            const MatchResult& match, const std::string& url,
                            const std::filesystem::path& save_dir, const std::string& moved_to = {},
                            const std::optional<ConfirmedMatch>& confirmed = std::nullopt);

}  // namespace vantrel
