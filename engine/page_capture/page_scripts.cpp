#include "page_capture/page_scripts.h"

#include <string>

namespace vantrel::cdp {

using std::chrono::milliseconds;

// The page's world learns nothing of ours but three methods of IntersectionObserver.prototype
// that look and act as they did: each is a Proxy of the browser's own function (calls, name,
// length and the absence of a prototype are the original's), and Function.prototype.toString,
// itself such a Proxy, gives the original's text for them. Every call tells our world what it
// watches, by an event of the channel's name dispatched on the document with the element as its
// relatedTarget and in its detail what was done (observe 0, unobserve 1, disconnect 2), the
// observer's highest threshold in percent and the observer's number. Whatever this code needs is
// taken before the page's scripts run, so a page that changes its built-ins later changes
// nothing here; whatever fails is left, and the page's call goes on as the browser's own.
std::string watch_script(const std::string& channel) {
  return R"JS(((channel) => {
  const Observer = window.IntersectionObserver;
  if (typeof Observer !== 'function') return;
  const proto = Observer.prototype;
  const apply = Reflect.apply;
  const describe = Object.getOwnPropertyDescriptor;
  const define = Object.defineProperty;
  const weakGet = WeakMap.prototype.get, weakSet = WeakMap.prototype.set;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const nodeType = describe(Node.prototype, 'nodeType').get;
  const thresholds = describe(proto, 'thresholds').get;
  const MouseEventType = MouseEvent;
  const ProxyType = Proxy;
  const max = Math.max, round = Math.round;
  const doc = document;
  const originals = new WeakMap();
  const numbers = new WeakMap();
  let count = 0;
  const tell = (observer, kind, target) => {
    let number = apply(weakGet, numbers, [observer]);
    if (number === undefined) { number = ++count; apply(weakSet, numbers, [observer, number]); }
    const list = apply(thresholds, observer, []);
    let level = 0;
    for (let i = 0; i < list.length; ++i) level = max(level, round(list[i] * 100));
    apply(dispatch, doc, [new MouseEventType(channel, { relatedTarget: target, bubbles: false,
        cancelable: false, composed: false, detail: kind + 4 * level + 512 * number })]);
  };
  const hook = (object, name, replacement) => {
    const descriptor = describe(object, name);
    if (!descriptor || typeof descriptor.value !== 'function') return;
    const original = descriptor.value;
    const proxy = new ProxyType(original, { __proto__: null, apply: (target, self, args) => {
      try { replacement(self, args); } catch (e) {}
      return apply(target, self, args);
    } });
    apply(weakSet, originals, [proxy, original]);
    descriptor.value = proxy;
    define(object, name, descriptor);
  };
  const element = (target) => { try { return apply(nodeType, target, []) === 1; } catch (e) { return false; } };
  // toString answers for a Proxy of ours, itself included, with the original's text.
  const text = Function.prototype.toString;
  const textProxy = new ProxyType(text, { __proto__: null, apply: (target, self, args) => {
    const original = apply(weakGet, originals, [self]);
    return apply(target, original === undefined ? self : original, args);
  } });
  apply(weakSet, originals, [textProxy, text]);
  define(Function.prototype, 'toString', { ...describe(Function.prototype, 'toString'),
    value: textProxy });
  hook(proto, 'observe', (self, args) => { if (element(args[0])) tell(self, 0, args[0]); });
  hook(proto, 'unobserve', (self, args) => { if (element(args[0])) tell(self, 1, args[0]); });
  hook(proto, 'disconnect', (self) => tell(self, 2, null));
})(')JS" +
         channel + "')";
}

// Our world's half: keeps, as window.__vantrelWatched of our world, each element that an
// observer of the page watches, with the observers' numbers and their highest threshold. The
// first listener of the document, it keeps the events from everyone else.
std::string world_script(const std::string& channel) {
  return R"JS(((channel) => {
  const watched = new Map();
  document.addEventListener(channel, (event) => {
    event.stopImmediatePropagation();
    const code = event.detail, kind = code & 3, level = (code >> 2) & 127, observer = code >> 9;
    const forget = (element, entry) => {
      entry.by.delete(observer);
      if (entry.by.size === 0) watched.delete(element);
    };
    if (kind === 2) {
      for (const [element, entry] of watched) forget(element, entry);
      return;
    }
    const target = event.relatedTarget;
    if (!target) return;
    let entry = watched.get(target);
    if (kind === 0) {
      if (!entry) watched.set(target, entry = { by: new Set(), level: 0 });
      entry.by.add(observer);
      entry.level = Math.max(entry.level, level);
    } else if (entry) {
      forget(target, entry);
    }
  }, true);
  Object.defineProperty(window, '__vantrelWatched', { value: watched });
})(')JS" +
         channel + "')";
}

namespace {

// The scrolling box that stands in for a document that does not scroll itself (its overflow
// hidden, or its content no taller than the viewport): of the elements that scroll vertically,
// show at least half the viewport's height and MIN_BOX_WIDTH px of its width (a narrow column
// of text counts), the one that hides the most of the page: the most content beyond its own
// height, weighed by the width it shows. So a pane that scrolls inside a scrolling box is taken
// where it holds more than the box around it. Null when the document scrolls or no such box
// exists. Kept on the window (of our world) for the capture's later steps.
constexpr char FIND_SCROLLER[] = R"JS(const vantrelScroller = () => {
  const MIN_BOX_WIDTH = 320;
  const root = document.scrollingElement || document.documentElement;
  const overflow = (element) => element ? getComputedStyle(element).overflowY : 'visible';
  let viewport = overflow(document.documentElement);
  if (viewport === 'visible') viewport = overflow(document.body);
  const locked = viewport === 'hidden' || viewport === 'clip';
  let best = null, bestHidden = 0;
  if (locked || root.scrollHeight <= innerHeight + 1) {
    for (const element of document.querySelectorAll('*')) {
      if (element === root || element.scrollHeight <= element.clientHeight + 1) continue;
      const style = overflow(element);
      if (style !== 'auto' && style !== 'scroll' && style !== 'overlay') continue;
      const box = element.getBoundingClientRect();
      const w = Math.min(box.right, innerWidth) - Math.max(box.left, 0);
      const h = Math.min(box.bottom, innerHeight) - Math.max(box.top, 0);
      if (w < Math.min(MIN_BOX_WIDTH, innerWidth / 2) || h < innerHeight / 2) continue;
      const hidden = (element.scrollHeight - element.clientHeight) * w;
      if (hidden <= bestHidden) continue;
      best = element;
      bestHidden = hidden;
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
  let held = 0, holds = 0, steps = 0;
  const seen = new Set();
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  // A box that reaches below the viewport is stepped by the part of it that shows.
  const visible = () => box ? Math.max(1, Math.min(box.clientHeight,
      innerHeight - Math.max(0, box.getBoundingClientRect().top))) : innerHeight;
  const full = () => box ? box.scrollHeight : Math.max(document.documentElement.scrollHeight,
      document.body ? document.body.scrollHeight : 0);
  const bottom = () => Math.max(0, Math.min(cap, full()) - visible());
  // What may still load once it is seen: a frame, or an element that the page watches and
  // that is empty (no text, no picture, frame or media; at least 50 x 30 px, where a slot has
  // room and a sentinel line has not) or of a common advertisement size without a picture in
  // it yet (a slot with its label). Other watched elements (the sections of a scroll-spy,
  // teasers whose views are counted) load nothing when seen, whatever threshold their observer
  // asks for.
  const SIZES = [[300, 250], [336, 280], [728, 90], [970, 90], [970, 250], [160, 600],
      [300, 600], [120, 600], [320, 50], [320, 100], [300, 50], [468, 60], [250, 250],
      [200, 200], [300, 1050], [234, 60], [120, 240], [125, 125], [240, 400], [250, 360],
      [580, 400], [750, 100], [750, 200], [750, 300], [930, 180], [980, 120], [980, 90]];
  const MEDIA = 'img, picture, iframe, frame, video, canvas, svg, object, embed';
  const adSized = (r) => SIZES.some(([w, h]) => Math.abs(r.width - w) <= 2 &&
      Math.abs(r.height - h) <= 2);
  const empty = (element) => !element.querySelector(MEDIA) && element.textContent.trim() === '';
  const filling = (element) => element.childElementCount + ':' + element.textContent.length +
      ':' + element.querySelectorAll(MEDIA).length;
  // A frame of the page's own origin has loaded once its document has; another's cannot be
  // seen into and is held for the whole time.
  const loaded = (frame) => {
    try { return frame.contentDocument !== null && frame.contentDocument.readyState === 'complete'; }
    catch (e) { return false; }
  };
  // What the viewport now shows, at least half of it (or half the viewport), for the first time,
  // of what may still load.
  const due = () => {
    const watched = window.__vantrelWatched;
    const found = [];
    for (const element of [...(watched ? watched.keys() : []), ...document.querySelectorAll('iframe')]) {
      if (seen.has(element) || !element.isConnected) continue;
      const r = element.getBoundingClientRect();
      const area = r.width * r.height;
      const w = Math.min(r.right, innerWidth) - Math.max(r.left, 0);
      const h = Math.min(r.bottom, innerHeight) - Math.max(r.top, 0);
      if (area <= 0 || w <= 0 || h <= 0) continue;
      if (w * h < 0.5 * Math.min(area, innerWidth * innerHeight)) continue;
      seen.add(element);
      if (element.tagName === 'IFRAME') {
        found.push({ element, done: () => loaded(element) });
      } else if ((empty(element) && r.width >= 50 && r.height >= 30) ||
                 (adSized(r) && !element.querySelector(MEDIA))) {
        const before = filling(element);
        found.push({ element, done: () => filling(element) !== before });
      }
    }
    return found;
  };
  // A hold ends when everything it waits for has filled or loaded, or after viewTime.
  const hold = async (waiting, limit) => {
    const from = performance.now();
    while (performance.now() - from < limit &&
           waiting.some((item) => item.element.isConnected && !item.done())) {
      await sleep(Math.min(100, limit - (performance.now() - from)));
    }
    held += performance.now() - from;
    ++holds;
  };
  const step = Math.max(visible(), 100);
  for (let y = 0; ; y = Math.min(y + step, bottom())) {
    vantrelScrollTo(box || window, y);
    await vantrelFrame();
    await vantrelFrame();
    if (held < viewBudget) {
      const waiting = due();
      if (waiting.length > 0) await hold(waiting, Math.min(viewTime, viewBudget - held));
    }
    ++steps;
    if (y >= bottom() || performance.now() - started - held > budget) break;
  }
  return { held: Math.round(held), holds, steps };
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

// The scrolling box's place, for a capture through it (see FIND_SCROLLER), its content's and its
// own height; null without one.
std::string scroller_geometry_script() {
  return std::string("(() => {\n") + FIND_SCROLLER + R"JS(
  const box = vantrelScroller();
  if (!box) return null;
  const top = Math.max(0, Math.round(box.getBoundingClientRect().top + box.clientTop));
  return { top, shown: Math.max(1, Math.min(box.clientHeight, innerHeight - top)),
           content: box.scrollHeight, client: box.clientHeight, width: innerWidth,
           viewport: innerHeight };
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

std::string frame_rows_script() {
  return std::string("(() => {\n") + R"JS(
  const rows = [];
  // Frames whose document we can read are looked into (an empty frame that an advertisement's
  // tag fills is one); the others are drawn by a renderer of their own, or may be.
  const visit = (doc, top, depth) => {
    for (const frame of doc.querySelectorAll('iframe, frame')) {
      const box = frame.getBoundingClientRect();
      if (!(box.width >= 1 && box.height >= 1)) continue;
      let inner = null;
      try { inner = frame.contentDocument; } catch (e) { inner = null; }
      if (inner && depth < 8) {
        visit(inner, top + box.top + frame.clientTop, depth + 1);
      } else if (getComputedStyle(frame).visibility !== 'hidden') {
        rows.push([Math.floor(top + box.top), Math.ceil(top + box.bottom)]);
      }
    }
  };
  visit(document, scrollY, 0);
  return { viewport: innerHeight, width: document.documentElement.clientWidth, rows };
})())JS";
}

std::string scroll_window_script(int y) {
  return std::string("(async (y) => {\n") + FIND_SCROLLER + R"JS(
  vantrelScrollTo(window, y);
  await vantrelFrame();
  await vantrelFrame();
  return scrollY;
})()JS" + std::to_string(y) +
         ")";
}

// Resolves after the page's next animation frame, 100 ms at most.
const char* const FRAME_WAIT_SCRIPT =
    "new Promise((done) => { requestAnimationFrame(() => setTimeout(done, 0));"
    " setTimeout(done, 100); })";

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
