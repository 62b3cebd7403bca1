#pragma once

// The JavaScript that the client runs in pages, as expression texts for Runtime.evaluate or
// Page.addScriptToEvaluateOnNewDocument.

#include <chrono>
#include <string>

namespace vantrel::cdp {

// Runs in every document before the page's own scripts: notes which elements the page gives
// to an IntersectionObserver (window.__vantrelWatched), for the walk to hold the viewports
// that show them.
extern const char* const WATCH_SCRIPT;

// Runs in every document of a page before the page's own scripts: print() does nothing.
extern const char* const NO_PRINT_SCRIPT;

// Resolves once the document has been parsed.
extern const char* const DOCUMENT_PARSED_SCRIPT;

// Walks the page (or the scrolling box that stands in for it) down one viewport a step, two
// animation frames each, until the bottom, `cap` pixels or `budget`; a step that first shows
// something the page watches is held `view_time`, all holds together `view_budget` at most.
std::string walk_script(std::chrono::milliseconds budget, std::chrono::milliseconds view_budget,
                        std::chrono::milliseconds view_time, int cap);

// Brings the page back to its top and lets its images and pinned parts settle (bounded).
std::string back_to_top_script();

// The scrolling box's place ({top, shown, content, width, viewport}), or null without one.
std::string scroller_geometry_script();

// Scrolls the box found by the other scripts to `y`, lets it paint and returns where it
// stands (-1 without a box).
std::string scroll_box_script(int y);

}  // namespace vantrel::cdp
