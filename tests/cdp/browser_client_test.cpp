// The DevTools client against the system's Chromium, visible (run under Xvfb), on pages
// served from 127.0.0.1. Every test ends by checking that no browser process and no profile
// folder is left.

#include "cdp/browser_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cdp/cdp_profile.h"
#include "cdp/cdp_transport.h"
#include "engine/image_io.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace vantrel::cdp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto NAV_LIMIT = 30000ms;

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

std::string red_png() {
  std::vector<unsigned char> png;
  cv::imencode(".png", cv::Mat(50, 50, CV_8UC3, cv::Scalar(0, 0, 255)), png);
  return std::string(png.begin(), png.end());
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
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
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

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Waits until a page has asked for the script that never comes: a navigation to
  // /never-dcl is then under way. False after `limit`.
  bool wait_hang_requested(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, limit, [this] { return hang_requested_; });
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
      if (c.limit != NAV_LIMIT) {
        EXPECT_NE(outcome.find(std::to_string(c.limit.count()) + "ms"), std::string::npos);
      }
    }
  }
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
  struct Case {
    std::filesystem::path executable;
    std::string failure;
  };
  const Case cases[] = {
      {fake, "Missing X server or $DISPLAY"},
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
    EXPECT_NE(message.find("브라우저"), std::string::npos) << message;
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
