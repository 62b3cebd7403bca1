// Benchmark of one capture-run visit of a very large page (not a test): a 100,000-px page of
// colour bands, or with a width a page that is one picture of that width and height (colour
// noise in 8-px blocks), with a 200x120 target that it does not show, through the real browser
// client and a visible Chromium, the run's fixed waits faked away. Prints, per visit, the time
// of the whole visit, of the screenshot (walk, waits and capture) and of the search, the size
// captured, and the peak resident memory of this process (client, decoding and search; the
// browser's own processes are not counted) and of the largest browser process. Run under a
// display, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/dev/tests/tall_page_bench [visits] [height]
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/dev/tests/tall_page_bench 1 16000 16000

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "capture_run_fixture.h"
#include "engine/capture_run.h"
#include "engine/matching/image_io.h"
#include "engine/matching/template_matcher.h"

namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start) {
  return std::chrono::duration<double>(steady::now() - start).count();
}

// VmHWM of this process in MiB, from /proc/self/status.
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::string tall_page(int height) {
  std::string html = "<!doctype html><html><body style='margin:0'>";
  for (int band = 0; band * 1000 < height; ++band) {
    html += "<div style='height:1000px;background:rgb(" + std::to_string(band * 53 % 200) + "," +
            std::to_string(band * 97 % 200) + "," + std::to_string(band * 151 % 200) + ")'></div>";
  }
  return html + "</body></html>";
}

// One picture of width x height CSS pixels: 2000 x 2000 noise drawn in blocks of 8 px.
std::string picture_page(int width, int height) {
  return "<!doctype html><html><body style='margin:0'><img src='/noise.png' style='display:block;"
         "image-rendering:pixelated;width:" +
         std::to_string(width) + "px;height:" + std::to_string(height) + "px'></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  const int total_visits = argc > 1 ? std::atoi(argv[1]) : 1;
  const int height = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int width = argc > 3 ? std::atoi(argv[3]) : 0;
  vantrel::test::BaseFolder base;
  vantrel::test::PageServer server(
      {{"/tall", width > 0 ? picture_page(width, height) : tall_page(height), "text/html"},
       {"/noise.png", vantrel::test::png_bytes(vantrel::test::noise_image(2000, 2000, 3)),
        "image/png"}});
  base.write_sites({server.url("/tall")});
  cv::Mat target;
  cv::resize(vantrel::test::noise_image(25, 15, 7), target, cv::Size(200, 120), 0, 0,
             cv::INTER_NEAREST);
  base.write_target("banner.png", target);

  vantrel::test::FakeClock clock;
  vantrel::StopEvent stop;
  double shot_seconds = 0;
  double match_seconds = 0;
  double peak_after_shot = 0;  // MiB
  double peak_before_match = 0;
  vantrel::RunEnvironment env = vantrel::test::test_environment(base, clock, [&] {
    vantrel::BrowserOps ops = vantrel::make_client_browser();
    ops.screenshot = [&shot_seconds, &peak_after_shot, inner = ops.screenshot](
                         const std::string& page, const std::filesystem::path& path) {
      const auto start = steady::now();
      const vantrel::CaptureFacts facts = inner(page, path);
      shot_seconds = seconds_since(start);
      peak_after_shot = peak_mib();
      return facts;
    };
    return ops;
  });
  env.match = [&](const cv::Mat& screen, const std::vector<vantrel::TargetImage>& targets) {
    peak_before_match = peak_mib();
    const auto start = steady::now();
    vantrel::MatchResult result = vantrel::is_image_match(screen, targets);
    match_seconds = seconds_since(start);
    return result;
  };

  std::printf(
      "page %d x %d px; peak resident MiB after the screenshot, after decoding it, after the "
      "search\n"
      "visit_s  screenshot_s  match_s  captured_px  peak_shot  peak_decoded  peak_search\n",
      width > 0 ? width : 1370, height);
  std::fflush(stdout);
  int visits = 0;
  int failures = 0;
  steady::time_point visit_start;
  auto report = [&] {
    const cv::Mat shot = vantrel::read_image(base.screenshot_path());
    const std::string size = std::to_string(shot.cols) + "x" + std::to_string(shot.rows);
    std::printf("%7.1f  %12.1f  %7.1f  %11s  %9.1f  %12.1f  %11.1f\n", seconds_since(visit_start),
                shot_seconds, match_seconds, size.c_str(), peak_after_shot, peak_before_match,
                peak_mib());
    std::fflush(stdout);
  };
  const vantrel::LogFn log = [&](const std::string& line) {
    if (line.rfind("\n🌐", 0) == 0) {
      visit_start = steady::now();
      if (++visits == total_visits) stop.set();      // this visit still runs to its end
    } else if (line.rfind("기준 유사도", 0) == 0) {  // the visit's last line
      report();
    } else if (line.rfind("✂️", 0) == 0) {  // the capture was cut
      std::printf("%s\n", line.c_str());
    } else if (line.rfind("⚠️", 0) == 0 || line.rfind("❌", 0) == 0 ||
               line.rfind("사유", 0) == 0) {
      ++failures;
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  };
  vantrel::run_capture({env, log, stop});
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  std::printf("largest browser process peak: %.1f MiB\nfailed lines: %d\n",
              static_cast<double>(children.ru_maxrss) / 1024.0, failures);
  return failures == 0 ? 0 : 1;
}
