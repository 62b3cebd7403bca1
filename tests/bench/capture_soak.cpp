// Soak benchmark of the capture run (not a test): 300 visits of local pages through the real
// browser client and a visible Chromium, with the run's fixed waits faked away. Prints the rate
// of visits and this process's resident memory every 50 visits; from the 50th visit on the
// peak should stay flat. Run under a display, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/dev/tests/capture_soak [visits]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "capture_run_fixture.h"
#include "engine/capture_run.h"

namespace {

using vantrel::test::noise_image;

// VmRSS and VmHWM of this process in MiB, from /proc/self/status.
std::pair<double, double> resident_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) / 1024.0;
  }
  return {rss, hwm};
}

// Ten pages a little taller than the viewport, each with a picture, none showing the target, so
// that every site is visited in every pass and every visit goes through screenshot, decoding and
// search.
std::vector<vantrel::test::PageServer::Page> soak_pages() {
  std::vector<vantrel::test::PageServer::Page> pages;
  for (int i = 0; i < 10; ++i) {
    const int height = 1000 + 25 * i;
    cv::Mat picture = noise_image(48, 32, 100 + static_cast<unsigned>(i));
    cv::resize(picture, picture, cv::Size(480, 320), 0, 0, cv::INTER_NEAREST);
    const std::string image = "/p" + std::to_string(i) + ".png";
    pages.push_back({image, vantrel::test::png_bytes(picture), "image/png"});
    pages.push_back({"/s" + std::to_string(i),
                     "<!doctype html><html><body style='margin:0'><div style='height:" +
                         std::to_string(height) + "px;padding:40px'><h1>페이지 " +
                         std::to_string(i) + "</h1><img src='" + image + "'></div></body></html>",
                     "text/html; charset=utf-8"});
  }
  return pages;
}

}  // namespace

int main(int argc, char** argv) {
  const int total_visits = argc > 1 ? std::atoi(argv[1]) : 300;
  vantrel::test::BaseFolder base;
  vantrel::test::PageServer server(soak_pages());
  std::vector<std::string> sites;
  for (int i = 0; i < 10; ++i) sites.push_back(server.url("/s" + std::to_string(i)));
  base.write_sites(sites);
  cv::Mat target;
  cv::resize(noise_image(25, 15, 7), target, cv::Size(200, 120), 0, 0, cv::INTER_NEAREST);
  base.write_target("banner.png", target);

  vantrel::test::FakeClock clock;
  vantrel::StopEvent stop;
  vantrel::RunEnvironment env =
      vantrel::test::test_environment(base, clock, [] { return vantrel::make_client_browser(); });

  using steady = std::chrono::steady_clock;
  const auto began = steady::now();
  int visits = 0;
  int failures = 0;
  auto report = [&](int done) {
    const double seconds = std::chrono::duration<double>(steady::now() - began).count();
    const auto [rss, hwm] = resident_mib();
    std::printf("%6d  %8.1f  %7.2f  %8.1f  %8.1f\n", done, seconds, done / seconds, rss, hwm);
    std::fflush(stdout);
  };
  std::printf("visits  elapsed_s  visits/s  rss_MiB  peak_MiB\n");
  std::fflush(stdout);
  const vantrel::LogFn log = [&](const std::string& line) {
    if (line.rfind("\n🌐", 0) == 0) {
      if (visits > 0 && visits % 50 == 0) report(visits);
      if (++visits == total_visits) stop.set();  // this visit still runs to its end
    } else if (line.rfind("⚠️", 0) == 0 || line.rfind("❌", 0) == 0 ||
               line.rfind("사유", 0) == 0) {
      ++failures;
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  };
  vantrel::run_capture({env, log, stop});
  report(visits);
  std::printf("failed lines: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
