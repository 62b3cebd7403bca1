#pragma once

// The JavaScript that the client runs in pages, as expression texts for Runtime.evaluate or
// Page.addScriptToEvaluateOnNewDocument.

#include <chrono>
#include <string>

namespace vantrel::cdp {

// The scripts that measure and move the page run in an isolated world of ours (WORLD_NAME),
// where the page's scripts cannot reach or change what they use.
inline constexpr char WORLD_NAME[] = "vantrel";

// Runs in the page's own world of every document before the page's own scripts: tells our
// world, by events of the name `channel` that only the two know, which elements the page gives
// to an IntersectionObserver, with functions that look like the browser's own.
std::string watch_script(const std::string& channel);

// Runs in our world of every document before the page's own scripts: keeps what watch_script
// tells (window.__vantrelWatched there), for the walk to hold the viewports that show it.
std::string world_script(const std::string& channel);

// Runs in every document of a page before the page's own scripts: print() does nothing.
extern const char* const NO_PRINT_SCRIPT;

// Resolves once the document has been parsed.
extern const char* const DOCUMENT_PARSED_SCRIPT;

// Walks the page (or the scrolling box that stands in for it) down one viewport a step, two
// animation frames each, until the bottom, `cap` pixels or `budget`. A step that first shows
// what may still load when seen (a frame; a watched element that is empty or of a common
// advertisement size) is held until that has filled or loaded, `view_time` at most, all holds
// together `view_budget` at most. Resolves to {held (ms), holds, steps}.
std::string walk_script(std::chrono::milliseconds budget, std::chrono::milliseconds view_budget,
                        std::chrono::milliseconds view_time, int cap);

// Brings the page back to its top and lets its images and pinned parts settle (bounded).
std::string back_to_top_script();

// The scrolling box's place ({top, shown, content, client, width, viewport}), or null without
// one.
std::string scroller_geometry_script();

// Scrolls the box found by the other scripts to `y`, lets it paint and returns where it
// stands (-1 without a box).
std::string scroll_box_script(int y);

// The rows the page's frames of documents we cannot read stand in ({viewport, width, rows:
// [[top, bottom], ...]} in CSS pixels of the page at its top), frames nested in readable
// frames included: such a frame may be drawn by a renderer of its own, which paints only what
// the viewport shows.
std::string frame_rows_script();

// Scrolls the page (the window) to `y`, lets it paint and returns where it stands.
std::string scroll_window_script(int y);

// Resolves after the page's next animation frame, 100 ms at most.
extern const char* const FRAME_WAIT_SCRIPT;

}  // namespace vantrel::cdp
