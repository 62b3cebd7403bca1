#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <QImage>
#include <QRect>
#include <opencv2/core.hpp>

#include "engine/matching/match_confirmation.h"

namespace vantrel {

// A tear sheet: one picture of a detection that a client can paste into a slide. A caption band
// drawn by the program (addresses, local time with its offset, the target with a thumbnail,
// the judgement, the program), then two panels of the page's own pixels: its first viewport,
// where the site's header is, and the region around the match with the match outlined; under
// them the SHA-256 of the evidence and debug images.

// What a tear sheet says.
struct TearSheetFacts {
  std::string url;       // the address visited
  std::string moved_to;  // the address the page ended on, when it moved; else empty
  std::time_t captured_at = 0;
  std::string target_name;
  cv::Mat target;  // the target's picture (BGR), for the thumbnail; may be empty
  double similarity = 0.0;
  cv::Rect match;  // in screenshot pixels
  std::optional<ConfirmedMatch> confirmed;
  std::string evidence_name;
  std::string evidence_sha256;
  std::string debug_name;  // empty when the debug image was not written
  std::string debug_sha256;
};

// Where a tear sheet's parts are, in its pixels.
struct TearSheetLayout {
  static constexpr int WIDTH = 1400;
  static constexpr int MARGIN = 20;
  static constexpr int BAND_HEIGHT = 250;
  static constexpr int LABEL_HEIGHT = 34;
  static constexpr int PANEL_WIDTH = (WIDTH - 3 * MARGIN) / 2;
  static constexpr int PANEL_HEIGHT = PANEL_WIDTH * 970 / 1370;
  static constexpr int FOOTER_HEIGHT = 150;
  static constexpr int HEIGHT =
      BAND_HEIGHT + MARGIN + LABEL_HEIGHT + PANEL_HEIGHT + MARGIN + FOOTER_HEIGHT;

  static QRect band() { return {0, 0, WIDTH, BAND_HEIGHT}; }
  static QRect first_panel() {
    return {MARGIN, BAND_HEIGHT + MARGIN + LABEL_HEIGHT, PANEL_WIDTH, PANEL_HEIGHT};
  }
  static QRect match_panel() {
    return {2 * MARGIN + PANEL_WIDTH, BAND_HEIGHT + MARGIN + LABEL_HEIGHT, PANEL_WIDTH,
            PANEL_HEIGHT};
  }
  static QRect footer() { return {0, HEIGHT - FOOTER_HEIGHT, WIDTH, FOOTER_HEIGHT}; }
};

// The colour of the caption band where no text is drawn: a slate that a page rarely shows
// over a whole band, with a border of its own.
inline constexpr unsigned BAND_RGB = 0x1E293B;
// The outline around the match in the region panel.
inline constexpr unsigned OUTLINE_RGB = 0xE11D48;

// The part of a screenshot of `screen_size` that the region panel shows for `match`: the match
// with room around it, in the panel's proportions where the screenshot allows.
cv::Rect match_region(cv::Size screen_size, const cv::Rect& match);

// The tear sheet of `facts` on `screenshot` (BGR or BGRA, the page as captured, without
// outlines). Needs a QGuiApplication for its fonts; any thread.
QImage draw_tear_sheet(const TearSheetFacts& facts, const cv::Mat& screenshot);

// "{the evidence's name without .png}_증빙.png" beside it.
std::filesystem::path tear_sheet_path(const std::filesystem::path& evidence);

// The lowercase hex SHA-256 of a file's bytes. Throws std::runtime_error (Korean) when the file
// cannot be read.
std::string file_sha256(const std::filesystem::path& path);

// Encodes `sheet` as PNG with the evidence's notes kind (address, time, program) and writes it
// atomically to `path`. Throws std::runtime_error with a Korean message on failure.
void save_tear_sheet(const QImage& sheet, const TearSheetFacts& facts,
                     const std::filesystem::path& path);

}  // namespace vantrel
