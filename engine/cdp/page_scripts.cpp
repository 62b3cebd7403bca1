#include "cdp/page_scripts.h"

#include <string>

namespace vantrel::cdp {

using std::chrono::milliseconds;

// Runs in every document before the page's own scripts: notes which elements the page gives
// to an IntersectionObserver, for the walk to hold the viewports that show them.
const char* const WATCH_SCRIPT = R"JS((() => {
  const Observer = window.IntersectionObserver;
  if (typeof Observer !== 'function') return;
  const watched = new Set();
  const of = new WeakMap();
  const mine = (observer) => {
    let set = of.get(observer);
    if (!set) { set = new Set(); of.set(observer, set); }
    return set;
  };
  const proto = Observer.prototype;
  const observe = proto.observe, unobserve = proto.unobserve, disconnect = proto.disconnect;
  proto.observe = function (target) {
    if (target instanceof Element) { watched.add(target); mine(this).add(target); }
    return observe.apply(this, arguments);
  };
  proto.unobserve = function (target) {
    watched.delete(target);
    mine(this).delete(target);
    return unobserve.apply(this, arguments);
  };
  proto.disconnect = function () {
    for (const target of mine(this)) watched.delete(target);
    of.delete(this);
    return disconnect.apply(this, arguments);
  };
  Object.defineProperty(window, '__vantrelWatched', { value: watched });
})();)JS";

namespace {

// The scrolling box that stands in for a document that does not scroll itself (its overflow
// hidden, or its content no taller than the viewport): the largest element that scrolls
// vertically and covers at least half the viewport's width and height. Null when the document
// scrolls or no such box exists. Kept on the window for the capture's later steps.
constexpr char FIND_SCROLLER[] = R"JS(const vantrelScroller = () => {
  const root = document.scrollingElement || document.documentElement;
  const overflow = (element) => element ? getComputedStyle(element).overflowY : 'visible';
  let viewport = overflow(document.documentElement);
  if (viewport === 'visible') viewport = overflow(document.body);
  const locked = viewport === 'hidden' || viewport === 'clip';
  let best = null, bestArea = 0;
  if (locked || root.scrollHeight <= innerHeight + 1) {
    for (const element of document.querySelectorAll('*')) {
      if (element === root || element.scrollHeight <= element.clientHeight + 1) continue;
      const style = overflow(element);
      if (style !== 'auto' && style !== 'scroll' && style !== 'overlay') continue;
      const box = element.getBoundingClientRect();
      const w = Math.min(box.right, innerWidth) - Math.max(box.left, 0);
      const h = Math.min(box.bottom, innerHeight) - Math.max(box.top, 0);
      if (w < innerWidth / 2 || h < innerHeight / 2 || w * h <= bestArea) continue;
      best = element;
      bestArea = w * h;
    }
  }
  Object.defineProperty(window, '__vantrelScroller', { value: best, configurable: true });
  return best;
};
const vantrelScrollTo = (target, y) => {
  try { target.scrollTo({ left: 0, top: y, behavior: 'instant' }); } catch (e) { target.scrollTo(0, y); }
};
const vantrelFrame = () => new Promise((done) => {
  requestAnimationFrame(() => setTimeout(done, 0));
  setTimeout(done, 100);
});
)JS";

}  // namespace

std::string walk_script(milliseconds budget, milliseconds view_budget, milliseconds view_time,
                        int cap) {
  return std::string("(async (budget, viewBudget, viewTime, cap) => {\n") + FIND_SCROLLER +
         R"JS(const box = vantrelScroller();
  const started = performance.now();
  let held = 0;
  const seen = new Set();
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  // A box that reaches below the viewport is stepped by the part of it that shows.
  const visible = () => box ? Math.max(1, Math.min(box.clientHeight,
      innerHeight - Math.max(0, box.getBoundingClientRect().top))) : innerHeight;
  const full = () => box ? box.scrollHeight : Math.max(document.documentElement.scrollHeight,
      document.body ? document.body.scrollHeight : 0);
  const bottom = () => Math.max(0, Math.min(cap, full()) - visible());
  // Whether the viewport shows, at least half of it (or half the viewport), something the page
  // watches or a frame that was not shown before.
  const due = () => {
    const watched = window.__vantrelWatched;
    let any = false;
    for (const element of [...(watched || []), ...document.querySelectorAll('iframe')]) {
      if (seen.has(element) || !element.isConnected) continue;
      const r = element.getBoundingClientRect();
      const area = r.width * r.height;
      const w = Math.min(r.right, innerWidth) - Math.max(r.left, 0);
      const h = Math.min(r.bottom, innerHeight) - Math.max(r.top, 0);
      if (area <= 0 || w <= 0 || h <= 0) continue;
      if (w * h < 0.5 * Math.min(area, innerWidth * innerHeight)) continue;
      seen.add(element);
      any = true;
    }
    return any;
  };
  const step = Math.max(visible(), 100);
  for (let y = 0; ; y = Math.min(y + step, bottom())) {
    vantrelScrollTo(box || window, y);
    await vantrelFrame();
    await vantrelFrame();
    if (held < viewBudget && due()) {
      const from = performance.now();
      await sleep(Math.min(viewTime, viewBudget - held));
      held += performance.now() - from;
    }
    if (y >= bottom() || performance.now() - started - held > budget) break;
  }
})()JS" + std::to_string(budget.count()) +
         ", " + std::to_string(view_budget.count()) + ", " + std::to_string(view_time.count()) +
         ", " + std::to_string(cap) + ")";
}

// The capture shows the page from its top, as a visitor first sees it: fixed and sticky
// parts stand where they stand at the top, not where the last screen of the walk (or the
// run's own scroll to the bottom) would put them. Lazy images are switched to eager (the
// capture draws the whole page, not just the viewport) and all images get up to 1.5 s;
// then two animation frames paint the top, and the transitions and animations that fixed or
// sticky parts run (a bar that fades in at the top) get up to 0.5 s to end. Timers race every
// wait, so a page that never paints cannot hold the capture.
std::string back_to_top_script() {
  return std::string("(async () => {\n") + FIND_SCROLLER + R"JS(
  const box = window.__vantrelScroller;
  vantrelScrollTo(window, 0);
  if (box && box.isConnected) vantrelScrollTo(box, 0);
  const images = Array.from(document.images);
  for (const image of images) { if (image.loading === 'lazy') image.loading = 'eager'; }
  const pending = images.filter((image) => !image.complete).map((image) => new Promise((done) => {
    image.addEventListener('load', done, { once: true });
    image.addEventListener('error', done, { once: true });
  }));
  const timer = (ms) => new Promise((done) => setTimeout(done, ms));
  if (pending.length > 0) await Promise.race([Promise.all(pending), timer(1500)]);
  await Promise.race([
    new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
    timer(300),
  ]);
  const pinned = (element) => {
    for (; element instanceof Element; element = element.parentElement) {
      const position = getComputedStyle(element).position;
      if (position === 'fixed' || position === 'sticky') return true;
    }
    return false;
  };
  const moving = document.getAnimations ? document.getAnimations().filter((animation) =>
      animation.playState === 'running' && animation.effect && pinned(animation.effect.target))
      : [];
  if (moving.length > 0) {
    await Promise.race([Promise.all(moving.map((a) => a.finished.catch(() => {}))), timer(500)]);
    await Promise.race([vantrelFrame(), timer(100)]);
  }
})())JS";
}

// The scrolling box's place, for a capture through it (see FIND_SCROLLER); null without one.
std::string scroller_geometry_script() {
  return std::string("(() => {\n") + FIND_SCROLLER + R"JS(
  const box = vantrelScroller();
  if (!box) return null;
  const top = Math.max(0, Math.round(box.getBoundingClientRect().top + box.clientTop));
  return { top, shown: Math.max(1, Math.min(box.clientHeight, innerHeight - top)),
           content: box.scrollHeight, width: innerWidth, viewport: innerHeight };
})())JS";
}

// Scrolls the box found before to `y`, lets it paint, and returns where it stands.
std::string scroll_box_script(int y) {
  return std::string("(async (y) => {\n") + FIND_SCROLLER + R"JS(
  const box = window.__vantrelScroller;
  if (!box) return -1;
  vantrelScrollTo(box, y);
  await vantrelFrame();
  await vantrelFrame();
  return Math.round(box.scrollTop);
})()JS" + std::to_string(y) +
         ")";
}

// Resolves once the document has been parsed.
const char* const DOCUMENT_PARSED_SCRIPT =
    "new Promise((done) => document.readyState !== 'loading' ? done()"
    " : addEventListener('DOMContentLoaded', done))";

// Runs in every document of a page before the page's own scripts: print() does nothing, for
// a print preview holds the page until someone answers it (the browser's printing
// preference does not stop it). The property cannot be redefined or deleted.
const char* const NO_PRINT_SCRIPT =
    "Object.defineProperty(window, 'print', {value: function print() {}, writable: false,"
    " configurable: false});";

}  // namespace vantrel::cdp
