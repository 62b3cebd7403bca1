// The DevTools client against the system's Chromium, visible (run under Xvfb), on pages
// served from 127.0.0.1. Every test ends by checking that no browser process and no profile
// folder is left.

#include "page_capture/browser_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "browser/live_browsers.h"
#include "browser/profile.h"
#include "browser/transport.h"
#include "cdp/connection.h"
#include "engine/matching/image_io.h"
#include "support/korean_text.h"
#include "support/listening_server.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace vantrel::cdp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto NAV_LIMIT = 30000ms;
constexpr char DOWNLOAD_MARKER[] = "vantrel download marker";

// The colour of the 1000-px band a row of the tall test pages lies in.
cv::Vec3b band_colour(int row) {
  const int band = row / 1000;
  return cv::Vec3b(static_cast<unsigned char>((band * 151 + 40) % 256),   // B
                   static_cast<unsigned char>((band * 97 + 80) % 256),    // G
                   static_cast<unsigned char>((band * 53 + 120) % 256));  // R
}

std::string tall_page(int height) {
  std::ostringstream html;
  html << "<!doctype "
          "html><html><head><style>html,body{margin:0}div{height:1000px}</style></head><body>";
  for (int top = 0; top < height; top += 1000) {
    const cv::Vec3b c = band_colour(top);
    html << "<div style=\"background:rgb(" << int(c[2]) << ',' << int(c[1]) << ',' << int(c[0])
         << ")\"></div>";
  }
  html << "</body></html>";
  return html.str();
}

std::string png_of(int width, int height, cv::Scalar colour) {
  std::vector<unsigned char> png;
  cv::imencode(".png", cv::Mat(height, width, CV_8UC3, colour), png);
  return std::string(png.begin(), png.end());
}

std::string red_png() { return png_of(50, 50, cv::Scalar(0, 0, 255)); }

// A page as visitors meet them: a fixed header and bottom bar, a sticky side box, smooth
// scrolling, and an advertisement slot far down that fills itself only when it comes into
// view. The page reports where a visitor sees each part (page coordinates) to /report.
constexpr char VISITOR_PAGE[] = R"(<!doctype html><html><head><meta charset="utf-8"><style>
html { scroll-behavior: smooth }
body { margin: 0; background: rgb(255, 255, 255) }
#header { position: fixed; top: 0; left: 0; right: 0; height: 60px; background: rgb(255, 0, 0) }
#bar { position: fixed; bottom: 0; left: 0; right: 0; height: 40px; background: rgb(0, 0, 255) }
#page { position: relative; height: 6000px }
#side { position: sticky; top: 100px; margin-left: 1200px; width: 100px; height: 200px;
        background: rgb(255, 0, 255) }
#slot { position: absolute; left: 300px; top: 3000px; width: 300px; height: 250px }
</style></head><body><div id="header"></div><div id="bar"></div>
<div id="page"><div style="height: 400px"></div><div id="side"></div><div id="slot"></div></div>
<script>
const report = (name, element) => {
  const box = element.getBoundingClientRect();
  fetch('/report', { method: 'POST', body: JSON.stringify(
      { name, x: box.left + scrollX, y: box.top + scrollY, w: box.width, h: box.height }) });
};
for (const id of ['header', 'bar', 'side']) report(id, document.getElementById(id));
new IntersectionObserver((entries, observer) => {
  if (!entries.some((entry) => entry.isIntersecting)) return;
  observer.disconnect();
  const ad = new Image();
  ad.onload = () => report('ad', ad);
  ad.src = '/ad.png';
  document.getElementById('slot').appendChild(ad);
}).observe(document.getElementById('slot'));
</script></body></html>)";

// An endless feed: every scroll near its end adds another 1000-px band.
constexpr char ENDLESS_PAGE[] = R"(<!doctype html><html><body style="margin: 0"><script>
let bands = 0;
const add = () => {
  const band = document.createElement('div');
  band.style.height = '1000px';
  band.style.background = `rgb(${bands * 53 % 200}, ${bands * 97 % 200}, ${bands * 151 % 200})`;
  document.body.appendChild(band);
  ++bands;
};
for (let i = 0; i < 3; ++i) add();
addEventListener('scroll', () => {
  while (scrollY + 2 * innerHeight > document.body.scrollHeight) add();
});
</script></body></html>)";

// A page whose document does not scroll: under a 60-px bar, a box fills the rest of the
// viewport and scrolls 6000 px of bands (those of tall_page), with a green 200-px square at
// 2500 px and, at 4000 px, a slot that fills itself with the advertisement once it is seen.
constexpr char BOXED_PAGE[] = R"HTML(<!doctype html><html><head><style>
html, body { margin: 0; height: 100%; overflow: hidden }
#bar { height: 60px; background: rgb(255, 0, 0) }
#box { position: absolute; top: 60px; left: 0; right: 0; bottom: 0; overflow-y: auto }
#content { position: relative }
#content > div { height: 1000px }
#mark { position: absolute; left: 100px; top: 2500px; width: 200px; height: 200px;
        background: rgb(0, 255, 0) }
#slot { position: absolute; left: 300px; top: 4000px; width: 300px; height: 250px }
</style></head><body><div id="bar"></div><div id="box"><div id="content">BANDS
<span id="mark"></span><span id="slot"></span></div></div><script>
const slot = document.getElementById('slot');
new IntersectionObserver((entries, observer) => {
  if (!entries.some((entry) => entry.isIntersecting)) return;
  observer.disconnect();
  const ad = new Image();
  ad.src = '/ad.png';
  slot.appendChild(ad);
}).observe(slot);
</script></body></html>)HTML";

// A slot half-way down that loads its advertisement only once at least half of it has been in
// view for 2 s without a break, as viewable-impression tags count.
constexpr char VIEW_TIMED_PAGE[] = R"HTML(<!doctype html><html><body style="margin: 0">
<div style="position: relative; height: 5000px"><div id="slot" style="position: absolute;
  left: 300px; top: 2500px; width: 300px; height: 250px"></div></div><script>
const slot = document.getElementById('slot');
let timer = null;
new IntersectionObserver((entries) => {
  if (entries[entries.length - 1].isIntersecting) {
    if (timer === null) timer = setTimeout(() => {
      const ad = new Image();
      ad.src = '/ad.png';
      slot.appendChild(ad);
    }, 2000);
  } else {
    clearTimeout(timer);
    timer = null;
  }
}, { threshold: 0.5 }).observe(slot);
</script></body></html>)HTML";

// A page that sends its visitor to /short (or to the address of its query "to") once it is
// scrolled.
constexpr char LEAVING_PAGE[] = R"HTML(<!doctype html><html><body style="margin: 0">
<div style="height: 5000px; background: rgb(0, 255, 0)"></div><script>
addEventListener('scroll', () => {
  if (scrollY > 500 && !window.leaving) {
    window.leaving = true;
    location.href = new URLSearchParams(location.search).get('to') || '/short';
  }
});
</script></body></html>)HTML";

// A fixed bar that fades out when the page is scrolled and back in at its top.
constexpr char FADING_BAR_PAGE[] = R"HTML(<!doctype html><html><head><style>
body { margin: 0; background: rgb(255, 255, 255) }
#bar { position: fixed; top: 0; left: 0; right: 0; height: 80px; background: rgb(0, 0, 255);
       transition: opacity 0.45s linear }
#bar.away { opacity: 0 }
</style></head><body><div id="bar"></div><div style="height: 5000px"></div><script>
const bar = document.getElementById('bar');
addEventListener('scroll', () => bar.classList.toggle('away', scrollY > 10));
</script></body></html>)HTML";

// Scripts that try to steer ours: every built-in our scripts could use gives nonsense (a box
// 1e300 px tall, boxes everywhere and nowhere, a Math that answers NaN), our former global
// throws, and scrolling the window throws. Put in front of the boxed page.
constexpr char STEERING_SCRIPT[] = R"JS(<script>
Object.defineProperty(Element.prototype, 'scrollHeight', { get: () => 1e300 });
Object.defineProperty(Element.prototype, 'clientHeight', { get: () => NaN });
Object.defineProperty(Element.prototype, 'scrollTop', { get: () => -1e300, set: () => {} });
Element.prototype.getBoundingClientRect = () =>
    ({ top: -1e300, left: -1e300, right: 1e300, bottom: 1e300, width: 1e300, height: 1e300 });
for (const name of ['max', 'min', 'round', 'ceil', 'floor']) Math[name] = () => NaN;
for (const name of ['__vantrelScroller', '__vantrelWatched']) {
  Object.defineProperty(window, name, { get() { throw new Error('caught'); }, set() {} });
}
window.scrollTo = () => { throw new Error('no scrolling here'); };
</script>)JS";

// A tag that shows its advertisement (a slot that fills itself after 2 s in view) only when
// IntersectionObserver is the browser's own by the usual checks, and says what it found.
constexpr char NATIVE_CHECK_PAGE[] = R"HTML(<!doctype html><html><body style="margin: 0">
<div style="position: relative; height: 5000px"><div id="slot" style="position: absolute;
  left: 300px; top: 2500px; width: 300px; height: 250px"></div></div><script>
const text = Function.prototype.toString;
const native = (f, name) => text.call(f) === `function ${name}() { [native code] }` &&
    String(f) === `function ${name}() { [native code] }` && f.name === name &&
    !('prototype' in f) && !Object.getOwnPropertyNames(f).includes('prototype');
const proto = IntersectionObserver.prototype;
const ok = native(proto.observe, 'observe') && native(proto.unobserve, 'unobserve') &&
    native(proto.disconnect, 'disconnect') && native(text, 'toString') &&
    native(text.toString, 'toString') && proto.observe.length === 1;
fetch('/report', { method: 'POST', body: JSON.stringify({ name: 'native', ok }) });
const slot = document.getElementById('slot');
let timer = null;
if (ok) new IntersectionObserver((entries) => {
  if (entries[entries.length - 1].isIntersecting) {
    if (timer === null) timer = setTimeout(() => {
      const ad = new Image();
      ad.src = '/ad.png';
      slot.appendChild(ad);
    }, 2000);
  } else {
    clearTimeout(timer);
    timer = null;
  }
}, { threshold: 0.5 }).observe(slot);
</script></body></html>)HTML";

// A page built with a front-end kit's scroll-spy: a bar of links and 30 sections with text, each
// watched (with thresholds, as the kits ask) to light its link. Nothing loads when seen.
std::string scroll_spy_page() {
  std::string html = R"HTML(<!doctype html><html><head><style>
body { margin: 0; font: 16px sans-serif } nav { position: fixed; top: 0; height: 40px }
section { height: 700px; padding: 20px } nav a.active { color: red }
</style></head><body><nav>)HTML";
  for (int i = 0; i < 30; ++i)
    html += "<a href=\"#s" + std::to_string(i) + "\">" + std::to_string(i) + "</a> ";
  html += "</nav>";
  for (int i = 0; i < 30; ++i) {
    html += "<section id=\"s" + std::to_string(i) + "\"><h2>Section " + std::to_string(i) +
            "</h2><p>Text of the section, as a page of this kind has it.</p></section>";
  }
  return html + R"HTML(<script>
const links = new Map([...document.querySelectorAll('nav a')].map((a) => [a.hash.slice(1), a]));
const spy = new IntersectionObserver((entries) => {
  for (const entry of entries) links.get(entry.target.id).classList.toggle('active', entry.isIntersecting);
}, { rootMargin: '0px 0px -25%', threshold: [0.1, 0.5, 1] });
for (const section of document.querySelectorAll('section')) spy.observe(section);
</script></body></html>)HTML";
}

// 300 teasers with text, each watched by an impression counter (half in view), and far down
// at 7,000 px an empty slot that fills itself after 1 s in view.
std::string teasers_page() {
  std::string html = R"HTML(<!doctype html><html><body style="margin: 0; font: 14px sans-serif">
<div style="position: relative; height: 9000px"><div id="teasers">)HTML";
  for (int i = 0; i < 300; ++i) {
    html +=
        "<div class=\"teaser\" style=\"display: inline-block; width: 130px; height: 60px\">"
        "Teaser " +
        std::to_string(i) + "</div>";
  }
  return html + R"HTML(</div><div id="slot" style="position: absolute; left: 300px; top: 7000px;
  width: 300px; height: 250px"></div></div><script>
const counter = new IntersectionObserver((entries) => {
  for (const entry of entries) if (entry.isIntersecting) navigator.sendBeacon('/seen', '1');
}, { threshold: 0.5 });
for (const teaser of document.querySelectorAll('.teaser')) counter.observe(teaser);
const slot = document.getElementById('slot');
let timer = null;
new IntersectionObserver((entries) => {
  if (entries[entries.length - 1].isIntersecting) {
    if (timer === null) timer = setTimeout(() => {
      const ad = new Image();
      ad.src = '/ad.png';
      slot.appendChild(ad);
    }, 1000);
  } else {
    clearTimeout(timer);
    timer = null;
  }
}, { threshold: 0.5 }).observe(slot);
</script></body></html>)HTML";
}

// An advertisement in a frame far down: the frame loads lazily, and its document shows the
// picture, from this site (frames of other sites have a test of their own).
constexpr char FRAMED_PAGE[] = R"HTML(<!doctype html><html><body style="margin: 0">
<div style="position: relative; height: 5000px"><iframe loading="lazy" src="FRAME" style="position:
  absolute; left: 300px; top: 3000px; width: 300px; height: 250px; border: 0"></iframe></div>
</body></html>)HTML";

// Advertisements in frames of other sites (localhost is another site than 127.0.0.1, so each
// such frame is drawn by a renderer process of its own): one in the first screen, one far
// below it, and two nested ones further down, one of another site inside a frame of this
// site and one of this site inside a frame of another. SITE and OTHER stand for the two
// addresses; the page is as tall as a visitor must scroll to see the last one.
constexpr char CROSS_FRAMED_PAGE[] = R"HTML(<!doctype html><html><body style="margin: 0">
<div style="position: relative; height: 9000px; background: rgb(255, 255, 255)">
<iframe src="OTHER/frame-ad" style="position: absolute; left: 300px; top: 300px; width: 300px;
  height: 250px; border: 0"></iframe>
<iframe src="OTHER/frame-ad" style="position: absolute; left: 300px; top: 3000px; width: 300px;
  height: 250px; border: 0"></iframe>
<iframe src="SITE/frame-nest?inner=OTHER" style="position: absolute; left: 300px; top: 5000px;
  width: 300px; height: 250px; border: 0"></iframe>
<iframe src="OTHER/frame-nest?inner=SITE" style="position: absolute; left: 300px; top: 7000px;
  width: 300px; height: 250px; border: 0"></iframe>
</div></body></html>)HTML";

// A page of the given size in 1000-px bands of tall_page's colours.
std::string wide_page(int width, int height) {
  std::string html =
      "<!doctype html><html><body style=\"margin: 0; width: " + std::to_string(width) + "px\">";
  for (int top = 0; top < height; top += 1000) {
    const cv::Vec3b c = band_colour(top);
    html += "<div style=\"height: 1000px; background: rgb(" + std::to_string(c[2]) + "," +
            std::to_string(c[1]) + "," + std::to_string(c[0]) + ")\"></div>";
  }
  return html + "</body></html>";
}

std::string boxed_page() {
  std::string bands;
  for (int top = 0; top < 6000; top += 1000) {
    const cv::Vec3b c = band_colour(top);
    bands += "<div style=\"background: rgb(" + std::to_string(c[2]) + "," + std::to_string(c[1]) +
             "," + std::to_string(c[0]) + ")\"></div>";
  }
  std::string html = BOXED_PAGE;
  return html.replace(html.find("BANDS"), 5, bands);
}

// 6000 px of bands (those of tall_page) in a box that scrolls, with a green 200-px square at
// 2500 px and, at 4000 px, a slot that fills itself once seen, in two pages whose document does
// not scroll: "nested", where the box is a pane under a 200-px header inside a scrolling box
// that fills the viewport (and scrolls a little itself), and "column", where the box is a
// column 640 px wide in the middle of the viewport.
std::string inner_box_page(const std::string& kind) {
  std::string bands;
  for (int top = 0; top < 6000; top += 1000) {
    const cv::Vec3b c = band_colour(top);
    bands += "<div style=\"height: 1000px; background: rgb(" + std::to_string(c[2]) + "," +
             std::to_string(c[1]) + "," + std::to_string(c[0]) + ")\"></div>";
  }
  const std::string inner =
      "<div id=\"box\"><div style=\"position: relative\">" + bands +
      "<span style=\"position: absolute; left: 100px; top: 2500px; width: 200px; height: 200px;"
      " background: rgb(0, 255, 0)\"></span><span id=\"slot\" style=\"position: absolute;"
      " left: 300px; top: 4000px; width: 300px; height: 250px\"></span></div></div>";
  const std::string style =
      kind == "nested" ? "#outer { position: absolute; inset: 0; overflow-y: auto }"
                         " #header { height: 200px; background: rgb(255, 0, 0) }"
                         " #box { height: 900px; overflow-y: auto }"
                       : "#box { position: absolute; top: 0; bottom: 0; left: 365px; width: 640px;"
                         " overflow-y: auto }";
  const std::string body =
      kind == "nested" ? "<div id=\"outer\"><div id=\"header\"></div>" + inner + "</div>" : inner;
  return "<!doctype html><html><head><style>html, body { margin: 0; height: 100%;"
         " overflow: hidden } " +
         style + "</style></head><body>" + body + R"HTML(<script>
const slot = document.getElementById('slot');
new IntersectionObserver((entries, observer) => {
  if (!entries.some((entry) => entry.isIntersecting)) return;
  observer.disconnect();
  const ad = new Image();
  ad.src = '/ad.png';
  slot.appendChild(ad);
}).observe(slot);
</script></body></html>)HTML";
}

// The pages of the tests. Handlers that hold a request open wake up when the server stops.
class TestServer {
 public:
  TestServer() {
    auto html = [](const std::string& body) {
      return [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "text/html");
      };
    };
    server_.Get("/short", html("<!doctype html><html><body style=\"margin:0\">"
                               "<div style=\"height:100px;background:rgb(255,0,0)\"></div>"
                               "<div style=\"height:1900px;background:rgb(0,0,255)\"></div>"
                               "<script>window.visited = true</script></body></html>"));
    server_.Get("/tall30000", html(tall_page(30000)));
    server_.Get("/tall60000", html(tall_page(60000)));
    server_.Get("/slow-dcl", html("<!doctype html><p>slow</p><script src=\"/slow.js\"></script>"));
    server_.Get("/slow.js", [this](const httplib::Request&, httplib::Response& res) {
      hold(1500ms);
      res.set_content("window.slowScript = true;", "text/javascript");
    });
    server_.Get("/never-dcl",
                html("<!doctype html><p>never</p><script src=\"/hang.js\"></script>"));
    server_.Get("/hang.js", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        hang_requested_ = true;
      }
      wake_.notify_all();
      hold(60s);
      res.set_content("", "text/javascript");
    });
    server_.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      hold(60s);
      res.set_content("late", "text/html");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<!doctype html><h1>not here</h1>", "text/html");
    });
    server_.Get("/alert",
                html("<!doctype html><script>alert('blocked?')</script><p id=after>after</p>"));
    server_.Get("/beforeunload",
                html("<!doctype html><p>stay</p><script>addEventListener('beforeunload', (e) => {"
                     " e.preventDefault(); e.returnValue = 'stay'; return 'stay'; });</script>"));
    server_.Get(
        "/lazy",
        html("<!doctype html><body style=\"margin:0;height:5000px;background:rgb(255,255,255)\">"
             "<img loading=\"lazy\" src=\"/red.png\" "
             "style=\"position:absolute;left:100px;top:4000px;"
             "width:200px;height:200px\"></body>"));
    server_.Get("/red.png", [this](const httplib::Request&, httplib::Response& res) {
      hold(300ms);
      res.set_content(red_png(), "image/png");
    });
    server_.Get("/visitor", html(VISITOR_PAGE));
    server_.Get("/boxed", html(boxed_page()));
    server_.Get("/view-timed", html(VIEW_TIMED_PAGE));
    server_.Get("/leaving", html(LEAVING_PAGE));
    server_.Get("/fading-bar", html(FADING_BAR_PAGE));
    server_.Get("/wide", html(wide_page(16000, 8000)));
    server_.Get("/broad", html(wide_page(4000, 24000)));
    server_.Get("/endless", html(ENDLESS_PAGE));
    server_.Get("/steering", [](const httplib::Request&, httplib::Response& res) {
      std::string page = boxed_page();
      res.set_content(page.insert(page.find("<style>"), STEERING_SCRIPT), "text/html");
    });
    server_.Get("/native-check", html(NATIVE_CHECK_PAGE));
    server_.Get("/nested", html(inner_box_page("nested")));
    server_.Get("/column", html(inner_box_page("column")));
    server_.Get("/scroll-spy", html(scroll_spy_page()));
    server_.Get("/teasers", html(teasers_page()));
    server_.Get("/view-timed-3s", [](const httplib::Request&, httplib::Response& res) {
      std::string page = VIEW_TIMED_PAGE;
      res.set_content(page.replace(page.find("2000);"), 4, "3000"), "text/html");
    });
    server_.Get("/framed", [this](const httplib::Request&, httplib::Response& res) {
      std::string page = FRAMED_PAGE;
      const std::string frame = "http://127.0.0.1:" + std::to_string(port_) + "/frame-ad";
      res.set_content(page.replace(page.find("FRAME"), 5, frame), "text/html");
    });
    server_.Get("/cross-framed", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(with_sites(CROSS_FRAMED_PAGE), "text/html");
    });
    server_.Get("/frame-nest", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string inner = req.get_param_value("inner");
      res.set_content("<!doctype html><body style=\"margin: 0\"><iframe src=\"" + inner +
                          "/frame-ad\" style=\"display: block; width: 300px; height: 250px;"
                          " border: 0\"></iframe></body>",
                      "text/html");
    });
    server_.Get("/frame-ad", html("<!doctype html><body style=\"margin: 0\">"
                                  "<img src=\"/ad.png\" style=\"display: block\"></body>"));
    server_.Post("/seen", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/plain");
    });
    server_.Get("/ad.png", [this](const httplib::Request&, httplib::Response& res) {
      hold(300ms);
      res.set_content(png_of(300, 250, cv::Scalar(0, 255, 0)), "image/png");
    });
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(nlohmann::json::parse(req.body, nullptr, false));
      }
      res.set_content("", "text/plain");
    });
    // A page that asks to print while it loads and once it has loaded.
    server_.Get("/print", html("<!doctype html><p id=\"p\">print me</p><script>window.print();"
                               "addEventListener('load', () => window.print());</script>"));
    // The same from frames: a fresh blank one of the page's own, and one of another site
    // (localhost is not 127.0.0.1), which runs in a process of its own.
    server_.Get("/print-frames", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><p id=\"p\">frames</p><iframe id=\"blank\"></iframe>"
          "<iframe src=\"http://localhost:" +
              std::to_string(port_) +
              "/print\"></iframe><script>"
              "document.getElementById('blank').contentWindow.print();</script>",
          "text/html");
    });
    server_.Get("/attachment", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"vantrel-download.bin\"");
      res.set_content(DOWNLOAD_MARKER, "application/octet-stream");
    });
    // A page that starts a download by itself once it is shown.
    server_.Get("/starts-download",
                html("<!doctype html><a id=\"get\" href=\"/attachment\" download>get</a>"
                     "<script>document.getElementById('get').click();</script>"));
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test::listen_in_background(server_);
  }

  ~TestServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    thread_.join();
  }

  // The page with SITE made this server's 127.0.0.1 address and OTHER its localhost one.
  std::string with_sites(std::string page) const {
    const std::string port = std::to_string(port_);
    for (const auto& [mark, origin] :
         {std::pair<std::string, std::string>{"SITE", "http://127.0.0.1:" + port},
          {"OTHER", "http://localhost:" + port}}) {
      for (auto at = page.find(mark); at != std::string::npos; at = page.find(mark, at)) {
        page.replace(at, mark.size(), origin);
        at += origin.size();
      }
    }
    return page;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Waits until a page has asked for the script that never comes: a navigation to
  // /never-dcl is then under way. False after `limit`.
  bool wait_hang_requested(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, limit, [this] { return hang_requested_; });
  }

  // What pages reported to /report, by the name they gave; waits up to `limit` for all of
  // `names` to have come in.
  std::map<std::string, nlohmann::json> reports(const std::vector<std::string>& names,
                                                std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::map<std::string, nlohmann::json> by_name;
    const auto until = Clock::now() + limit;
    for (;;) {
      for (const auto& report : reports_) {
        if (report.is_object()) by_name[report.value("name", "")] = report;
      }
      const bool all = std::all_of(names.begin(), names.end(),
                                   [&](const std::string& name) { return by_name.contains(name); });
      if (all || Clock::now() >= until) return by_name;
      lock.unlock();
      std::this_thread::sleep_for(50ms);
      lock.lock();
    }
  }

 private:
  void hold(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, time, [this] { return stopping_; });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool hang_requested_ = false;
  std::vector<nlohmann::json> reports_;
};

// A port on 127.0.0.1 where nobody listens.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// How many live processes name `text` in their command line.
int processes_mentioning(const std::string& text) {
  return static_cast<int>(test::processes_mentioning(text).size());
}

int profile_folders(const std::filesystem::path& root) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    if (entry.path().filename().string().rfind(PROFILE_PREFIX, 0) == 0) ++count;
  }
  return count;
}

// Waits for killed processes to be gone from the process table: on a busy machine the
// kernel may take a while to tear down a whole browser.
int processes_left(const std::string& text, std::chrono::milliseconds grace = 30000ms) {
  const auto until = Clock::now() + grace;
  int count = processes_mentioning(text);
  while (count > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    count = processes_mentioning(text);
  }
  return count;
}

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class BrowserClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tuning_.profile_root = profiles_.path();
    client_ = std::make_unique<Client>(tuning_);
    client_->start();
  }

  void TearDown() override {
    client_->stop();
    EXPECT_EQ(processes_left(path_to_text(profiles_.path())), 0) << "browser processes left";
    EXPECT_EQ(profile_folders(profiles_.path()), 0) << "profile folders left";
  }

  static std::string path_to_text(const std::filesystem::path& p) { return p.string(); }

  PageId open_page() {
    const PageId page = client_->new_page();
    client_->set_viewport(page, 1370, 970);
    return page;
  }

  test::TempDir profiles_{"vantrel-cdp-profiles"};
  test::TempDir out_{"vantrel-cdp-out"};
  ClientTuning tuning_;
  std::unique_ptr<Client> client_;
  TestServer server_;
};

TEST_F(BrowserClientTest, ShootsAWholeShortPageAtViewportWidthFromItsTop) {
  if (!std::filesystem::exists("/opt/google/chrome/chrome")) {
    EXPECT_NE(message_of([&] {
                client_->launch({std::string("chrome"), false, {}});
              }).find("Google Chrome"),
              std::string::npos);
  }
  client_->launch({});
  for (int visit = 0; visit < 2; ++visit) {  // a second page in the same browser works alike
    SCOPED_TRACE(visit);
    const PageId page = open_page();
    client_->navigate(page, server_.url("/short"), NAV_LIMIT, "domcontentloaded");
    client_->evaluate(page,
                      "if (innerWidth !== 1370 || innerHeight !== 970 || !window.visited)"
                      " throw new Error('viewport ' + innerWidth + 'x' + innerHeight)");
    client_->evaluate(page, "window.scrollTo(0, document.body.scrollHeight)");
    const auto shot = out_ / "temp.png";
    client_->screenshot_full_page(page, shot);
    EXPECT_FALSE(std::filesystem::exists(out_ / "temp.png.part"));
    const cv::Mat image = read_image(shot);
    ASSERT_EQ(image.cols, 1370);  // not 1355: no scroll bar
    ASSERT_EQ(image.rows, 2000);
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));  // red band on top
    EXPECT_EQ(image.at<cv::Vec3b>(99, 1369), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(image.at<cv::Vec3b>(100, 0), cv::Vec3b(255, 0, 0));  // then blue
    EXPECT_EQ(image.at<cv::Vec3b>(1999, 1369), cv::Vec3b(255, 0, 0));
    EXPECT_EQ(message_of([&] {
                client_->evaluate(page, "throw new Error('boom')");
              }).find("boom") != std::string::npos,
              true);
    client_->close_page(page);
  }
  const auto pid = client_->browser_pid();
  client_->close_browser();
  EXPECT_EQ(client_->browser_pid(), 0);
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

// A program started in the background for one test, killed when it goes.
class Background {
 public:
  explicit Background(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// What a command printed on its standard output, its last line break taken off.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Under a window manager (icewm, on a display of its own) the window that has the focus, the
// program's, keeps it through five visits: the browser opens one window for the whole run
// and each visit's page as a tab in it. The captures stay what they were.
TEST_F(BrowserClientTest, TheProgramsWindowKeepsTheFocusAcrossFiveVisits) {
  // A display of our own, so that no other test's windows take part.
  int display = 0;
  std::optional<Background> server;
  for (int candidate = 140 + static_cast<int>(::getpid() % 300); display == 0; ++candidate) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(candidate))) continue;
    server.emplace(std::vector<std::string>{"Xvfb", ":" + std::to_string(candidate), "-screen", "0",
                                            "1920x1080x24", "-nolisten", "tcp"});
    display = candidate;
  }
  ASSERT_TRUE(server->started());
  const std::string name = ":" + std::to_string(display);
  const char* previous = std::getenv("DISPLAY");
  const std::string previous_display = previous != nullptr ? previous : "";
  ::setenv("DISPLAY", name.c_str(), 1);
  struct Restore {
    std::string value;
    ~Restore() {
      if (value.empty()) {
        ::unsetenv("DISPLAY");
      } else {
        ::setenv("DISPLAY", value.c_str(), 1);
      }
    }
  } restore{previous_display};
  const auto until = Clock::now() + 30s;
  while (output_of("xdpyinfo >/dev/null 2>&1 && echo up") != "up" && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(output_of("xdpyinfo >/dev/null 2>&1 && echo up"), "up") << "Xvfb did not start";
  Background manager({"icewm"});
  ASSERT_TRUE(manager.started());
  // The program's window: a plain X window under the manager, given the focus.
  Background program(
      {"xmessage", "-name", "vantrel-focus-holder", "-geometry", "400x200+0+0", "the program"});
  std::string holder;
  while (Clock::now() < until) {
    holder = output_of("xdotool search --name '^vantrel-focus-holder$' 2>/dev/null | head -n 1");
    if (!holder.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(holder.empty()) << "the program's window did not come up";
  const auto active = [] { return output_of("xdotool getactivewindow 2>/dev/null"); };
  while (active() != holder && Clock::now() < until) {
    output_of("xdotool windowactivate " + holder + " 2>/dev/null");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(active(), holder);

  client_->launch({});
  // The browser's first window may come up in front once, at its start; the operator gives
  // the focus back then, and no visit takes it again.
  client_->close_page(open_page());
  while (active() != holder && Clock::now() < until + 30s) {
    output_of("xdotool windowactivate " + holder + " 2>/dev/null");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(active(), holder);
  cv::Mat first;
  for (int visit = 0; visit < 5; ++visit) {
    SCOPED_TRACE(visit);
    const PageId page = open_page();
    client_->navigate(page, server_.url("/short"), NAV_LIMIT, "domcontentloaded");
    const auto shot = out_ / ("visit-" + std::to_string(visit) + ".png");
    client_->screenshot_full_page(page, shot);
    client_->close_page(page);
    EXPECT_EQ(active(), holder) << "a visit took the focus";
    const cv::Mat image = read_image(shot);
    ASSERT_EQ(image.size(), cv::Size(1370, 2000));
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(image.at<cv::Vec3b>(100, 0), cv::Vec3b(255, 0, 0));
    if (first.empty()) {
      first = image;
    } else {
      EXPECT_EQ(cv::norm(image, first, cv::NORM_INF), 0.0);
    }
  }
  client_->close_browser();
}

TEST_F(BrowserClientTest, TallPagesInStripsEqualOneCapturePixelForPixel) {
  client_->launch({});
  for (const int height : {30000, 60000}) {
    SCOPED_TRACE(height);
    const PageId page = open_page();
    client_->navigate(page, server_.url("/tall" + std::to_string(height)), NAV_LIMIT,
                      "domcontentloaded");
    client_->evaluate(page, "window.scrollTo(0, document.body.scrollHeight)");
    client_->screenshot_full_page(page, out_ / "strips.png", ScreenshotMode::strips);
    client_->screenshot_full_page(page, out_ / "single.png", ScreenshotMode::single);
    client_->close_page(page);
    const cv::Mat strips = read_image(out_ / "strips.png");
    const cv::Mat single = read_image(out_ / "single.png");
    ASSERT_EQ(strips.size(), cv::Size(1370, height));
    ASSERT_EQ(single.size(), strips.size());
    cv::Mat diff;
    cv::absdiff(strips, single, diff);
    EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0);
    // No repeated or blank band: every band has its own colour, seams included.
    for (int row : {0, 999, 1000, 8191, 8192, 8193, 16384, 24575, 24576, height - 1}) {
      if (row >= height) continue;
      SCOPED_TRACE(row);
      EXPECT_EQ(strips.at<cv::Vec3b>(row, 0), band_colour(row));
      EXPECT_EQ(strips.at<cv::Vec3b>(row, 1369), band_colour(row));
    }
  }
}

TEST_F(BrowserClientTest, NavigationWaitsForItsOwnDocumentAndNamesEveryFailure) {
  client_->launch({});
  const PageId page = open_page();
  struct Case {
    std::string path;
    std::chrono::milliseconds limit;
    std::string failure;  // part of the message; empty: succeeds
    double at_least;      // seconds
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  // One page for all: leftovers of a stopped or failed navigation must not satisfy the next.
  const Case cases[] = {
      {"/short", NAV_LIMIT, "", 0},
      {"/slow-dcl", NAV_LIMIT, "", 1.4},
      {"/never-dcl", 2000ms, "DOMContentLoaded 이벤트를 기다리는 중", 2.0},
      {"/short", NAV_LIMIT, "", 0},
      {"/silent", 2000ms, "서버 응답을 기다리는 중", 2.0},
      {refused, NAV_LIMIT,
       "페이지를 열 수 없습니다: 서버가 연결을 거부했습니다 (net::ERR_CONNECTION_REFUSED)", 0},
      // A port the browser refuses to reach: an error code without a Korean account of its own.
      {"http://127.0.0.1:6000/", NAV_LIMIT, "페이지를 열 수 없습니다 (net::ERR_UNSAFE_PORT)", 0},
      {"/missing", NAV_LIMIT, "", 0},  // an HTTP error status is a page, not a failure
      {"/slow-dcl", NAV_LIMIT, "", 1.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = c.path.front() == '/' ? server_.url(c.path) : c.path;
    const auto started = Clock::now();
    const std::string outcome =
        message_of([&] { client_->navigate(page, url, c.limit, "domcontentloaded"); });
    const double took = seconds_since(started);
    EXPECT_GE(took, c.at_least);
    // Well before the 30-s limit of the cases that must not wait for it.
    EXPECT_LT(took, c.at_least + 20);
    if (c.failure.empty()) {
      EXPECT_EQ(outcome, "(no failure)");
      client_->evaluate(page, "if (document.readyState === 'loading' || location.href !== " +
                                  nlohmann::json(url).dump() + ") throw new Error(location.href)");
    } else {
      EXPECT_NE(outcome.find(c.failure), std::string::npos) << outcome;
      EXPECT_EQ(test::korean_failure_problem(outcome, {url}), "");
      if (c.limit != NAV_LIMIT) {
        EXPECT_NE(outcome.find(std::to_string(c.limit.count()) + "ms"), std::string::npos);
      }
    }
  }
  client_->close_page(page);
}

TEST_F(BrowserClientTest, APageScriptThatFailsIsReportedInKoreanWithThePagesOwnText) {
  client_->launch({});
  const PageId page = open_page();
  client_->navigate(page, server_.url("/short"), NAV_LIMIT, "domcontentloaded");
  const std::string thrown =
      message_of([&] { client_->evaluate(page, "throw new TypeError('slot is not ready')"); });
  EXPECT_EQ(thrown, "페이지에서 스크립트가 오류로 끝났습니다 (TypeError: slot is not ready)");
  const std::string rejected = message_of(
      [&] { client_->evaluate(page, "Promise.reject(new RangeError('too far down'))"); });
  EXPECT_NE(rejected.find("(RangeError: too far down"), std::string::npos) << rejected;
  for (const std::string& text : {thrown, rejected}) {
    EXPECT_EQ(test::korean_failure_problem(text), "");
  }
  client_->close_page(page);
}

// A script whose page goes on to another document before its reply (as a page may when it
// is scrolled) has run; the page is then the new document.
TEST_F(BrowserClientTest, AScriptThatSendsThePageElsewhereHasRun) {
  client_->launch({});
  const PageId page = open_page();
  client_->navigate(page, server_.url("/lazy"), NAV_LIMIT, "domcontentloaded");
  // The promise never settles: only the page's leaving ends the wait.
  client_->evaluate(page, "location.href = " + nlohmann::json(server_.url("/short")).dump() +
                              "; new Promise(() => {})");
  client_->evaluate(page,
                    "new Promise((done) => { const check = () => location.pathname === '/short'"
                    " && document.readyState !== 'loading' ? done() : setTimeout(check, 20);"
                    " check(); })");
  client_->close_page(page);
}

TEST_F(BrowserClientTest, DialogsAreAnsweredAndBeforeUnloadCannotHoldThePage) {
  client_->launch({});
  const PageId page = open_page();
  // The alert blocks the parser until it is answered: DOMContentLoaded proves the answer.
  client_->navigate(page, server_.url("/alert"), 10000ms, "domcontentloaded");
  client_->evaluate(page, "if (!document.getElementById('after')) throw new Error('blocked')");
  client_->evaluate(page, "if (confirm('ok?') !== false) throw new Error('confirm accepted')");
  client_->evaluate(page, "if (prompt('name?', 'x') !== null) throw new Error('prompt answered')");

  client_->navigate(page, server_.url("/beforeunload"), 10000ms, "domcontentloaded");
  client_->navigate(page, server_.url("/short"), 10000ms, "domcontentloaded");
  client_->navigate(page, server_.url("/beforeunload"), 10000ms, "domcontentloaded");
  const auto started = Clock::now();
  client_->close_page(page);
  EXPECT_LT(seconds_since(started), 8.0) << "the page did not hold its close (10-s limit)";
}

TEST_F(BrowserClientTest, LazyImagesAreLoadedBeforeTheCapture) {
  client_->launch({});
  const PageId page = open_page();
  client_->navigate(page, server_.url("/lazy"), NAV_LIMIT, "domcontentloaded");
  client_->screenshot_full_page(page, out_ / "lazy.png");
  const cv::Mat image = read_image(out_ / "lazy.png");
  ASSERT_EQ(image.size(), cv::Size(1370, 5000));
  EXPECT_EQ(image.at<cv::Vec3b>(4100, 200), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(image.at<cv::Vec3b>(3990, 200), cv::Vec3b(255, 255, 255));
  client_->close_page(page);
}

// After the run's jump to the bottom, the capture still shows the page as a visitor first
// sees it: the fixed and sticky parts where they stand at the top, and the slot that fills
// itself when it comes into view filled, each where the page itself says it is.
TEST_F(BrowserClientTest, CaptureShowsThePageFromItsTopWithSlotsFilledOnScroll) {
  client_->launch({});
  const PageId page = open_page();
  client_->navigate(page, server_.url("/visitor"), NAV_LIMIT, "domcontentloaded");
  client_->evaluate(page, "window.scrollTo(0, document.body.scrollHeight)");
  client_->screenshot_full_page(page, out_ / "visitor.png");
  client_->close_page(page);

  const cv::Mat image = read_image(out_ / "visitor.png");
  ASSERT_EQ(image.size(), cv::Size(1370, 6000));
  const auto reports = server_.reports({"header", "bar", "side", "ad"}, 5000ms);
  const cv::Vec3b white(255, 255, 255);
  const std::pair<std::string, cv::Vec3b> parts[] = {{"header", cv::Vec3b(0, 0, 255)},
                                                     {"bar", cv::Vec3b(255, 0, 0)},
                                                     {"side", cv::Vec3b(255, 0, 255)},
                                                     {"ad", cv::Vec3b(0, 255, 0)}};
  for (const auto& [name, colour] : parts) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(reports.contains(name)) << "the page never reported it";
    const auto& box = reports.at(name);
    const cv::Point centre(static_cast<int>(box["x"].get<double>() + box["w"].get<double>() / 2),
                           static_cast<int>(box["y"].get<double>() + box["h"].get<double>() / 2));
    ASSERT_TRUE(cv::Rect(0, 0, image.cols, image.rows).contains(centre)) << centre;
    EXPECT_EQ(image.at<cv::Vec3b>(centre), colour) << centre;
  }
  // A capture taken from the bottom paints the fixed parts over the last screen instead.
  EXPECT_EQ(image.at<cv::Vec3b>(6000 - 970 + 30, 685), white);
  EXPECT_EQ(image.at<cv::Vec3b>(5980, 685), white);
}

// Pages that hide what a visitor sees from a plain capture: each is loaded, scrolled to its
// bottom as the run does, and captured.
TEST_F(BrowserClientTest, PagesThatHideFromAPlainCaptureAreCapturedAsAVisitorSeesThem) {
  const cv::Vec3b green(0, 255, 0);
  const cv::Vec3b blue(255, 0, 0);
  struct Case {
    std::string path;
    std::optional<cv::Size> size;  // of the capture, where it is known
    std::function<void(const cv::Mat& image, const CaptureInfo& info)> check;
  };
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  const Case cases[] = {
      // Through its scrolling box: the bar, then the box's content below it, every band where
      // it lies in the content (60 px lower), the square and the slot filled while walking.
      {"/boxed", cv::Size(1370, 6060),
       [&](const cv::Mat& image, const CaptureInfo& info) {
         for (int row : {0, 909, 910, 1819, 1820, 2499, 4999, 5000, 5999}) {
           SCOPED_TRACE(row);
           EXPECT_EQ(image.at<cv::Vec3b>(60 + row, 1300), band_colour(row));
         }
         EXPECT_EQ(image.at<cv::Vec3b>(30, 700), cv::Vec3b(0, 0, 255));
         EXPECT_EQ(image.at<cv::Vec3b>(60 + 2600, 200), green);
         EXPECT_EQ(image.at<cv::Vec3b>(60 + 4125, 450), green);
         EXPECT_EQ(info.page_height, 6060);
         EXPECT_FALSE(info.cut());
       }},
      // Through the pane inside the scrolling box, where the content is: the header above
      // it, then the pane's content as far as it shows in the viewport (its last 130 px lie
      // below the viewport's edge), the square and the slot filled.
      {"/nested", cv::Size(1370, 200 + 6000 - 130),
       [&](const cv::Mat& image, const CaptureInfo& info) {
         EXPECT_EQ(image.at<cv::Vec3b>(100, 700), cv::Vec3b(0, 0, 255));
         for (int row : {0, 770, 2499, 5869}) {
           SCOPED_TRACE(row);
           EXPECT_EQ(image.at<cv::Vec3b>(200 + row, 800), band_colour(row));
         }
         EXPECT_EQ(image.at<cv::Vec3b>(200 + 2600, 200), green);
         EXPECT_EQ(image.at<cv::Vec3b>(200 + 4125, 450), green);
         EXPECT_FALSE(info.cut());
       }},
      // Through a column narrower than half the viewport.
      {"/column", cv::Size(1370, 6000),
       [&](const cv::Mat& image, const CaptureInfo&) {
         for (int row : {0, 970, 2499, 5999}) {
           SCOPED_TRACE(row);
           EXPECT_EQ(image.at<cv::Vec3b>(row, 365 + 620), band_colour(row));
         }
         EXPECT_EQ(image.at<cv::Vec3b>(2600, 365 + 200), green);
         EXPECT_EQ(image.at<cv::Vec3b>(4125, 365 + 450), green);
       }},
      // Held in view long enough for the slot's 2 s.
      {"/view-timed", cv::Size(1370, 5000),
       [&](const cv::Mat& image, const CaptureInfo&) {
         EXPECT_EQ(image.at<cv::Vec3b>(2625, 450), green);
       }},
      // Gone on to /short when scrolled: that page is captured, and said.
      {"/leaving", cv::Size(1370, 2000),
       [&](const cv::Mat& image, const CaptureInfo& info) {
         EXPECT_EQ(image.at<cv::Vec3b>(50, 50), cv::Vec3b(0, 0, 255));
         EXPECT_EQ(info.moved_to, server_.url("/short"));
       }},
      // Gone on to an address where nothing answers: the browser's error page is captured,
      // and the address said.
      {"/leaving?to=" + dead, std::nullopt,
       [&](const cv::Mat&, const CaptureInfo& info) { EXPECT_EQ(info.moved_to, dead); }},
      // The bar has faded back in completely at the top.
      {"/fading-bar", cv::Size(1370, 5000),
       [&](const cv::Mat& image, const CaptureInfo& info) {
         EXPECT_EQ(image.at<cv::Vec3b>(40, 685), blue);
         EXPECT_EQ(info.moved_to, "");
       }},
      // Cut by width: the left part of the page, all of its height.
      {"/wide", cv::Size(MAX_SCREENSHOT_WIDTH, 8000),
       [&](const cv::Mat& image, const CaptureInfo& info) {
         EXPECT_EQ(image.at<cv::Vec3b>(0, MAX_SCREENSHOT_WIDTH - 1), band_colour(0));
         EXPECT_EQ(image.at<cv::Vec3b>(7999, 100), band_colour(7999));
         EXPECT_EQ(info.page_width, 16000);
         EXPECT_EQ(info.page_height, 8000);
         EXPECT_EQ(info.width, image.cols);
         EXPECT_EQ(info.height, image.rows);
         EXPECT_TRUE(info.cut());
       }},
      // Cut by area: as many rows of the full width as 1370 x 60000 pixels make.
      {"/broad", cv::Size(4000, static_cast<int>(MAX_SCREENSHOT_AREA / 4000)),
       [&](const cv::Mat& image, const CaptureInfo& info) {
         EXPECT_EQ(image.at<cv::Vec3b>(0, 3999), band_colour(0));
         EXPECT_EQ(image.at<cv::Vec3b>(image.rows - 1, 100), band_colour(image.rows - 1));
         EXPECT_EQ(info.page_width, 4000);
         EXPECT_EQ(info.page_height, 24000);
         EXPECT_EQ(info.height, image.rows);
         EXPECT_TRUE(info.cut());
       }},
  };
  client_->launch({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const PageId page = open_page();
    client_->navigate(page, server_.url(c.path), NAV_LIMIT, "domcontentloaded");
    client_->evaluate(page, "window.scrollTo(0, document.body.scrollHeight)");
    const auto started = Clock::now();
    const CaptureInfo info = client_->screenshot_full_page(page, out_ / "hidden.png");
    std::cout << c.path << ": screenshot in " << seconds_since(started) << " s\n";
    client_->close_page(page);
    const cv::Mat image = read_image(out_ / "hidden.png");
    if (c.size) {
      EXPECT_EQ(image.size(), *c.size);
    }
    if (!c.size || image.size() == *c.size) c.check(image, info);
  }
}

TEST_F(BrowserClientTest, AnEndlessPageIsWalkedDownWithinBoundedTime) {
  client_->launch({});
  const PageId page = open_page();
  client_->navigate(page, server_.url("/endless"), NAV_LIMIT, "domcontentloaded");
  const auto started = Clock::now();
  client_->screenshot_full_page(page, out_ / "endless.png");
  const double took = seconds_since(started);
  client_->close_page(page);
  const cv::Mat image = read_image(out_ / "endless.png");
  std::cout << "endless page: " << image.rows << " px captured in " << took << " s\n";
  EXPECT_LT(took, 60.0);              // the screenshot's own limit: the walk itself keeps to 3 s
  EXPECT_GT(image.rows, 3000 + 970);  // it grew while being walked
  EXPECT_LE(image.rows, MAX_SCREENSHOT_HEIGHT);
  // The bottom is painted, not blank: the band that the last row lies in.
  const int band = (image.rows - 1) / 1000;
  EXPECT_EQ(image.at<cv::Vec3b>(image.rows - 1, 100),
            cv::Vec3b(static_cast<unsigned char>(band * 151 % 200),
                      static_cast<unsigned char>(band * 97 % 200),
                      static_cast<unsigned char>(band * 53 % 200)));
}

// A page that redefines what scripts use to measure and move a page cannot steer ours: the
// boxed page behind the steering script is captured whole, as it is without it, and the run's
// scroll to the bottom still runs where it asks for our world.
TEST_F(BrowserClientTest, APageThatRedefinesWhatScriptsUseIsCapturedWhole) {
  client_->launch({});
  for (const std::string path : {"/boxed", "/steering"}) {
    SCOPED_TRACE(path);
    const PageId page = open_page();
    client_->navigate(page, server_.url(path), NAV_LIMIT, "domcontentloaded");
    client_->evaluate(page, "window.scrollTo(0, document.body.scrollHeight)", World::own);
    const CaptureInfo info = client_->screenshot_full_page(page, out_ / "steered.png");
    client_->close_page(page);
    const cv::Mat image = read_image(out_ / "steered.png");
    ASSERT_EQ(image.size(), cv::Size(1370, 6060));
    EXPECT_EQ(info.page_height, 6060);
    EXPECT_FALSE(info.cut());
    for (int row : {0, 1820, 2499, 5999}) {
      SCOPED_TRACE(row);
      EXPECT_EQ(image.at<cv::Vec3b>(60 + row, 1300), band_colour(row));
    }
    EXPECT_EQ(image.at<cv::Vec3b>(60 + 4125, 450), cv::Vec3b(0, 255, 0));  // the slot filled
  }
  // The page's own world is the page's: there its scrolling throws.
  const PageId page = open_page();
  client_->navigate(page, server_.url("/steering"), NAV_LIMIT, "domcontentloaded");
  EXPECT_NE(message_of([&] { client_->evaluate(page, "window.scrollTo(0, 1)"); }), "(no failure)");
  client_->close_page(page);
}

// A tag that shows its advertisement only to a browser whose IntersectionObserver is its own
// finds it so, and the slot it fills after 2 s in view is held for and captured.
TEST_F(BrowserClientTest, ATagThatChecksForNativeFunctionsShowsItsAd) {
  client_->launch({});
  const PageId page = open_page();
  client_->navigate(page, server_.url("/native-check"), NAV_LIMIT, "domcontentloaded");
  const CaptureInfo info = client_->screenshot_full_page(page, out_ / "native.png");
  client_->close_page(page);
  const auto reports = server_.reports({"native"}, 5000ms);
  ASSERT_TRUE(reports.contains("native"));
  EXPECT_TRUE(reports.at("native").value("ok", false)) << "the tag saw our hook";
  const cv::Mat image = read_image(out_ / "native.png");
  ASSERT_EQ(image.size(), cv::Size(1370, 5000));
  EXPECT_EQ(image.at<cv::Vec3b>(2625, 450), cv::Vec3b(0, 255, 0));
  EXPECT_GE(info.holds, 1);
}

// Holds go where something may still load when seen: none for the 30 sections of a scroll-spy
// or for 300 watched teasers, one each for a slot that fills after 2 or 3 s in view, for the
// empty slot below the teasers, and for a framed advertisement, none for a lazy image; each is
// captured loaded. The hold figures are printed.
TEST_F(BrowserClientTest, TheWalkHoldsOnlyForWhatMayStillLoadWhenSeen) {
  const cv::Vec3b green(0, 255, 0);
  struct Case {
    std::string path;
    int holds_at_most;
    std::optional<cv::Point> loaded_at;  // where the capture shows what loaded, in `colour`
    cv::Vec3b colour;
  };
  const cv::Vec3b red(0, 0, 255);
  const Case cases[] = {
      {"/scroll-spy", 0, std::nullopt, {}},
      {"/view-timed", 1, cv::Point(450, 2625), green},
      {"/view-timed-3s", 1, cv::Point(450, 2625), green},
      {"/teasers", 1, cv::Point(450, 7125), green},
      {"/framed", 1, cv::Point(450, 3125), green},
      {"/lazy", 0, cv::Point(200, 4100), red},
  };
  client_->launch({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const PageId page = open_page();
    client_->navigate(page, server_.url(c.path), NAV_LIMIT, "domcontentloaded");
    const auto started = Clock::now();
    const CaptureInfo info = client_->screenshot_full_page(page, out_ / "held.png");
    std::cout << c.path << ": " << info.holds << " holds, " << info.held.count()
              << " ms held, screenshot in " << seconds_since(started) << " s\n";
    client_->close_page(page);
    EXPECT_LE(info.holds, c.holds_at_most);
    if (!c.loaded_at) continue;
    EXPECT_GE(info.holds, c.holds_at_most);
    const cv::Mat image = read_image(out_ / "held.png");
    ASSERT_GT(image.rows, c.loaded_at->y);
    EXPECT_EQ(image.at<cv::Vec3b>(*c.loaded_at), c.colour);
  }
}

// Frames of other sites are drawn by renderers of their own, which paint only what lies in
// the viewport: the capture shows each such advertisement as a visitor who scrolls to it sees
// it, in the first screen, far below it and nested in either order, and what lies around the
// frames is the page's own white.
TEST_F(BrowserClientTest, AdvertisementsInFramesOfOtherSitesAreCapturedWhereverTheyStand) {
  const cv::Vec3b green(0, 255, 0);
  const cv::Vec3b white(255, 255, 255);
  client_->launch({});
  for (const ScreenshotMode mode :
       {ScreenshotMode::automatic, ScreenshotMode::single, ScreenshotMode::strips}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const PageId page = open_page();
    client_->navigate(page, server_.url("/cross-framed"), NAV_LIMIT, "load");
    client_->evaluate(page, "window.scrollTo(0, document.body.scrollHeight)");
    const auto started = Clock::now();
    const CaptureInfo info = client_->screenshot_full_page(page, out_ / "cross.png", mode);
    std::cout << "cross-site frames: screenshot in " << seconds_since(started) << " s\n";
    client_->close_page(page);
    const cv::Mat image = read_image(out_ / "cross.png");
    ASSERT_EQ(image.size(), cv::Size(1370, 9000));
    EXPECT_EQ(info.page_height, 9000);
    for (const int top : {300, 3000, 5000, 7000}) {
      SCOPED_TRACE(top);
      for (const cv::Point at :
           {cv::Point(301, top + 1), cv::Point(450, top + 125), cv::Point(598, top + 248)}) {
        EXPECT_EQ(image.at<cv::Vec3b>(at), green) << at;
      }
      EXPECT_EQ(image.at<cv::Vec3b>(top - 2, 450), white);
      EXPECT_EQ(image.at<cv::Vec3b>(top + 252, 450), white);
      EXPECT_EQ(image.at<cv::Vec3b>(top + 125, 298), white);
      EXPECT_EQ(image.at<cv::Vec3b>(top + 125, 602), white);
    }
  }
}

// The page sees a visitor's browser: navigator.webdriver is false, and the browser was started
// without the switch that shows the automation bar.
TEST_F(BrowserClientTest, ThePageSeesNoAutomatedBrowser) {
  client_->launch({});
  const PageId page = open_page();
  client_->navigate(page, server_.url("/short"), NAV_LIMIT, "domcontentloaded");
  EXPECT_EQ(message_of([&] {
              client_->evaluate(page,
                                "if (navigator.webdriver !== false)"
                                " throw new Error(String(navigator.webdriver))");
            }),
            "(no failure)");
  client_->close_page(page);
  std::ifstream in("/proc/" + std::to_string(client_->browser_pid()) + "/cmdline");
  const std::string command((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(command.find("--remote-debugging-pipe"), std::string::npos) << command;
  EXPECT_EQ(command.find("--enable-automation"), std::string::npos) << command;
}

TEST_F(BrowserClientTest, APageThatPrintsCannotHoldTheVisit) {
  client_->launch({});
  const PageId page = open_page();
  const auto started = Clock::now();
  client_->navigate(page, server_.url("/print"), 10000ms, "domcontentloaded");
  // Once loaded, the page has asked to print twice.
  client_->evaluate(page,
                    "new Promise((done) => document.readyState === 'complete' ? done() :"
                    " addEventListener('load', done))"
                    ".then(() => { if (!document.getElementById('p')) throw 1; })");
  client_->evaluate(page, "window.print()");
  client_->screenshot_full_page(page, out_ / "print.png");
  EXPECT_EQ(read_image(out_ / "print.png").cols, 1370);
  client_->navigate(page, server_.url("/print-frames"), 10000ms, "domcontentloaded");
  client_->evaluate(page,
                    "new Promise((done) => document.readyState === 'complete' ? done() :"
                    " addEventListener('load', done))"
                    ".then(() => { if (!document.getElementById('p')) throw 1; })");
  client_->screenshot_full_page(page, out_ / "print.png");
  EXPECT_LT(seconds_since(started), 12.0);
  client_->close_page(page);
}

// The bubbles themselves are out of the protocol's sight; what can be seen is that the
// browser took the throw-away profile's preferences that keep them away.
TEST_F(BrowserClientTest, TheBrowserTakesThePreferencesThatKeepItsBubblesAway) {
  client_->launch({});
  const PageId page = open_page();
  client_->navigate(page, "chrome://prefs-internals", NAV_LIMIT, "domcontentloaded");
  const std::string check = R"JS((async () => {
    for (let i = 0; i < 50 && !document.body.innerText.includes('credentials_enable_service'); ++i) {
      await new Promise((done) => setTimeout(done, 100));
    }
    const prefs = JSON.parse(document.body.innerText);
    const off = {
      translate: prefs.translate.enabled.value,
      passwords: prefs.credentials_enable_service.value,
    };
    if (off.translate !== false || off.passwords !== false) throw new Error(JSON.stringify(off));
  })())JS";
  EXPECT_EQ(message_of([&] { client_->evaluate(page, check); }), "(no failure)");
  client_->close_page(page);
}

namespace {

// Regular files below `folder` that look like a download of /attachment: by name, by the
// browser's partial-download suffix, or by content.
std::vector<std::string> downloads_below(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  const auto options = std::filesystem::directory_options::skip_permission_denied;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, options, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    bool hit = name.find("vantrel-download") != std::string::npos ||
               name.find(".crdownload") != std::string::npos;
    if (!hit && it->file_size(type_ec) == std::string_view(DOWNLOAD_MARKER).size()) {
      std::ifstream in(it->path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      hit = content == DOWNLOAD_MARKER;
    }
    if (hit) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace

// Neither an address that answers with an attachment nor a page that starts a download
// leaves a file anywhere: not in the user's Downloads folder, not in the profile.
TEST_F(BrowserClientTest, DownloadsAreRefusedAndNothingLandsOnDisk) {
  test::TempDir home("vantrel-home");
  std::filesystem::create_directories(home / "Downloads");
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);  // the browser takes its Downloads folder from here
  const std::string launched = message_of([&] { client_->launch({}); });
  if (old_home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_EQ(launched, "(no failure)");

  const PageId page = open_page();
  const auto started = Clock::now();
  const std::string attachment = message_of(
      [&] { client_->navigate(page, server_.url("/attachment"), 10000ms, "domcontentloaded"); });
  EXPECT_NE(attachment, "(no failure)");
  client_->navigate(page, server_.url("/starts-download"), 10000ms, "domcontentloaded");
  EXPECT_LT(seconds_since(started), 5.0);
  const auto downloads = [&] {
    std::vector<std::string> found = downloads_below(home.path());
    const auto in_profile = downloads_below(profiles_.path());
    found.insert(found.end(), in_profile.begin(), in_profile.end());
    return found;
  };
  // Give a download every chance to show up before declaring that none did. On a busy
  // machine the browser may write the start of a refused download to a temporary file
  // before it cancels the download and removes the file; what counts is what stays.
  std::vector<std::string> seen;
  for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    for (const std::string& file : downloads()) {
      if (std::find(seen.begin(), seen.end(), file) == seen.end()) seen.push_back(file);
    }
  }
  client_->close_page(page);
  std::vector<std::string> found = downloads();
  for (const auto until = Clock::now() + 10s; !found.empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    found = downloads();
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  if (!seen.empty()) std::printf("seen for a while: %s\n", ::testing::PrintToString(seen).c_str());
}

TEST_F(BrowserClientTest, ACrashedPageFailsAloneAndTheBrowserGoesOn) {
  client_->launch({});
  const PageId page = open_page();
  client_->navigate(page, server_.url("/short"), NAV_LIMIT, "domcontentloaded");
  const std::string crash =
      message_of([&] { client_->navigate(page, "chrome://crash", 10000ms, "domcontentloaded"); });
  EXPECT_NE(crash, "(no failure)");
  const auto started = Clock::now();
  const std::string after = message_of([&] { client_->evaluate(page, "1"); });
  EXPECT_NE(after.find("비정상 종료"), std::string::npos) << after;
  EXPECT_LT(seconds_since(started), 5.0) << "at once, not after the 10-s limit";
  client_->close_page(page);

  const PageId next = open_page();
  client_->navigate(next, server_.url("/short"), NAV_LIMIT, "domcontentloaded");
  client_->screenshot_full_page(next, out_ / "after-crash.png");
  EXPECT_EQ(read_image(out_ / "after-crash.png").cols, 1370);
  client_->close_page(next);
}

TEST_F(BrowserClientTest, AKilledBrowserFailsThePendingAndEveryLaterCallAtOnce) {
  client_->launch({});
  const PageId page = open_page();
  const auto pid = static_cast<pid_t>(client_->browser_pid());
  // Killed while the navigation waits for its document, so that a pending call is failed.
  std::thread killer([this, pid] {
    server_.wait_hang_requested(60s);
    ::kill(pid, SIGKILL);
  });
  const auto started = Clock::now();
  const std::string during = message_of(
      [&] { client_->navigate(page, server_.url("/never-dcl"), 30000ms, "domcontentloaded"); });
  killer.join();
  EXPECT_LT(seconds_since(started), 20.0) << "at the kill, not after the 30-s limit";
  EXPECT_NE(during.find("브라우저"), std::string::npos) << during;

  const auto later = Clock::now();
  EXPECT_NE(message_of([&] { client_->new_page(); }).find("브라우저"), std::string::npos);
  EXPECT_NE(message_of([&] { client_->evaluate(page, "1"); }), "(no failure)");
  EXPECT_NE(message_of([&] { client_->close_page(page); }), "(no failure)");
  EXPECT_LT(seconds_since(later), 5.0) << "at once, not after a 10-s limit";
  client_->close_browser();
}

// A stop asked for while an operation waits (for a server that does not answer, for an event
// that does not come, in the walk down a page, for a page's own script) ends that operation
// within a second, and the browser serves the next page as before.
TEST_F(BrowserClientTest, AStopEndsTheWaitUnderWayAndTheBrowserGoesOn) {
  client_->launch({});
  struct Case {
    const char* name;
    std::function<void(const PageId&)> step;
  };
  const Case cases[] = {
      {"server that does not answer",
       [&](const PageId& p) { client_->navigate(p, server_.url("/silent"), NAV_LIMIT, "load"); }},
      {"event that does not come",
       [&](const PageId& p) {
         client_->navigate(p, server_.url("/never-dcl"), NAV_LIMIT, "domcontentloaded");
       }},
      {"walk down an endless page",
       [&](const PageId& p) {
         client_->navigate(p, server_.url("/endless"), NAV_LIMIT, "domcontentloaded");
         client_->screenshot_full_page(p, out_ / "stopped.png");
       }},
      {"page script that takes its time",
       [&](const PageId& p) {
         client_->evaluate(p, "new Promise((done) => setTimeout(done, 8000))");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageId page = open_page();
    // The stop comes once the step has waited a while: the moment the check first says yes.
    std::optional<Clock::time_point> first_asked;
    std::optional<Clock::time_point> stopped_at;
    client_->set_stop_check([&] {
      const auto now = Clock::now();
      if (!first_asked) first_asked = now;
      if (!stopped_at && now - *first_asked >= 700ms) stopped_at = now;
      return stopped_at.has_value();
    });
    bool interrupted = false;
    std::string message;
    try {
      c.step(page);
    } catch (const Interrupted& e) {
      interrupted = true;
      message = e.what();
    }
    const auto ended = Clock::now();
    client_->set_stop_check({});
    ASSERT_TRUE(interrupted) << "the step ended by itself";
    ASSERT_TRUE(stopped_at.has_value());
    EXPECT_LT(std::chrono::duration<double>(ended - *stopped_at).count(), 1.0);
    EXPECT_EQ(test::korean_failure_problem(message, {}), "");
    EXPECT_FALSE(std::filesystem::exists(out_ / "stopped.png"));
    client_->close_page(page);

    const PageId next = open_page();
    client_->navigate(next, server_.url("/short"), NAV_LIMIT, "domcontentloaded");
    client_->evaluate(next, "if (!window.visited) throw new Error('not the page')");
    client_->close_page(next);
  }
  client_->close_browser();
}

TEST_F(BrowserClientTest, ClosingAsksTheBrowserToQuitBeforeItKills) {
  // The browser runs as the child of a shell that notes its exit status when it ends by
  // itself. Killing the process group takes the shell along, and then no note is written:
  // the note shows that the browser quit when asked, before the kill deadline.
  const auto browsers = fallback_chromium_candidates({});
  ASSERT_FALSE(browsers.empty());
  const auto note = out_ / "exit-status";
  const auto wrapper = out_ / "noting-chromium";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\n'" << browsers.back().string() << "' \"$@\" &\n"
           << "exec 3<&- 4>&-\n"
           << "wait $!\n"
           << "echo $? > '" << note.string() << "'\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  ClientTuning tuning = tuning_;
  tuning.executable = wrapper;
  Client client(tuning);
  client.start();
  client.launch({});
  const PageId page = client.new_page();
  client.navigate(page, server_.url("/short"), NAV_LIMIT, "domcontentloaded");
  const auto started = Clock::now();
  client.close_browser();
  const double took = seconds_since(started);
  ASSERT_TRUE(std::filesystem::exists(note))
      << "the browser was killed instead of asked to quit; closing took " << took << " s";
  std::ifstream status(note);
  std::string code;
  status >> code;
  EXPECT_EQ(code, "0") << "the browser's exit status after the request";
}

// A browser that does not quit when asked: closing kills its whole tree at the 10-s limit, and
// its profile folder goes with it.
TEST_F(BrowserClientTest, ABrowserThatIgnoresCloseIsKilledWithItsTreeAtTheLimit) {
  // Answers every command but Browser.close, and keeps a child of its own that mentions the
  // profile, as a browser's helpers do.
  const auto fake = out_ / "stubborn-browser";
  {
    std::ofstream script(fake);
    script << "#!/usr/bin/python3\n"
              "import json, os, subprocess, sys\n"
              "profile = [a for a in sys.argv if a.startswith('--user-data-dir=')][0]\n"
              "subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(300)', profile])\n"
              "commands, replies = os.fdopen(3, 'rb'), os.fdopen(4, 'wb')\n"
              "pending = b''\n"
              "while True:\n"
              "    chunk = commands.read1(65536)\n"
              "    if not chunk: sys.exit(0)\n"
              "    pending += chunk\n"
              "    while b'\\0' in pending:\n"
              "        message, pending = pending.split(b'\\0', 1)\n"
              "        command = json.loads(message)\n"
              "        if command['method'] == 'Browser.close': continue\n"
              "        result = {'product': 'Chrome/1.0'}\n"
              "        replies.write(json.dumps({'id': command['id'], 'result': result}).encode() "
              "+ b'\\0')\n"
              "        replies.flush()\n";
  }
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  ClientTuning tuning = tuning_;
  tuning.executable = fake;
  Client client(tuning);
  client.start();
  client.launch({});
  const std::string profiles = path_to_text(profiles_.path());
  const auto child_deadline = Clock::now() + 30s;
  while (processes_mentioning(profiles) < 2 && Clock::now() < child_deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(processes_mentioning(profiles), 2) << "the browser's child did not start";
  const auto started = Clock::now();
  client.close_browser();
  const double took = seconds_since(started);
  EXPECT_GE(took, 9.5) << "killed before the browser had its 10 s";
  EXPECT_LT(took, 20.0);
  EXPECT_EQ(processes_left(profiles, 5000ms), 0) << "a process of the tree is left";
  EXPECT_EQ(profile_folders(profiles_.path()), 0);
  EXPECT_EQ(client.browser_pid(), 0);
}

// Once the program has begun to end every browser, no browser is started any more: a launch
// that comes after fails at once and leaves nothing.
TEST_F(BrowserClientTest, NoBrowserStartsOnceClosingHasBegun) {
  // In a child process (started afresh: this one has threads): the list of live browsers
  // belongs to the whole process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        end_all_browsers();
        const std::string message = message_of([&] { client_->launch({}); });
        const bool refused = message.find("프로그램을 닫는 중") != std::string::npos &&
                             client_->browser_pid() == 0 && profile_folders(profiles_.path()) == 0;
        std::fprintf(stderr, "%s\n", message.c_str());
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(BrowserClientTest, AFailedLaunchSaysWhyAndLeavesNothing) {
  const auto fake = out_ / "fake-chromium";
  {
    std::ofstream script(fake);
    script << "#!/bin/sh\n"
              "echo 'some harmless noise' >&2\n"
              "echo '[42:42:1214/000000.000000:ERROR:fake_main.cc(7)] Missing X server or "
              "$DISPLAY' >&2\n"
              "echo 'more noise' >&2\n"
              "exit 1\n";
  }
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // What the crash handler writes after a fatal line says nothing about the stop.
  const auto fatal = out_ / "fatal-chromium";
  {
    std::ofstream script(fatal);
    script << "#!/bin/sh\n"
              "echo '[7:7:1214/000000.000000:FATAL:process_singleton_posix.cc(315)] Socket path "
              "too long: /x' >&2\n"
              "echo '[1214/000000.100000:ERROR:file_io_posix.cc(145)] open /sys/x: No such "
              "file' >&2\n"
              "exit 1\n";
  }
  std::filesystem::permissions(fatal, std::filesystem::perms::owner_all);
  // A browser too old for the pipe it is handed says nothing and exits at once.
  const auto silent = out_ / "silent-chromium";
  {
    std::ofstream script(silent);
    script << "#!/bin/sh\nexit 13\n";
  }
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  struct Case {
    std::filesystem::path executable;
    std::string failure;
  };
  const Case cases[] = {
      {fake, "Chromium을 시작할 수 없습니다: 시작하자마자 종료되었습니다 (종료 코드 1) (" +
                 fake.string() + ": Missing X server or $DISPLAY)"},
      {fatal, "Socket path too long"},
      {silent, "Chromium을 시작할 수 없습니다: 시작하자마자 종료되었습니다 (종료 코드 13) (" +
                   silent.string() + ")"},
      {out_ / "no-such-browser", "no-such-browser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    ClientTuning tuning = tuning_;
    tuning.executable = c.executable;
    Client client(tuning);
    client.start();
    const auto started = Clock::now();
    const std::string message = message_of([&] { client.launch({}); });
    EXPECT_LT(seconds_since(started), 20.0) << "not after the 30-s limit";
    EXPECT_NE(message.find(c.failure), std::string::npos) << message;
    // It names the browser: by its name, or as a browser when it could not even be run.
    EXPECT_TRUE(message.starts_with("Chromium을 시작할 수 없습니다") ||
                message.starts_with("브라우저를 실행할 수 없습니다"))
        << message;
    // The browser's own English words stay only in the suffix.
    EXPECT_EQ(test::korean_failure_problem(message, {c.executable}), "");
    EXPECT_EQ(profile_folders(profiles_.path()), 0);
    EXPECT_EQ(client.browser_pid(), 0);
  }
}

TEST_F(BrowserClientTest, AKilledOwnerLeavesNoBrowserAndTheNextStartRemovesItsProfile) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::dup2(out[1], 1);
    ::execl(VANTREL_BROWSER_PROBE, VANTREL_BROWSER_PROBE, profiles_.path().c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  char ready[6] = {};
  ASSERT_EQ(::read(out[0], ready, 5), 5);  // "ready": the browser is up with a page open
  ::close(out[0]);
  ASSERT_GT(processes_mentioning(profiles_.path().string()), 0);
  ASSERT_EQ(profile_folders(profiles_.path()), 1);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);

  // The browser notices the closed pipe and exits by itself; the profile stays behind.
  EXPECT_EQ(processes_left(profiles_.path().string()), 0);
  EXPECT_EQ(profile_folders(profiles_.path()), 1);
  Client next(tuning_);
  next.start();
  EXPECT_EQ(profile_folders(profiles_.path()), 0);
}

}  // namespace
}  // namespace vantrel::cdp
