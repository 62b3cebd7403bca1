// The capture run end to end: the real browser client driving a visible Chromium (under Xvfb)
// against pages served on 127.0.0.1, with the run's waits replaced by a fake clock.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/imgproc.hpp>

#include "capture_run_fixture.h"
#include "engine/capture_run.h"
#include "engine/matching/image_io.h"
#include "engine/matching/match_confirmation.h"
#include "os/fs_util.h"
#include "support/ad_pages.h"
#include "support/listening_server.h"
#include "support/pil_png.h"
#include "support/processes.h"

namespace vantrel::test {
namespace {

// A blocky pattern that keeps its character when scaled.
cv::Mat banner() {
  cv::Mat blocks = noise_image(25, 15, 42);
  cv::Mat picture;
  cv::resize(blocks, picture, cv::Size(200, 120), 0, 0, cv::INTER_NEAREST);
  return picture;
}

// A 2000-pixel-tall white page that shows the banner at 80 % of its size at (x, y), or nothing.
std::string page_html(std::optional<cv::Point> banner_at) {
  std::string html =
      "<!doctype html><html><head><meta charset='utf-8'><title>t</title></head>"
      "<body style='margin:0;background:#fff'><div style='position:relative;height:2000px'>"
      "<p style='margin:0;padding:20px;font:16px sans-serif'>로컬 시험 페이지</p>";
  if (banner_at) {
    html +=
        "<img src='/banner-80.png' style='position:absolute;left:" + std::to_string(banner_at->x) +
        "px;top:" + std::to_string(banner_at->y) + "px'>";
  }
  return html + "</div></body></html>";
}

// The test pages: a tall page showing the banner at 80 % of its size low down, one showing it
// near the top, and one without it.
std::vector<PageServer::Page> test_pages() {
  cv::Mat scaled;
  cv::resize(banner(), scaled, cv::Size(), 0.8, 0.8);
  const std::string html = "text/html; charset=utf-8";
  return {{"/banner-80.png", png_bytes(scaled), "image/png"},
          {"/ad", page_html(cv::Point(300, 1200)), html},
          {"/ad-top", page_html(cv::Point(40, 200)), html},
          {"/plain", page_html(std::nullopt), html}};
}

// A port on 127.0.0.1 that refuses connections: bound without listening, then released.
int refused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  if (!bound) throw std::runtime_error("cannot find a free port");
  return ntohs(address.sin_port);
}

std::set<std::string> entries_of(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// Polls `done` until it holds or half a minute has passed: killed processes take a moment
// to leave the process table, longer on a busy machine.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string banner_png_80() {
  cv::Mat scaled;
  cv::resize(banner(), scaled, cv::Size(), 0.8, 0.8);
  return png_bytes(scaled);
}

// A page as a visitor meets it: a fixed header, and far down an advertisement slot that
// fills itself with the banner only when it comes into view. The page reports where a
// visitor sees both (page coordinates) to /report.
constexpr char VISITOR_PAGE[] = R"(<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; background: rgb(255, 255, 255) }
#header { position: fixed; top: 0; left: 0; right: 0; height: 80px; background: rgb(200, 30, 30) }
#slot { position: absolute; left: 500px; top: 2600px; width: 160px; height: 96px }
</style></head><body><div id="header"></div><div style="position: relative; height: 5000px">
<div id="slot"></div></div><script>
const report = (name, element) => {
  const box = element.getBoundingClientRect();
  fetch(`/report?name=${name}&x=${box.left + scrollX}&y=${box.top + scrollY}` +
        `&w=${box.width}&h=${box.height}`);
};
report('header', document.getElementById('header'));
new IntersectionObserver((entries, observer) => {
  if (!entries.some((entry) => entry.isIntersecting)) return;
  observer.disconnect();
  const ad = new Image();
  ad.onload = () => report('ad', ad);
  ad.src = '/slow-banner.png';
  document.getElementById('slot').appendChild(ad);
}).observe(document.getElementById('slot'));
</script></body></html>)";

constexpr char DOWNLOAD_MARKER[] = "vantrel download marker";

// Pages that fight back, and the visitor page with its reports. Held requests wake up when
// the server stops.
class SiteServer {
 public:
  SiteServer() : dead_url_("http://127.0.0.1:" + std::to_string(refused_port()) + "/gone") {
    const auto html = [](std::string body) {
      return [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "text/html; charset=utf-8");
      };
    };
    server_.Get("/ad", html(page_html(cv::Point(300, 1200))));
    server_.Get("/banner-80.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(banner_png_80(), "image/png");
    });
    server_.Get("/slow-banner.png", [this](const httplib::Request&, httplib::Response& res) {
      hold(std::chrono::milliseconds(300));
      res.set_content(banner_png_80(), "image/png");
    });
    server_.Get("/visitor", html(VISITOR_PAGE));
    // Answers only when the server stops.
    server_.Get("/hanging", [this](const httplib::Request&, httplib::Response& res) {
      {
        const std::lock_guard lock(mutex_);
        hanging_ = true;
      }
      wake_.notify_all();
      hold(std::chrono::seconds(60));
      res.set_content("late", "text/html");
    });
    // The banner in a frame of another site (localhost is not 127.0.0.1) at ?at= px down a
    // 5000-px page, with &nested=1 inside a frame of this site.
    server_.Get("/framed", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string port = std::to_string(port_);
      const std::string ad = "http://localhost:" + port + "/frame-banner";
      const std::string src = req.get_param_value("nested") == "1"
                                  ? "http://127.0.0.1:" + port + "/frame-nest?inner=" + ad
                                  : ad;
      res.set_content(
          "<!doctype html><body style='margin:0'><div style='position:relative;"
          "height:5000px'><iframe src='" +
              src + "' style='position:absolute;left:300px;top:" + req.get_param_value("at") +
              "px;width:160px;height:96px;border:0'></iframe></div></body>",
          "text/html; charset=utf-8");
    });
    server_.Get("/frame-nest", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<!doctype html><body style='margin:0'><iframe src='" +
                          req.get_param_value("inner") +
                          "' style='display:block;width:160px;height:96px;border:0'></iframe>"
                          "</body>",
                      "text/html; charset=utf-8");
    });
    server_.Get("/frame-banner", html("<!doctype html><body style='margin:0'>"
                                      "<img src='/banner-80.png' style='display:block'></body>"));
    // A tag that fills its slot far down with the banner after 2 s in view, but only where
    // IntersectionObserver passes the usual checks for the browser's own.
    server_.Get("/native-tag", html(R"HTML(<!doctype html><body style="margin: 0">
<div style="position: relative; height: 4000px"><div id="slot" style="position: absolute;
  left: 300px; top: 2500px; width: 160px; height: 96px"></div></div><script>
const text = Function.prototype.toString;
const native = (f, name) => text.call(f) === `function ${name}() { [native code] }` &&
    f.name === name && !('prototype' in f);
const proto = IntersectionObserver.prototype;
let timer = null;
if (native(proto.observe, 'observe') && native(proto.disconnect, 'disconnect') &&
    native(text, 'toString')) {
  const slot = document.getElementById('slot');
  new IntersectionObserver((entries) => {
    if (!entries[entries.length - 1].isIntersecting) return clearTimeout(timer), timer = null;
    if (timer === null) timer = setTimeout(() => {
      const ad = new Image();
      ad.src = '/banner-80.png';
      slot.appendChild(ad);
    }, 2000);
  }, { threshold: 0.5 }).observe(slot);
}
</script></body>)HTML"));
    // Sends its visitor to /ad once scrolled.
    server_.Get("/leaving",
                html("<!doctype html><body style='margin:0'><div style='height:5000px'></div>"
                     "<script>addEventListener('scroll', () => { if (scrollY > 500 && "
                     "!window.leaving) { window.leaving = true; location.href = '/ad'; } });"
                     "</script></body>"));
    // The same, to an address where nothing answers.
    server_.Get("/leaving-dead", html("<!doctype html><body style='margin:0'><div style='"
                                      "height:5000px'></div><script>addEventListener('scroll', "
                                      "() => { if (scrollY > 500 && !window.leaving) { "
                                      "window.leaving = true; location.href = '" +
                                      dead_url() + "'; } });</script></body>"));
    // The document does not scroll: a box under a 60-px bar scrolls 5000 px of content, with
    // the banner at 80 % of its size 2500 px down.
    server_.Get("/boxed",
                html("<!doctype html><html><body style='margin:0;height:100%;overflow:hidden'>"
                     "<div style='height:60px;background:rgb(200,30,30)'></div><div style='"
                     "position:absolute;top:60px;left:0;right:0;bottom:0;overflow-y:auto'>"
                     "<div style='position:relative;height:5000px;background:#fff'><img "
                     "src='/banner-80.png' style='position:absolute;left:300px;top:2500px'>"
                     "</div></div></body></html>"));
    // 16000 px wide and 8000 px tall.
    server_.Get("/wide", html("<!doctype html><body style='margin:0'><div style='width:16000px;"
                              "height:8000px;background:rgb(90,160,220)'></div></body>"));
    server_.Get("/print", html("<!doctype html><p>print</p><script>window.print();"
                               "addEventListener('load', () => window.print());</script>"));
    server_.Get("/download", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"vantrel-download.bin\"");
      res.set_content(DOWNLOAD_MARKER, "application/octet-stream");
    });
    server_.Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::map<std::string, double> values;
      for (const auto& [key, value] : req.params) {
        if (key != "name") values[key] = std::stod(value);
      }
      const std::lock_guard lock(mutex_);
      reports_[req.get_param_value("name")] = values;
      res.set_content("", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
    thread_ = listen_in_background(server_);
  }

  ~SiteServer() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // An address on 127.0.0.1 where nobody listens.
  const std::string& dead_url() const { return dead_url_; }

  // Whether /hanging was asked for by `deadline`.
  bool wait_for_hanging(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, deadline, [this] { return hanging_; });
  }

  // What the pages reported, by name: x, y, w, h.
  std::map<std::string, std::map<std::string, double>> reports() const {
    const std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::string dead_url_;
  void hold(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, time, [this] { return stopping_; });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool hanging_ = false;
  std::map<std::string, std::map<std::string, double>> reports_;
};

// Every file below `folder`, as paths.
std::vector<std::string> files_below(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) files.push_back(it->path().string());
  }
  return files;
}

std::size_t count(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

class CaptureRunBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client's temporary profiles go under this folder, so that leftovers show.
    tmp_ = base_.dir / "tmp";
    std::filesystem::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
    clock_.trace = &rec_.trace;
    env_ = test_environment(base_, clock_, [] { return make_client_browser(); });
    auto sleep = env_.sleep;
    // A 5-second wait right after the 3-second one is a visit's; any other is the pause.
    env_.sleep = [this, sleep](int seconds, const std::function<bool()>& stopped) {
      sleep(seconds, stopped);
      // Shows that the leftover checks below look at the right place.
      if (!browser_seen_) browser_seen_ = !processes_mentioning(path_to_utf8(tmp_)).empty();
      const bool pause = seconds == CHECK_INTERVAL && previous_sleep_ != 3;
      previous_sleep_ = seconds;
      if (pause && ++pauses_ == stop_at_pause_) stop_.set();
    };
  }

  void TearDown() override { unsetenv("TMPDIR"); }

  void run() {
    const LogFn log = [this, inner = rec_.log()](const std::string& line) {
      inner(line);
      line_times_.push_back(std::chrono::steady_clock::now());
    };
    run_capture({env_, log, stop_, rec_.status(), rec_.progress()});
    EXPECT_TRUE(browser_seen_) << "no browser with its profile under " << tmp_;
    EXPECT_TRUE(eventually([&] { return processes_mentioning(path_to_utf8(tmp_)).empty(); }))
        << "a browser process is left";
    EXPECT_TRUE(eventually([&] { return entries_of(tmp_).empty(); }))
        << "the temporary folder keeps files";
    const auto lines = rec_.lines();
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("❌"), std::string::npos) << line;
    }
  }

  std::vector<std::string> evidence_files(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& name : entries_of(base_.paths.save_dir)) {
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
  }

  // How long each visit took, from its first log line to its last, by address.
  std::map<std::string, double> visit_seconds() const {
    const auto lines = rec_.lines();
    std::map<std::string, double> seconds;
    const std::string start = "\n🌐 사이트 체크: ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(start, 0) != 0) continue;
      std::size_t last = i;
      while (last + 1 < lines.size() && lines[last + 1].rfind(start, 0) != 0) ++last;
      seconds[lines[i].substr(start.size())] =
          std::chrono::duration<double>(line_times_[last] - line_times_[i]).count();
    }
    return seconds;
  }

  // The lines logged for the visit of `url` (its first visit), the "🌐" line left out.
  std::vector<std::string> visit_lines(const std::string& url) const {
    const auto lines = rec_.lines();
    const auto begin = std::find(lines.begin(), lines.end(), "\n🌐 사이트 체크: " + url);
    if (begin == lines.end()) return {};
    const auto end = std::find_if(begin + 1, lines.end(),
                                  [](const std::string& line) { return line.rfind("\n", 0) == 0; });
    return std::vector<std::string>(begin + 1, end);
  }

  BaseFolder base_;
  std::filesystem::path tmp_;
  std::vector<std::chrono::steady_clock::time_point> line_times_;
  Recorder rec_;
  FakeClock clock_;
  StopEvent stop_;
  RunEnvironment env_;
  bool browser_seen_ = false;
  int previous_sleep_ = 0;
  int pauses_ = 0;
  int stop_at_pause_ = 0;
  PageServer server_{test_pages()};
};

TEST_F(CaptureRunBrowser, DetectsBannerShownAtReducedScaleAndSavesBothImages) {
  const std::string site = server_.url("/ad");
  base_.write_sites({site});
  base_.write_target("banner.png", banner());
  run();

  const auto lines = rec_.lines();
  const auto found = std::find(lines.begin(), lines.end(), "🔥 발견! (타겟: banner.png)");
  ASSERT_NE(found, lines.end()) << ::testing::PrintToString(lines);
  ASSERT_EQ((found - 1)->rfind("유사도: ", 0), 0u);
  EXPECT_GT(std::stod((found - 1)->substr(std::string("유사도: ").size())), 0.9);

  // The screenshot is the whole page at one pixel per CSS pixel.
  const cv::Mat screen = read_image(base_.screenshot_path());
  EXPECT_EQ(screen.size(), cv::Size(1370, 2000));
  const cv::Mat debug = read_image(base_.paths.save_dir / "debug_127.png");
  EXPECT_EQ(debug.size(), screen.size());
  // The green outline sits around the banner's place.
  EXPECT_EQ(debug.at<cv::Vec3b>(1200, 300 + 80), cv::Vec3b(0, 255, 0));

  const auto evidence = evidence_files("127_banner_");
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_TRUE(std::regex_match(evidence[0], std::regex(R"(127_banner_\d{8}_\d{6}\.png)")));
  EXPECT_EQ(*(found + 1), "저장 완료: " + path_to_utf8(base_.paths.save_dir / evidence[0]));
  // The match starts less than 970 pixels above the bottom: the cut ends at the page's bottom.
  const cv::Mat cut = read_image(base_.paths.save_dir / evidence[0]);
  ASSERT_EQ(cut.size(), cv::Size(1370, 970));
  EXPECT_EQ(cv::norm(cut, screen(cv::Rect(0, 1030, 1370, 970)), cv::NORM_INF), 0.0);
  EXPECT_EQ(lines.back(), "====================================");
}

// A tag that shows its advertisement only to a browser whose observer functions look like its
// own shows it to the run, and the run detects it.
TEST_F(CaptureRunBrowser, ATagThatChecksForNativeFunctionsShowsItsAdAndItIsDetected) {
  SiteServer sites;
  base_.write_sites({sites.url("/native-tag")});
  base_.write_target("banner.png", banner());
  stop_at_pause_ = 1;
  run();
  const auto lines = rec_.lines();
  EXPECT_EQ(count(lines, "🔥 발견! (타겟: banner.png)"), 1u) << ::testing::PrintToString(lines);
  const cv::Mat debug = read_image(base_.paths.save_dir / "debug_127.png");
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug.at<cv::Vec3b>(2500, 300 + 80), cv::Vec3b(0, 255, 0));
}

// Advertisements come from ad servers, in frames of another site, which a renderer of their own
// draws: the run finds the banner in such a frame in the first screen, far below it and nested
// in a frame of the page's own site.
TEST_F(CaptureRunBrowser, ABannerInAFrameOfAnotherSiteIsFoundWhereverItStands) {
  SiteServer sites;
  const std::string pages[] = {sites.url("/framed?at=300"), sites.url("/framed?at=3000"),
                               sites.url("/framed?at=3000&nested=1")};
  base_.write_sites({std::begin(pages), std::end(pages)});
  base_.write_target("banner.png", banner());
  stop_at_pause_ = 1;
  run();
  for (const std::string& url : pages) {
    SCOPED_TRACE(url);
    const auto visit = visit_lines(url);
    ASSERT_GE(visit.size(), 2u) << ::testing::PrintToString(visit);
    EXPECT_EQ(visit[visit.size() - 2], "🔥 발견! (타겟: banner.png)")
        << ::testing::PrintToString(visit);
  }
  for (const auto& [url, seconds] : visit_seconds()) {
    std::cout << "visit " << url << ": " << seconds << " s\n";
  }
}

TEST_F(CaptureRunBrowser, PageWithoutBannerIsNotSaved) {
  base_.write_sites({server_.url("/plain")});
  base_.write_target("banner.png", banner());
  stop_at_pause_ = 1;
  run();
  const auto lines = rec_.lines();
  EXPECT_EQ(count(lines, "기준 유사도 미만 → 미저장"), 1u) << ::testing::PrintToString(lines);
  const RecordFiles record = record_files(base_.paths.save_dir);
  EXPECT_EQ(entries_of(base_.paths.save_dir),
            (std::set<std::string>{"temp.png", record.workbook.filename().string(),
                                   record.log.filename().string()}));
}

// A refused address fails in the first pass and again in the second; the stop during the
// second pause ends the run there, without a summary.
TEST_F(CaptureRunBrowser, UnreachableAddressFailsInEachPassAndStopEndsAfterPause) {
  const std::string site = "http://127.0.0.1:" + std::to_string(refused_port()) + "/";
  base_.write_sites({site});
  base_.write_target("banner.png", banner());
  stop_at_pause_ = 2;
  run();
  const auto lines = rec_.lines();
  EXPECT_EQ(count(lines, "\n🌐 사이트 체크: " + site), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(count(lines, "⚠️ 로딩 실패: " + site), 2u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[lines.size() - 2], "⚠️ 로딩 실패: " + site);
  EXPECT_EQ(lines.back(),
            "사유: 페이지를 열 수 없습니다: 서버가 연결을 거부했습니다 "
            "(net::ERR_CONNECTION_REFUSED)");
  EXPECT_EQ(rec_.trace.back(), "sleep 5");
}

TEST_F(CaptureRunBrowser, EverySiteDetectedInFirstPassGivesSummaryAtOnce) {
  // Two host names, so that the two evidence images cannot share a name within one second.
  const std::string second =
      std::regex_replace(server_.url("/ad-top"), std::regex("127\\.0\\.0\\.1"), "localhost");
  base_.write_sites({server_.url("/ad"), second});
  base_.write_target("banner.png", banner());
  run();
  const auto lines = rec_.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 6, lines.end()),
      (std::vector<std::string>{
          "\n✅ 모든 사이트 캡쳐 완료", "====================================", "총 사이트: 2개",
          "탐지 성공: 2건", "소요 시간: 0분 16초", "===================================="}));
  EXPECT_EQ(rec_.trace.back(), "progress:2,2");
  EXPECT_EQ(count(rec_.trace, "sleep 5"), 2u);  // the two visits' waits, no pause
  EXPECT_EQ(evidence_files("127_banner_").size(), 1u);
  EXPECT_EQ(evidence_files("localhost").size(), 1u) << ::testing::PrintToString(lines);
}

// Three sites over two passes, one detected, one never loading and one below the threshold:
// the record has a row per visit, the summary per site, a link to the evidence and the log, and
// both images carry their provenance.
TEST_F(CaptureRunBrowser, RecordOfTwoPassesWithDetectionLoadFailureAndMiss) {
  const std::string detected = server_.url("/ad");
  const std::string refused = "http://127.0.0.1:" + std::to_string(refused_port()) + "/";
  const std::string missed = server_.url("/plain");
  base_.write_sites({detected, refused, missed});
  base_.write_target("banner.png", banner());
  stop_at_pause_ = 2;
  run();
  const auto lines = rec_.lines();

  const RecordFiles record = record_files(base_.paths.save_dir);
  EXPECT_EQ(log_file_lines(record.log), lines);
  const auto scores = [&] {
    std::vector<std::string> texts;
    for (const auto& line : lines) {
      if (line.rfind("유사도: ", 0) == 0)
        texts.push_back(line.substr(std::string("유사도: ").size()));
    }
    return texts;
  }();
  ASSERT_EQ(scores.size(), 3u) << ::testing::PrintToString(lines);
  const auto reason = std::find(lines.begin(), lines.end(), "⚠️ 로딩 실패: " + refused);
  ASSERT_NE(reason, lines.end());
  const std::string refusal = (reason + 1)->substr(std::string("사유: ").size());
  EXPECT_NE(refusal.find("ERR_CONNECTION_REFUSED"), std::string::npos) << refusal;
  const auto evidence = evidence_files("127_banner_");
  ASSERT_EQ(evidence.size(), 1u);

  const auto visits = sheet_cells(record.workbook, VISITS_SHEET);
  ASSERT_EQ(visits.size(), 6u) << ::testing::PrintToString(visits);
  struct Row {
    int pass;
    std::string url;
    std::vector<std::string> rest;
  };
  auto number = [](const std::string& text) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.16g", std::stod(text));
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::stod(buffer)).ptr;
    return "n:" + std::string(buffer, end);
  };
  const std::vector<Row> expected = {
      {1, detected, {"탐지", "banner.png", number(scores[0]), scores[0], evidence[0]}},
      {1, refused, {"로딩 실패", "", "", "", "", refusal}},
      {1, missed, {"미탐지", "banner.png", number(scores[1]), scores[1]}},
      {2, refused, {"로딩 실패", "", "", "", "", refusal}},
      {2, missed, {"미탐지", "banner.png", number(scores[2]), scores[2]}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const auto& cells = visits[i + 1];
    ASSERT_GE(cells.size(), 4u);
    EXPECT_EQ(cells[0], "n:" + std::to_string(expected[i].pass));
    EXPECT_TRUE(std::regex_match(cells[1], std::regex(R"(n:[4-7]\d{4}(\.\d+)?)")));
    EXPECT_EQ(cells[2], expected[i].url);
    EXPECT_EQ(cells[3], "127");
    ASSERT_EQ(cells.size(), 19u);
    std::vector<std::string> rest(cells.begin() + 4, cells.end() - 1);
    while (!rest.empty() && rest.back().empty()) rest.pop_back();
    EXPECT_EQ(rest, expected[i].rest);
    // The browser that served the visit, with its version.
    EXPECT_TRUE(std::regex_match(cells.back(), std::regex(R"(Chromium \d+\.\d+\.\d+\.\d+)")))
        << cells.back();
  }
  EXPECT_EQ(count(lines, "🧭 브라우저: " + visits[1].back()), 1u);

  const auto summary = sheet_cells(record.workbook, SUMMARY_SHEET);
  ASSERT_EQ(summary.size(), 4u);
  EXPECT_EQ(summary[1], (std::vector<std::string>{detected, "127", "탐지", visits[1][1], "n:1",
                                                  number(scores[0]), "n:1", evidence[0]}));
  // The site that never loaded is not reported as a miss.
  EXPECT_EQ(summary[2],
            (std::vector<std::string>{refused, "127", "접속 실패: " + refusal, "", "", "", "n:2"}));
  const std::string best = std::stod(scores[1]) >= std::stod(scores[2]) ? scores[1] : scores[2];
  EXPECT_EQ(summary[3],
            (std::vector<std::string>{missed, "127", "미탐지", "", "", number(best), "n:2"}));

  // The evidence cells link to the image beside the workbook.
  for (const char* sheet : {"sheet1", "sheet2"}) {
    const std::string rels =
        zip_entry(record.workbook, "xl/worksheets/_rels/" + std::string(sheet) + ".xml.rels");
    EXPECT_NE(rels.find("Target=\"" + evidence[0] + "\" TargetMode=\"External\""),
              std::string::npos)
        << rels;
  }

  const std::string comment_start = "타겟: banner.png, 유사도: " + scores[0] + ", 검출 영역: ";
  for (const std::string& name : {evidence[0], std::string("debug_127.png")}) {
    SCOPED_TRACE(name);
    const auto image = base_.paths.save_dir / name;
    const PilPng read = read_png_with_pil(image, image);
    ASSERT_EQ(read.text.size(), 4u);
    EXPECT_EQ(read.text.at("Source"), detected);
    EXPECT_TRUE(std::regex_match(
        read.text.at("Creation Time"),
        std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4})")));
    EXPECT_TRUE(std::regex_match(read.text.at("Comment"),
                                 std::regex(comment_start + R"(x=\d+ y=\d+ w=\d+ h=\d+)")))
        << read.text.at("Comment");
    EXPECT_EQ(read.text.at("Software").rfind("Vantrel AI ", 0), 0u);
  }
}

// The capture shows the page as a visitor first sees it: the fixed header at the top, and
// the slot that fills itself when it comes into view filled with the banner, each where the
// page itself says it is; the banner is found there.
TEST_F(CaptureRunBrowser, CaptureShowsFixedHeaderAndScrollFilledSlotWhereAVisitorSeesThem) {
  SiteServer sites;
  base_.write_sites({sites.url("/visitor")});
  base_.write_target("banner.png", banner());
  run();
  const auto lines = rec_.lines();
  ASSERT_EQ(count(lines, "🔥 발견! (타겟: banner.png)"), 1u) << ::testing::PrintToString(lines);

  const auto reports = sites.reports();
  ASSERT_TRUE(reports.contains("header") && reports.contains("ad")) << reports.size() << " reports";
  auto box = [&](const std::string& name) {
    const auto& r = reports.at(name);
    return cv::Rect(static_cast<int>(r.at("x")), static_cast<int>(r.at("y")),
                    static_cast<int>(r.at("w")), static_cast<int>(r.at("h")));
  };
  const cv::Mat screen = read_image(base_.screenshot_path());
  ASSERT_EQ(screen.size(), cv::Size(1370, 5000));
  const cv::Rect header = box("header");
  EXPECT_EQ(header, cv::Rect(0, 0, 1370, 80));
  const cv::Vec3b red(30, 30, 200);
  EXPECT_EQ(screen.at<cv::Vec3b>(header.y + header.height / 2, 685), red);
  // Not where the last screen starts, where a capture from the bottom paints it.
  EXPECT_NE(screen.at<cv::Vec3b>(5000 - 970 + 40, 685), red);

  const cv::Rect ad = box("ad");
  cv::Mat shown;
  cv::resize(banner(), shown, cv::Size(), 0.8, 0.8);
  ASSERT_EQ(ad.size(), shown.size());
  EXPECT_EQ(cv::norm(screen(ad), shown, cv::NORM_INF), 0.0);
  // The match is outlined there.
  const cv::Mat debug = read_image(base_.paths.save_dir / "debug_127.png");
  EXPECT_EQ(debug.at<cv::Vec3b>(ad.y, ad.x + ad.width / 2), cv::Vec3b(0, 255, 0));
}

// Stop while a site does not answer: the run ends at once instead of after the load limit,
// the visit's row says it was stopped, and the visit that ended before keeps its evidence.
TEST_F(CaptureRunBrowser, StopDuringASiteThatHangsEndsTheRunAtOnce) {
  SiteServer sites;
  const std::string ad = server_.url("/ad");
  const std::string hanging = sites.url("/hanging");
  base_.write_sites({ad, hanging});
  base_.write_target("banner.png", banner());
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
  std::thread stopper([&] {
    if (sites.wait_for_hanging(std::chrono::steady_clock::now() + std::chrono::seconds(120))) {
      stopped_at = std::chrono::steady_clock::now();
      stop_.set();
    }
  });
  run();
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_TRUE(stopped_at.has_value()) << "the hanging site was never asked for";
  const double took = std::chrono::duration<double>(ended - *stopped_at).count();
  std::cout << "stop to the run's end: " << took << " s\n";
  EXPECT_LT(took, 2.0);

  const auto lines = rec_.lines();
  EXPECT_EQ(visit_lines(hanging), std::vector<std::string>{}) << ::testing::PrintToString(lines);
  for (const std::string& line : lines) EXPECT_EQ(line.find("⚠️"), std::string::npos) << line;
  const auto visits = sheet_cells(record_files(base_.paths.save_dir).workbook, VISITS_SHEET);
  ASSERT_EQ(visits.size(), 3u) << ::testing::PrintToString(visits);
  ASSERT_GE(visits[2].size(), 10u);
  EXPECT_EQ(visits[1][4], "탐지");
  EXPECT_EQ(visits[2][4], "중지");
  EXPECT_EQ(visits[2][9], "중지 요청으로 방문을 마치지 못했습니다");
  EXPECT_EQ(evidence_files("127_banner_").size(), 1u);
}

// A page that went on to another address when scrolled, and one too big to be captured whole:
// the log, the visit's row and the evidence's notes say so, and name the final address and the
// page's whole size.
TEST_F(CaptureRunBrowser, APageThatMovedOrWasCutIsSaidInTheLogTheRowAndTheEvidence) {
  SiteServer sites;
  const std::string leaving = sites.url("/leaving");
  const std::string wide = sites.url("/wide");
  const std::string leaving_dead = sites.url("/leaving-dead");
  base_.write_sites({leaving, wide, leaving_dead});
  base_.write_target("banner.png", banner());
  // The search of the 4096-px-wide capture would take a minute; it finds nothing there anyway.
  env_.match = [](const cv::Mat& screen, const std::vector<TargetImage>& targets) {
    return screen.cols > VIEWPORT_WIDTH ? MatchResult{} : is_image_match(screen, targets);
  };
  stop_at_pause_ = 1;
  run();

  const std::string landed = sites.url("/ad");
  const std::string moved_line =
      "↪️ 페이지가 열린 뒤 다른 주소로 이동했습니다: " + landed;
  const std::string sizes = "페이지 전체 16000×8000 px 중 왼쪽 위 4096×8000 px";
  const auto leaving_lines = visit_lines(leaving);
  ASSERT_GE(leaving_lines.size(), 3u) << ::testing::PrintToString(leaving_lines);
  EXPECT_EQ(leaving_lines[0], moved_line);
  EXPECT_EQ(leaving_lines[1].rfind("유사도: ", 0), 0u);
  EXPECT_EQ(leaving_lines[2], "🔥 발견! (타겟: banner.png)");
  EXPECT_EQ(visit_lines(wide),
            (std::vector<std::string>{
                "✂️ 페이지가 너무 커서 잘라서 캡처했습니다: " + sizes,
                "유사도: 0", "기준 유사도 미만 → 미저장"}));

  // A move to an address where nothing answers is said as any other, with that address.
  const auto dead_lines = visit_lines(leaving_dead);
  ASSERT_FALSE(dead_lines.empty());
  EXPECT_EQ(dead_lines[0], "↪️ 페이지가 열린 뒤 다른 주소로 이동했습니다: " +
                               sites.dead_url());

  const auto visits = sheet_cells(record_files(base_.paths.save_dir).workbook, VISITS_SHEET);
  ASSERT_EQ(visits.size(), 4u) << ::testing::PrintToString(visits);
  EXPECT_EQ(visits[0][17], "비고");
  ASSERT_EQ(visits[1].size(), 19u) << ::testing::PrintToString(visits[1]);
  EXPECT_EQ(visits[1][17], "페이지 이동: " + landed);
  ASSERT_EQ(visits[2].size(), 19u) << ::testing::PrintToString(visits[2]);
  EXPECT_EQ(visits[2][17], "캡처 잘림: " + sizes);

  // The evidence comes from the address visited; its note names where the page went.
  const auto evidence = evidence_files("127_banner_");
  ASSERT_EQ(evidence.size(), 1u);
  const auto image = base_.paths.save_dir / evidence[0];
  const PilPng read = read_png_with_pil(image, image);
  EXPECT_EQ(read.text.at("Source"), leaving);
  const std::string comment = read.text.at("Comment");
  EXPECT_TRUE(comment.ends_with(", 최종 주소: " + landed)) << comment;
}

// A page that scrolls inside a box: the banner deep in the box is found, and the match, the
// outline and the evidence refer to the capture through the box (the bar, then the box's
// content).
TEST_F(CaptureRunBrowser, ABannerDeepInAScrollingBoxIsFoundAndCutFromThatCapture) {
  SiteServer sites;
  base_.write_sites({sites.url("/boxed")});
  base_.write_target("banner.png", banner());
  stop_at_pause_ = 1;
  run();
  const auto lines = rec_.lines();
  ASSERT_EQ(count(lines, "🔥 발견! (타겟: banner.png)"), 1u) << ::testing::PrintToString(lines);
  const cv::Mat screen = read_image(base_.screenshot_path());
  ASSERT_EQ(screen.size(), cv::Size(1370, 60 + 5000));
  const cv::Mat debug = read_image(base_.paths.save_dir / "debug_127.png");
  EXPECT_EQ(debug.at<cv::Vec3b>(60 + 2500, 300 + 80), cv::Vec3b(0, 255, 0));
  const auto evidence = evidence_files("127_banner_");
  ASSERT_EQ(evidence.size(), 1u);
  const cv::Mat cut = read_image(base_.paths.save_dir / evidence[0]);
  ASSERT_EQ(cut.size(), cv::Size(1370, 970));
  EXPECT_EQ(cv::norm(cut, screen(cv::Rect(0, 60 + 2500, 1370, 970)), cv::NORM_INF), 0.0);
}

// Sites that fight back each end in their own lines, within a minute, and the next site is
// still visited; no download, partial file, browser process or profile stays behind.
TEST_F(CaptureRunBrowser, HostilePagesEndInTheirOwnLinesAndTheNextSiteIsVisited) {
  SiteServer sites;
  const std::string print = sites.url("/print");
  const std::string download = sites.url("/download");
  // The longest address a spreadsheet cell holds, nearly all of it a user part.
  const std::string long_user =
      "http://" + std::string(32000, 'u') + "@127.0.0.1:" + std::to_string(sites.port()) + "/ad";
  const std::string last = "http://localhost:" + std::to_string(sites.port()) + "/ad";
  base_.write_sites({print, download, long_user, last});
  base_.write_target("banner.png", banner());
  const std::filesystem::path home = base_.dir / "home";
  std::filesystem::create_directories(home / "Downloads");
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home != nullptr ? old_home : "";
  setenv("HOME", home.c_str(), 1);  // the browser takes its Downloads folder from here
  stop_at_pause_ = 1;
  run();
  if (old_home != nullptr) setenv("HOME", saved_home.c_str(), 1);

  const auto lines = rec_.lines();
  const auto of = [&](const std::string& url) {
    const auto found = visit_lines(url);
    return found.empty() ? std::string("(not visited)") : found.back();
  };
  EXPECT_EQ(of(print), "기준 유사도 미만 → 미저장") << ::testing::PrintToString(visit_lines(print));
  const auto download_lines = visit_lines(download);
  ASSERT_EQ(download_lines.size(), 2u) << ::testing::PrintToString(download_lines);
  EXPECT_EQ(download_lines[0], "⚠️ 로딩 실패: " + download);
  for (const std::string& url : {long_user, last}) {
    SCOPED_TRACE(url.substr(0, 40));
    const auto visit = visit_lines(url);
    ASSERT_GE(visit.size(), 2u) << ::testing::PrintToString(visit);
    EXPECT_EQ(visit[visit.size() - 2], "🔥 발견! (타겟: banner.png)");
    ASSERT_EQ(visit.back().rfind("저장 완료: ", 0), 0u) << visit.back();
    const std::filesystem::path saved =
        utf8_to_path(visit.back().substr(std::string("저장 완료: ").size()));
    EXPECT_TRUE(std::filesystem::exists(saved));
    EXPECT_LE(saved.filename().string().size(), 255u);
  }

  for (const auto& [url, seconds] : visit_seconds()) {
    std::cout << "visit " << url.substr(0, 60) << (url.size() > 60 ? "..." : "") << ": " << seconds
              << " s\n";
    EXPECT_LT(seconds, 60.0) << url.substr(0, 60);
  }
  EXPECT_TRUE(files_below(home / "Downloads").empty())
      << ::testing::PrintToString(files_below(home / "Downloads"));
  for (const auto& file : files_below(home)) {  // the browser keeps settings there, no download
    std::ifstream in(file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content.find(DOWNLOAD_MARKER), std::string::npos) << file;
  }
  for (const auto& file : files_below(base_.paths.save_dir)) {
    EXPECT_EQ(file.find(".part"), std::string::npos) << file;
  }
}

// A temporary folder whose path leaves no room for the browser's socket path: the browser
// still starts, and its profile goes as usual.
TEST_F(CaptureRunBrowser, ALongTemporaryFolderPathDoesNotStopTheBrowser) {
  tmp_ = base_.dir / std::string(120, 't');
  std::filesystem::create_directories(tmp_);
  setenv("TMPDIR", tmp_.c_str(), 1);
  base_.write_sites({server_.url("/ad")});
  base_.write_target("banner.png", banner());
  run();
  const auto lines = rec_.lines();
  EXPECT_EQ(count(lines, "🔥 발견! (타겟: banner.png)"), 1u) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace vantrel::test

namespace vantrel::test {
namespace {

// The browser itself scales the creatives (CSS widths between the matcher's factors, a
// rounded corner, opacity) over a page of photos, text and a navigation bar: each visit
// detects something, and the confirmation names a creative the page shows, at its place and
// scale, as certain.
TEST_F(CaptureRunBrowser, ConfirmsCreativesTheBrowserScalesBetweenTheFactors) {
  ASSERT_TRUE(ad_pictures_available())
      << "Debian's pictures are missing: run scripts/install-deps.sh";
  const AdSet set = make_ad_set();
  struct Shown {
    std::string creative;
    cv::Point at;
    int width;
    std::string style;
  };
  const std::map<std::string, std::vector<Shown>> plans{
      {"/sibling", {{"band_c.png", {1030, 420}, 225, ""}}},
      {"/rounded",
       {{"square.png", {1030, 420}, 241, "border-radius: 16px"},
        {"strip_b.png", {1030, 900}, 272, "opacity: 0.85"}}}};
  std::vector<PageServer::Page> pages{{"/page.png", png_bytes(set.pages[7].screen), "image/png"}};
  std::map<std::string, cv::Mat> files;
  for (const TargetImage& creative : set.creatives) {
    base_.write_target(creative.name, creative.image);
    files[creative.name] = creative.image;
    pages.push_back({"/" + creative.name, png_bytes(creative.image), "image/png"});
  }
  for (const auto& [path, shown] : plans) {
    std::string html =
        "<!DOCTYPE html><html><head><style>body { margin: 0 } img { position: absolute }"
        "</style></head><body><img src=\"/page.png\" style=\"left: 0; top: 0\">";
    for (const Shown& ad : shown) {
      html += "<img src=\"/" + ad.creative + "\" style=\"left: " + std::to_string(ad.at.x) +
              "px; top: " + std::to_string(ad.at.y) + "px; width: " + std::to_string(ad.width) +
              "px; " + ad.style + "\">";
    }
    pages.push_back({path, html + "</body></html>", "text/html; charset=utf-8"});
  }
  const PageServer server(pages);
  std::vector<std::string> sites;
  for (const auto& [path, shown] : plans) sites.push_back(server.url(path));
  base_.write_sites(sites);
  env_.confirm = confirm_match;
  run();

  const RecordFiles record = record_files(base_.paths.save_dir);
  const auto visits = sheet_cells(record.workbook, VISITS_SHEET);
  ASSERT_EQ(visits.size(), 3u);
  std::size_t row = 1;
  for (const auto& [path, shown] : plans) {
    const std::vector<std::string>& cells = visits[row++];
    SCOPED_TRACE(path + ": " + ::testing::PrintToString(cells));
    ASSERT_GE(cells.size(), 16u);
    EXPECT_EQ(cells[4], "탐지");
    EXPECT_EQ(cells[10], "확실");
    const auto ad = std::find_if(shown.begin(), shown.end(),
                                 [&](const Shown& s) { return s.creative == cells[11]; });
    ASSERT_NE(ad, shown.end());
    const cv::Mat& file = files[ad->creative];
    const double scale = static_cast<double>(ad->width) / file.cols;
    EXPECT_NEAR(std::stod(cells[13].substr(2)), scale, 0.0101);
    std::smatch box;
    ASSERT_TRUE(std::regex_match(cells[14], box, std::regex(R"(x=(\d+) y=(\d+) w=(\d+) h=(\d+))")));
    EXPECT_NEAR(std::stoi(box[1]), ad->at.x, 2);
    EXPECT_NEAR(std::stoi(box[2]), ad->at.y, 2);
    EXPECT_NEAR(std::stoi(box[3]), ad->width, 3);
  }
}

}  // namespace
}  // namespace vantrel::test
