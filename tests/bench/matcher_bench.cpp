// Times the template matcher against the plain search on web-page-like screenshots and
// prints minimum and median times, their ratios and the peak memory of each.
//
//   matcher_bench                 the 1370 x 970 cases, 3 repetitions
//   matcher_bench --all           also 1370 x 5000 and 1370 x 15000 (several minutes)
//   matcher_bench --reps N        repetitions of each case (plain and fast alternate)
//   matcher_bench --only H:T      one case: screenshot height H, T targets
//   matcher_bench --fast-only --only H:T   the fast matcher alone on one case
//   matcher_bench --profile --only H:T   the same without the transforms' timing, for perf
//   matcher_bench --workers N ... at most N workers (0: as many as the search takes)
//   matcher_bench --mixed ...     the operator's workloads instead: a page of photos, text
//                                 and flat areas, and creatives of mixed kinds (banners of
//                                 728 x 90, 300 x 250 and 160 x 600, photos, screenshots),
//                                 e.g. --mixed --only 21000:29 and --mixed --only 4500:5
//   matcher_bench --operator      both of those in one run: today's path (OpenCV's
//                                 transforms, two threads; matcher_bench_baseline.cpp) beside
//                                 the search as it is at 1, 2, 4, 8 workers and the logical
//                                 cores, the confirmation after it, and the plain search (the long
//                                 case takes it some 20 minutes of CPU; --no-plain leaves it out
//                                 and compares with today's path instead)
//   matcher_bench --accuracy H:T  the error of the bound round's single-precision correlation
//                                 (these transforms and kernels) on sampled windows of every
//                                 comparison, in units of the allowance the bound adds (32)
//   matcher_bench --stop-after S --only H:T   how long a search takes to end once a stop is
//                                 asked for S seconds after its start
//   matcher_bench --memory H:T    peak memory of both earlier searches and of the search now, each
//                                 in a fresh process, on one case (e.g. 60000:5)
//   matcher_bench --floor --only H:T   the fast matcher's CPU time beside the least time of
//                                 any search that correlates every comparison at full
//                                 resolution with these transforms (see Floor)
//   matcher_bench --margins --only H:T   how close the rivals of the best score come on the
//                                 page without its shown creative (plain maps; slow), and
//                                 how much of each target block means cannot see
// Each line gives wall and CPU times (CPU: all threads, user and system; the steadier
// figure on a shared machine).
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/matching/match_confirmation.h"
#include "engine/matching/matcher/fft.h"
#include "engine/matching/matcher/kernels.h"
#include "engine/matching/matcher/self_check.h"
#include "engine/matching/matcher/tuning.h"
#include "engine/matching/template_matcher.h"
#include "os/cpu_time.h"

namespace vantrel::baseline {
MatchResult baseline_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets);
}  // namespace vantrel::baseline

namespace vantrel::today {
MatchResult today_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets);
}  // namespace vantrel::today

namespace {

using vantrel::TargetImage;

// A creative: a photo-like picture with a band of text and a button.
cv::Mat creative(cv::Size size, int variant) {
  cv::RNG rng(static_cast<std::uint64_t>(size.area() * 7 + variant));
  cv::Mat picture(size, CV_8UC3);
  rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(picture, picture, cv::Size(0, 0), 4.0 + variant);
  cv::normalize(picture, picture, 0, 255, cv::NORM_MINMAX);
  const int text_y = size.height / 2;
  cv::putText(picture, variant ? "SALE 50%" : "NEW ARRIVALS", {size.width / 10, text_y},
              cv::FONT_HERSHEY_SIMPLEX, std::min(size.width, size.height) / 60.0 + 0.3,
              cv::Scalar(255, 255, 255), 2);
  cv::rectangle(picture,
                cv::Rect(size.width * 2 / 3, size.height * 3 / 4, size.width / 4,
                         std::max(4, size.height / 8)),
                cv::Scalar(0, 90 + 60 * variant, 230), cv::FILLED);
  return picture;
}

// A page 1370 wide: white ground, header band, columns of text lines, photos, grey boxes.
cv::Mat web_page(int height) {
  cv::RNG rng(static_cast<std::uint64_t>(height));
  cv::Mat page(height, 1370, CV_8UC3, cv::Scalar::all(255));
  page(cv::Rect(0, 0, 1370, 80)).setTo(cv::Scalar(60, 40, 30));
  for (int y = 120; y + 40 < height; y += rng.uniform(20, 28)) {
    if (rng.uniform(0, 14) == 0) {
      const int h = std::min(height - y - 1, rng.uniform(150, 400));
      cv::Mat photo = page(cv::Rect(180, y, 600, h));
      rng.fill(photo, cv::RNG::UNIFORM, 0, 256);
      cv::GaussianBlur(photo, photo, cv::Size(0, 0), 6.0);
      y += h;
      continue;
    }
    std::string line;
    for (int i = rng.uniform(30, 60); i > 0; --i)
      line += static_cast<char>('a' + rng.uniform(0, 26));
    cv::putText(page, line, {180, y + 16}, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar::all(30), 1,
                cv::LINE_AA);
  }
  for (int y = 200; y + 300 < height; y += 700) {
    page(cv::Rect(1000, y, 300, 250)).setTo(cv::Scalar::all(238));
  }
  return page;
}

struct Inputs {
  cv::Mat screen;
  std::vector<TargetImage> targets;
  std::size_t shown = 0;  // the target that the screen shows
};

// A page of an operator's kind, `height` tall: a header, long runs of text lines, photos
// of several sizes, white margins and flat grey boxes, a footer band.
cv::Mat mixed_page(int height) {
  cv::RNG rng(static_cast<std::uint64_t>(height) * 31);
  cv::Mat page(height, 1370, CV_8UC3, cv::Scalar::all(255));
  page(cv::Rect(0, 0, 1370, 90)).setTo(cv::Scalar(90, 50, 20));
  int y = 130;
  while (y + 60 < height) {
    const int kind = rng.uniform(0, 10);
    if (kind < 2) {  // a photo, left or centred
      const int h = std::min(height - y - 1, rng.uniform(200, 520));
      const int w = rng.uniform(400, 900);
      cv::Mat photo = page(cv::Rect(rng.uniform(100, 1360 - w), y, w, h));
      rng.fill(photo, cv::RNG::UNIFORM, 0, 256);
      cv::GaussianBlur(photo, photo, cv::Size(0, 0), rng.uniform(3.0, 9.0));
      cv::normalize(photo, photo, 0, 255, cv::NORM_MINMAX);
      y += h + 30;
    } else if (kind < 3) {  // a flat box or an empty stretch
      const int h = rng.uniform(100, 400);
      if (rng.uniform(0, 2)) {
        page(cv::Rect(120, y, 1130, std::min(h, height - y - 1))).setTo(cv::Scalar::all(244));
      }
      y += h + 20;
    } else {  // a paragraph
      for (int lines = rng.uniform(4, 14); lines > 0 && y + 30 < height; --lines, y += 24) {
        std::string line;
        for (int i = rng.uniform(40, 95); i > 0; --i) {
          line += rng.uniform(0, 6) ? static_cast<char>('a' + rng.uniform(0, 26)) : ' ';
        }
        cv::putText(page, line, {140, y + 17}, cv::FONT_HERSHEY_SIMPLEX, 0.55, cv::Scalar::all(35),
                    1, cv::LINE_AA);
      }
      y += 20;
    }
  }
  page(cv::Rect(0, height - 60, 1370, 60)).setTo(cv::Scalar(50, 50, 50));
  return page;
}

// A screenshot-like creative: a page of text lines and a coloured title band.
cv::Mat screenshot_creative(cv::Size size, int variant) {
  cv::RNG rng(static_cast<std::uint64_t>(size.area() * 13 + variant));
  cv::Mat picture(size, CV_8UC3, cv::Scalar::all(250));
  picture(cv::Rect(0, 0, size.width, size.height / 8)).setTo(cv::Scalar(200, 120, 40 * variant));
  for (int y = size.height / 8 + 20; y + 10 < size.height; y += 20) {
    std::string line;
    for (int i = size.width / 11; i > 0; --i) line += static_cast<char>('a' + rng.uniform(0, 26));
    cv::putText(picture, line, {10, y}, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar::all(40), 1,
                cv::LINE_AA);
  }
  return picture;
}

// A photo-like creative: blurred noise, no text.
cv::Mat photo_creative(cv::Size size, int variant) {
  cv::RNG rng(static_cast<std::uint64_t>(size.area() * 17 + variant));
  cv::Mat picture(size, CV_8UC3);
  rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(picture, picture, cv::Size(0, 0), 3.0 + variant);
  cv::normalize(picture, picture, 0, 255, cv::NORM_MINMAX);
  return picture;
}

Inputs make_mixed_inputs(int height, int count);

const std::array<cv::Size, 5> CREATIVE_SIZES{
    {{300, 250}, {728, 90}, {160, 600}, {970, 250}, {320, 50}}};

// `count` targets: the five sizes, then their second variants. The first one is shown on
// the page at 80 %.
Inputs make_inputs(int height, int count) {
  Inputs in{web_page(height), {}};
  for (int i = 0; i < count; ++i) {
    const cv::Size size = CREATIVE_SIZES[static_cast<std::size_t>(i % 5)];
    in.targets.push_back({"creative" + std::to_string(i) + ".png", creative(size, i / 5)});
  }
  cv::Mat shown;
  cv::resize(in.targets[in.shown].image, shown, cv::Size(), 0.8, 0.8);
  shown.copyTo(
      in.screen(cv::Rect(1010, std::min(height - shown.rows, 640), shown.cols, shown.rows)));
  return in;
}

// `count` creatives of mixed kinds for mixed_page: banners of 728 x 90, 300 x 250 and
// 160 x 600, photos and screenshots, in turn. The second one is shown on the page at 80 %.
Inputs make_mixed_inputs(int height, int count) {
  Inputs in{mixed_page(height), {}};
  const std::array<cv::Size, 4> photos{{{640, 427}, {500, 500}, {400, 300}, {820, 460}}};
  const std::array<cv::Size, 3> screenshots{{{800, 600}, {600, 900}, {1000, 700}}};
  for (int i = 0; i < count; ++i) {
    const int variant = i / 5;
    cv::Mat picture;
    switch (i % 5) {
      case 0:
        picture = creative({728, 90}, variant);
        break;
      case 1:
        picture = creative({300, 250}, variant);
        break;
      case 2:
        picture = creative({160, 600}, variant);
        break;
      case 3:
        picture = photo_creative(photos[static_cast<std::size_t>(variant) % 4], variant);
        break;
      default:
        picture = screenshot_creative(screenshots[static_cast<std::size_t>(variant) % 3], variant);
    }
    in.targets.push_back({"creative" + std::to_string(i) + ".png", picture});
  }
  in.shown = static_cast<std::size_t>(std::min(1, count - 1));
  cv::Mat shown;
  cv::resize(in.targets[in.shown].image, shown, cv::Size(), 0.8, 0.8);
  shown.copyTo(in.screen(cv::Rect(std::min(1000, in.screen.cols - shown.cols), height * 2 / 3,
                                  shown.cols, shown.rows)));
  return in;
}

// Whether the cases are the operator's workloads (mixed_page, make_mixed_inputs).
bool mixed_workload = false;

Inputs inputs_for(int height, int count) {
  return mixed_workload ? make_mixed_inputs(height, count) : make_inputs(height, count);
}

using Matcher = vantrel::MatchResult (*)(const cv::Mat&, const std::vector<TargetImage>&);

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one;
  std::string five;
  std::string fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// CPU time of this process (all threads), user and system: on a machine shared with
// other work it moves far less than the wall time.
double cpu_seconds() { return vantrel::process_cpu_seconds(); }

// Wall time of one call; `cpu`, if given, receives its CPU time.
double seconds_of(Matcher matcher, const Inputs& in, vantrel::MatchResult* result = nullptr,
                  double* cpu = nullptr) {
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  vantrel::MatchResult found = matcher(in.screen, in.targets);
  const auto stop = std::chrono::steady_clock::now();
  if (cpu) *cpu = cpu_seconds() - cpu_start;
  if (result) *result = std::move(found);
  return std::chrono::duration<double>(stop - start).count();
}

bool same(const vantrel::MatchResult& a, const vantrel::MatchResult& b) {
  return std::memcmp(&a.similarity, &b.similarity, sizeof(double)) == 0 &&
         a.location == b.location && a.size == b.size && a.target_name == b.target_name;
}

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Peak resident memory of one call, in MB, measured in a fresh process (this program run
// with --peak): the high-water mark is reset after the inputs are built, so the figure is
// the inputs plus the call.
struct Peak {
  double call_mb = 0;    // high-water mark during the call
  double before_mb = 0;  // resident before the call (inputs)
};

// `warm`: one call first, so that the allocator is in the state of a run's later visits
// (glibc raises its mmap threshold after large blocks are freed, which moves later large
// allocations into the heap).
int measure_peak_here(const std::string& which, bool warm, int height, int count) {
  const Inputs in = inputs_for(height, count);
  const Matcher matcher = which == "fast"       ? vantrel::is_image_match
                          : which == "baseline" ? vantrel::baseline::baseline_image_match
                          : which == "today"    ? vantrel::today::today_image_match
                                                : vantrel::plain_image_match;
  if (warm) matcher(in.screen, in.targets);
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = status_kb("VmRSS:") / 1024.0;
  matcher(in.screen, in.targets);
  std::printf("%f %f\n", status_kb("VmHWM:") / 1024.0, before);
  return 0;
}

Peak peak_of(const std::string& which, int height, int count) {
#if defined(_WIN32)
  (void)which;
  (void)height;
  (void)count;
  return {};  // a fresh process and its high-water mark: Linux only
#else
  const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe " +
                              (mixed_workload ? "--mixed " : "") + "--peak " + which + " " +
                              std::to_string(height) + ":" + std::to_string(count);
  Peak peak;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf %lf", &peak.call_mb, &peak.before_mb) != 2) peak = {};
    ::pclose(pipe);
  }
  return peak;
#endif
}

// The scaled targets that fit and the fast matcher's strip layout for them (mirrors
// template_matcher.cpp): strips `height` rows tall every `step` rows, `width` wide.
struct StripLayout {
  std::vector<cv::Mat> scaled;
  int width = 0;
  int height = 0;
  int step = 0;
  int strips = 0;
};

// Every target at every factor that fits into the screen, in search order.
std::vector<cv::Mat> scaled_targets(const Inputs& in) {
  std::vector<cv::Mat> scaled;
  for (const TargetImage& target : in.targets) {
    for (const double factor : {0.6, 0.7, 0.8, 0.9, 1.0}) {
      cv::Mat s;
      cv::resize(target.image, s, cv::Size(), factor, factor);
      if (s.rows <= in.screen.rows && s.cols <= in.screen.cols) scaled.push_back(s);
    }
  }
  return scaled;
}

StripLayout strip_layout(const Inputs& in) {
  StripLayout layout;
  layout.scaled = scaled_targets(in);
  int tallest = 0;
  int lowest = 1 << 30;
  for (const cv::Mat& s : layout.scaled) {
    tallest = std::max(tallest, s.rows);
    lowest = std::min(lowest, s.rows);
  }
  layout.width = cv::getOptimalDFTSize(in.screen.cols);
  const int whole = cv::getOptimalDFTSize(in.screen.rows);
  const int strip = cv::getOptimalDFTSize(std::max(2048, 4 * tallest));
  layout.height = whole <= std::max(2560, 2 * tallest) || whole <= strip ? whole : strip;
  layout.step = layout.height - tallest + 1;
  layout.strips = (in.screen.rows - lowest + 1 + layout.step - 1) / layout.step;
  return layout;
}

// The transforms alone, at the fast matcher's sizes: the screen strips once, then per
// pair three template transforms and one inverse per strip.
double transforms_alone(const Inputs& in) {
  const StripLayout layout = strip_layout(in);
  cv::Mat plane(layout.height, layout.width, CV_32F, cv::Scalar(1));
  cv::Mat spectrum;
  cv::Mat back;
  const auto start = std::chrono::steady_clock::now();
  for (int s = 0; s < 3 * layout.strips; ++s) cv::dft(plane, spectrum, 0, layout.height);
  for (const cv::Mat& s : layout.scaled) {
    for (int k = 0; k < 3; ++k) cv::dft(plane, spectrum, 0, s.rows);
    const int rows_out = in.screen.rows - s.rows + 1;
    for (int top = 0; top < rows_out; top += layout.step) {
      cv::dft(spectrum, back, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT | cv::DFT_SCALE,
              std::min(layout.step, rows_out - top));
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a search that correlates every comparison over the whole page at full resolution
// must at least spend, in CPU seconds, with this OpenCV's transforms.
struct Floor {
  int pairs = 0;
  // Per comparison one inverse transform per row of the page (strips without overlap, at
  // the cheapest strip height measured), and the page's three forward transforms once.
  double inverse = 0;
  // Per comparison its template's three forward transforms and, per strip, the products
  // of its three channel spectra with the page's, in the fast matcher's strip layout.
  double templates = 0;
};

Floor transform_floor(const Inputs& in) {
  Floor floor;
  const StripLayout layout = strip_layout(in);
  floor.pairs = static_cast<int>(layout.scaled.size());
  double best_inverse = 1e9;
  double best_forward = 1e9;
  for (const int rows : {512, 1024, 2048, 2700}) {
    cv::Mat plane(rows, layout.width, CV_32F);
    cv::randu(plane, -128, 128);
    cv::Mat spectrum;
    cv::Mat back;
    cv::dft(plane, spectrum);
    const int reps = std::max(3, 12288 / rows);
    const double start = cpu_seconds();
    for (int r = 0; r < reps; ++r) cv::dft(plane, spectrum);
    const double forward = cpu_seconds();
    for (int r = 0; r < reps; ++r) {
      cv::dft(spectrum, back, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT | cv::DFT_SCALE);
    }
    const double inverse = cpu_seconds();
    best_forward = std::min(best_forward, (forward - start) / reps / rows);
    best_inverse = std::min(best_inverse, (inverse - forward) / reps / rows);
  }
  floor.inverse = in.screen.rows * (3 * best_forward + floor.pairs * best_inverse);

  cv::Mat page(layout.height, layout.width, CV_32F);
  cv::randu(page, -128, 128);
  cv::Mat page_spectrum;
  cv::dft(page, page_spectrum);
  cv::Mat templ(layout.height, layout.width, CV_32F);
  cv::randu(templ, -128, 128);
  cv::Mat spectrum;
  cv::Mat product;
  const double start = cpu_seconds();
  for (const cv::Mat& s : layout.scaled) {
    for (int k = 0; k < 3; ++k) cv::dft(templ, spectrum, 0, s.rows);
    for (int strip = 0; strip < 3 * layout.strips; ++strip) {
      cv::mulSpectrums(page_spectrum, spectrum, product, 0, true);
    }
  }
  floor.templates = cpu_seconds() - start;
  return floor;
}

// How much of a scaled target a bound from s x s block means cannot see: the norm of the
// zero-mean target, placed at the worst of its s x s offsets, minus the average of all s x s
// placements (the target blurred by an s x s box), over the target's norm. A bound on a cell
// of s x s windows from that blurred target can be no tighter than this share allows.
double unseen_share(const cv::Mat& target, int s) {
  cv::Mat centred;
  target.convertTo(centred, CV_64FC3);
  centred -= cv::mean(centred);
  const cv::Size frame(target.cols + s - 1, target.rows + s - 1);
  cv::Mat blurred = cv::Mat::zeros(frame, CV_64FC3);
  for (int dy = 0; dy < s; ++dy) {
    for (int dx = 0; dx < s; ++dx) {
      blurred(cv::Rect(cv::Point(dx, dy), target.size())) += centred / (s * s);
    }
  }
  double worst = 0;
  for (int dy = 0; dy < s; ++dy) {
    for (int dx = 0; dx < s; ++dx) {
      cv::Mat placed = cv::Mat::zeros(frame, CV_64FC3);
      centred.copyTo(placed(cv::Rect(cv::Point(dx, dy), target.size())));
      worst = std::max(worst, cv::norm(placed - blurred) / cv::norm(centred));
    }
  }
  return worst;
}

// How far the exact answer is from its rivals on the page without the shown creative: the
// best score of the plain search, then over matchTemplate's score maps of every comparison
// the share of windows, and of 64 x 64 blocks of windows, within a margin of it.
void print_margins(Inputs in) {
  in.targets.erase(in.targets.begin() + static_cast<std::ptrdiff_t>(in.shown));
  const vantrel::MatchResult found = vantrel::plain_image_match(in.screen, in.targets);
  const double best = found.similarity;
  const std::array<double, 4> margins{0.05, 0.1, 0.2, 0.3};
  std::array<double, 4> windows{};
  std::array<double, 4> blocks{};
  double window_total = 0;
  double block_total = 0;
  int pairs = 0;
  int pairs_near = 0;
  for (const cv::Mat& scaled : scaled_targets(in)) {
    cv::Mat scores;
    cv::matchTemplate(in.screen, scaled, scores, cv::TM_CCOEFF_NORMED);
    ++pairs;
    bool near = false;
    for (int by = 0; by < scores.rows; by += 64) {
      for (int bx = 0; bx < scores.cols; bx += 64) {
        const cv::Mat block = scores(cv::Range(by, std::min(by + 64, scores.rows)),
                                     cv::Range(bx, std::min(bx + 64, scores.cols)));
        double high = 0;
        cv::minMaxLoc(block, nullptr, &high);
        block_total += 1;
        for (std::size_t m = 0; m < margins.size(); ++m) {
          if (high >= best - margins[m]) blocks[m] += 1;
        }
      }
    }
    for (std::size_t m = 0; m < margins.size(); ++m) {
      const int count = cv::countNonZero(scores >= best - margins[m]);
      windows[m] += count;
      if (margins[m] == 0.1 && count > 0) near = true;
    }
    window_total += static_cast<double>(scores.total());
    if (near) ++pairs_near;
  }
  std::printf(
      "without the shown creative: best score %.4f (%s); %d of %d comparisons come within "
      "0.1 of it\n",
      best, found.target_name.value_or("-").c_str(), pairs_near, pairs);
  for (std::size_t m = 0; m < margins.size(); ++m) {
    std::printf("  within %.2f: %.3f %% of the windows, %.2f %% of the 64x64 blocks\n", margins[m],
                100 * windows[m] / window_total, 100 * blocks[m] / block_total);
  }
  for (const TargetImage& target : in.targets) {
    std::printf("  %s %dx%d: unseen by 2x2 / 4x4 block means", target.name.c_str(),
                target.image.cols, target.image.rows);
    for (const double factor : {0.6, 1.0}) {
      cv::Mat scaled;
      cv::resize(target.image, scaled, cv::Size(), factor, factor);
      std::printf(" | at %.1f: %.2f / %.2f", factor, unseen_share(scaled, 2),
                  unseen_share(scaled, 4));
    }
    std::printf("\n");
  }
}

// The operator's case of `height` rows and `count` creatives: at 1, 2, 4, 8 workers and the
// logical cores, today's search (matcher_bench_today.cpp) and the search as it is, one
// after the other at each count; with `old_path` also the bound round before pocketfft
// (matcher_bench_baseline.cpp); the confirmation on the answer at one worker (as it ran
// before it was spread) and at every core; and the plain search unless `with_plain` is
// false. The least wall and CPU times over `reps` runs of each, and whether each answer is
// the plain search's (or today's search's, without it).
void run_operator_case(int height, int count, int reps, bool with_plain, bool old_path) {
  const Inputs in = inputs_for(height, count);
  struct Timing {
    double wall = 1e30;
    double cpu = 1e30;
    vantrel::MatchResult result;
  };
  const auto time_it = [&](Matcher matcher) {
    Timing t;
    for (int r = 0; r < reps; ++r) {
      double cpu = 0;
      t.wall = std::min(t.wall, seconds_of(matcher, in, &t.result, &cpu));
      t.cpu = std::min(t.cpu, cpu);
    }
    return t;
  };
  std::printf("1370x%d, %d creatives (mixed), least of %d run(s); load average at start %s\n",
              height, count, reps, load_average().c_str());
  std::fflush(stdout);
  std::vector<Timing> results;
  if (old_path) {
    const Timing old = time_it(vantrel::baseline::baseline_image_match);
    std::printf("  bound round before pocketfft (2 threads)  wall %7.2f s  CPU %7.2f s\n", old.wall,
                old.cpu);
    results.push_back(old);
  }
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  std::vector<unsigned> sweep;
  for (const unsigned workers : {1U, 2U, 4U, 8U}) {
    if (workers < cores) sweep.push_back(workers);
  }
  sweep.push_back(cores);
  std::printf(
      "  workers | today's wall / CPU | new wall / CPU | new / today: wall, CPU | "
      "new CPU / wall\n");
  Timing today_first;
  Timing new_last;
  for (const unsigned workers : sweep) {
    vantrel::limit_matcher_workers(workers);
    const Timing today = time_it(vantrel::today::today_image_match);
    const Timing now = time_it(vantrel::is_image_match);
    if (workers == sweep.front()) today_first = today;
    new_last = now;
    results.push_back(today);
    results.push_back(now);
    std::printf("  %7u | %7.2f s / %7.2f s | %6.2f s / %6.2f s | %.2fx, %.2fx | %.2f\n", workers,
                today.wall, today.cpu, now.wall, now.cpu, now.wall / today.wall,
                now.cpu / today.cpu, now.cpu / now.wall);
    std::fflush(stdout);
  }
  // The confirmation that follows a detection, on one worker as before and on every core,
  // beside the search on every core.
  for (const unsigned workers : {1U, cores}) {
    vantrel::limit_matcher_workers(workers);
    double wall = 1e30;
    double cpu = 1e30;
    for (int r = 0; r < reps; ++r) {
      const double cpu_start = cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      (void)vantrel::confirm_match(in.screen, in.targets, new_last.result);
      wall = std::min(
          wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      cpu = std::min(cpu, cpu_seconds() - cpu_start);
    }
    std::printf(
        "  confirmation at %2u worker(s): wall %.2f s  CPU %.2f s; with the search at %u: %.1f %% "
        "of the wall\n",
        workers, wall, cpu, cores, 100 * wall / (wall + new_last.wall));
    std::fflush(stdout);
  }
  vantrel::limit_matcher_workers(0);
  Timing reference = today_first;
  const char* against = "today's search";
  if (with_plain) {
    reference = time_it(vantrel::plain_image_match);
    against = "the plain search";
    std::printf("  plain search  wall %7.2f s  CPU %7.2f s\n", reference.wall, reference.cpu);
  }
  bool agree = true;
  for (const Timing& t : results) agree = agree && same(reference.result, t.result);
  std::printf("  results against %s: %s (%s %.6f)\n", against, agree ? "identical" : "DIFFERENT",
              reference.result.target_name.value_or("-").c_str(), reference.result.similarity);
  std::fflush(stdout);
}

// The largest error of the bound round's correlation (the screen less 128 against the
// zero-mean template, on the first strip as the matcher lays it out) over sampled windows
// of every comparison, in units of FLT_EPSILON * 128 * sum |zero-mean template|; the bound
// allows 32 such units.
void print_accuracy(const Inputs& in) {
  const StripLayout layout = strip_layout(in);
  const auto& kernels = vantrel::matcher_kernels::matcher_kernels();
  const int rows = std::min(layout.height, in.screen.rows);
  const int floats = static_cast<int>(kernels.grouped_floats(layout.height, layout.width));
  // cv::Mat's buffers are aligned for the kernels' vectors.
  cv::Mat screen_spectra[3];
  for (int k = 0; k < 3; ++k) {
    screen_spectra[k] = cv::Mat(1, floats, CV_32F);
    const vantrel::matcher_fft::RealRows source{in.screen.ptr<std::uint8_t>(), in.screen.step[0],
                                                in.screen.cols, k, 128.0};
    kernels.forward_grouped(source, layout.height, layout.width, rows,
                            screen_spectra[k].ptr<float>());
  }
  cv::RNG rng(7);
  double worst = 0;
  for (const cv::Mat& templ : layout.scaled) {
    if (templ.rows > rows) continue;
    const cv::Scalar mean = cv::mean(templ);
    cv::Mat centred;
    templ.convertTo(centred, CV_64FC3);
    centred -= mean;
    const double l1 = cv::norm(centred, cv::NORM_L1);
    cv::Mat spectra[3];
    const float* b[3];
    for (int k = 0; k < 3; ++k) {
      spectra[k] = cv::Mat(1, floats, CV_32F);
      const vantrel::matcher_fft::RealRows source{templ.ptr<std::uint8_t>(), templ.step[0],
                                                  templ.cols, k, mean[k]};
      kernels.forward_grouped(source, layout.height, layout.width, templ.rows,
                              spectra[k].ptr<float>());
      b[k] = spectra[k].ptr<float>();
    }
    const int out_rows = rows - templ.rows + 1;
    cv::Mat middle(1, floats, CV_32F);
    vantrel::matcher_fft::StripProduct strip;
    for (int k = 0; k < 3; ++k) strip.a[k] = screen_spectra[k].ptr<float>();
    strip.middle = middle.ptr<float>();
    strip.wanted = out_rows;
    kernels.inverse_columns(&strip, 1, b, layout.height, layout.width);
    cv::Mat product(out_rows, layout.width, CV_32F);
    kernels.inverse_rows(
        middle.ptr<float>(), layout.width, out_rows,
        static_cast<float>(1.0 / (static_cast<double>(layout.height) * layout.width)),
        [](void* context, int y, const float* values) {
          auto& out = *static_cast<cv::Mat*>(context);
          std::copy(values, values + out.cols, out.ptr<float>(y));
        },
        &product);
    double pair_worst = 0;
    for (int sample = 0; sample < 300; ++sample) {
      const int wy = rng.uniform(0, out_rows);
      const int wx = rng.uniform(0, in.screen.cols - templ.cols + 1);
      double exact = 0;
      for (int y = 0; y < templ.rows; ++y) {
        const cv::Vec3b* pixel = in.screen.ptr<cv::Vec3b>(wy + y) + wx;
        const cv::Vec3d* t = centred.ptr<cv::Vec3d>(y);
        for (int x = 0; x < templ.cols; ++x) {
          for (int k = 0; k < 3; ++k) exact += (pixel[x][k] - 128.0) * t[x][k];
        }
      }
      const double error = std::fabs(product.at<float>(wy, wx) - exact);
      pair_worst = std::max(pair_worst, error / (FLT_EPSILON * 128.0 * l1));
    }
    worst = std::max(worst, pair_worst);
  }
  std::printf(
      "%s kernels, %zu comparisons, 300 windows each: largest error %.3f units "
      "(allowed 32)\n",
      kernels.name, layout.scaled.size(), worst);
  std::fflush(stdout);
}

// Starts a search, asks it to stop `after` seconds later and prints how long it took to end.
void print_stop_latency(const Inputs& in, double after) {
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  double asked_at = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto since_start = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::thread search([&] {
    try {
      vantrel::is_image_match_stoppable(in.screen, in.targets, [&] { return stop.load(); });
      std::printf("the search ended on its own after %.2f s\n", since_start());
    } catch (const vantrel::MatchStopped&) {
      std::printf("stopped %.3f s after the stop was asked (asked at %.2f s)\n",
                  since_start() - asked_at, asked_at);
    }
    ended = true;
  });
  while (!ended && since_start() < after) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  asked_at = since_start();
  stop = true;
  search.join();
  std::fflush(stdout);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void run_case(int height, int count, int reps) {
  const Inputs in = inputs_for(height, count);
  std::vector<double> plain;
  std::vector<double> fast;
  std::vector<double> plain_cpu(static_cast<std::size_t>(reps));
  std::vector<double> fast_cpu(static_cast<std::size_t>(reps));
  bool agree = true;
  for (std::size_t r = 0; r < static_cast<std::size_t>(reps); ++r) {
    vantrel::MatchResult plain_result;
    vantrel::MatchResult fast_result;
    plain.push_back(seconds_of(vantrel::plain_image_match, in, &plain_result, &plain_cpu[r]));
    fast.push_back(seconds_of(vantrel::is_image_match, in, &fast_result, &fast_cpu[r]));
    agree = agree && same(plain_result, fast_result);
  }
  const double plain_cpu_min = *std::min_element(plain_cpu.begin(), plain_cpu.end());
  const double fast_cpu_min = *std::min_element(fast_cpu.begin(), fast_cpu.end());
  const double transforms = transforms_alone(in);
  // The plain search holds one comparison at a time, so its peak does not grow with the
  // number of targets: on the long pages it is measured with the first target alone,
  // which is a lower figure for it. The later-call figures are left out there (-1).
  const bool long_page = height > 970;
  const Peak plain_peak = peak_of("plain", height, long_page ? 1 : count);
  const Peak fast_peak = peak_of("fast", height, count);
  const Peak plain_warm = long_page ? Peak{-1, -1} : peak_of("plain-warm", height, count);
  const Peak fast_warm = long_page ? Peak{-1, -1} : peak_of("fast-warm", height, count);
  const double plain_min = *std::min_element(plain.begin(), plain.end());
  const double fast_min = *std::min_element(fast.begin(), fast.end());
  std::printf(
      "1370x%-5d %2d targets%s | plain min %7.2f s med %7.2f s | fast min %6.2f s med %6.2f s | "
      "ratio min %5.1fx med %5.1fx | CPU min plain %7.2f s fast %6.2f s, ratio %5.1fx | "
      "transforms alone %6.2f s | peak MB first call: plain %5.0f "
      "fast %5.0f, later call: plain %5.0f fast %5.0f (inputs %4.0f) | results %s\n",
      height, count, mixed_workload ? " (mixed)" : "", plain_min, median(plain), fast_min,
      median(fast), plain_min / fast_min, median(plain) / median(fast), plain_cpu_min, fast_cpu_min,
      plain_cpu_min / fast_cpu_min, transforms, plain_peak.call_mb, fast_peak.call_mb,
      plain_warm.call_mb, fast_warm.call_mb, fast_peak.before_mb,
      agree ? "identical" : "DIFFERENT");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 0;  // 3, or 1 for --operator, unless given
  bool all = false;
  bool fast_only = false;
  bool profile = false;
  bool operator_cases = false;
  bool show_floor = false;
  bool show_margins = false;
  bool with_plain = true;
  bool old_path = false;
  bool show_memory = false;
  bool show_accuracy = false;
  double stop_after = -1;
  int only_height = 0;
  int only_count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--all") {
      all = true;
    } else if (arg == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--peak" && i + 2 < argc) {
      std::string which = argv[++i];
      const bool warm = which.size() > 5 && which.substr(which.size() - 5) == "-warm";
      if (warm) which.resize(which.size() - 5);
      if (std::sscanf(argv[++i], "%d:%d", &only_height, &only_count) != 2) return 2;
      return measure_peak_here(which, warm, only_height, only_count);
    } else if (arg == "--mixed") {
      mixed_workload = true;
    } else if (arg == "--operator") {
      mixed_workload = true;
      operator_cases = true;
    } else if (arg == "--floor") {
      show_floor = true;
    } else if (arg == "--margins") {
      show_margins = true;
    } else if (arg == "--accuracy" && i + 1 < argc) {
      mixed_workload = true;
      show_accuracy = true;
      if (std::sscanf(argv[++i], "%d:%d", &only_height, &only_count) != 2) return 2;
    } else if (arg == "--stop-after" && i + 1 < argc) {
      stop_after = std::atof(argv[++i]);
    } else if (arg == "--no-plain") {
      with_plain = false;
    } else if (arg == "--old-path") {
      old_path = true;
    } else if (arg == "--workers" && i + 1 < argc) {
      vantrel::limit_matcher_workers(static_cast<std::size_t>(std::max(0, std::atoi(argv[++i]))));
    } else if (arg == "--memory" && i + 1 < argc) {
      mixed_workload = true;
      show_memory = true;
      if (std::sscanf(argv[++i], "%d:%d", &only_height, &only_count) != 2) return 2;
    } else if (arg == "--fast-only") {
      fast_only = true;
    } else if (arg == "--profile") {
      fast_only = true;  // the searches alone, for a profiler
      profile = true;
    } else if (arg == "--only" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%d:%d", &only_height, &only_count) != 2) return 2;
    } else {
      std::fprintf(stderr, "usage: matcher_bench [--all] [--reps N] [--only HEIGHT:TARGETS]\n");
      return 2;
    }
  }
  if (reps == 0) reps = operator_cases ? 1 : 3;
  if (show_accuracy) {
    const Inputs in = inputs_for(only_height, only_count);
    for (const bool plain : {false, true}) {
      vantrel::use_plain_matcher_kernels(plain);
      print_accuracy(in);
    }
    return 0;
  }
  if (stop_after >= 0 && only_height > 0) {
    print_stop_latency(inputs_for(only_height, only_count), stop_after);
    return 0;
  }
  if (show_memory) {
    const Peak old = peak_of("baseline", only_height, only_count);
    const Peak today = peak_of("today", only_height, only_count);
    const Peak now = peak_of("fast", only_height, only_count);
    const Peak now_later = peak_of("fast-warm", only_height, only_count);
    std::printf(
        "1370x%d, %d creatives: peak MB before pocketfft %.0f, today's search %.0f, the search "
        "now %.0f (a later call %.0f); inputs %.0f\n",
        only_height, only_count, old.call_mb, today.call_mb, now.call_mb, now_later.call_mb,
        now.before_mb);
    return 0;
  }
  if (operator_cases) {
    // The search's self-check runs once per program run, before its first search; timed
    // apart so that it does not fall into the first figure.
    {
      const double cpu_start = cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      const bool agrees = vantrel::matcher_parts::program_search().outcome() ==
                          vantrel::matcher_parts::SelfCheck::agrees;
      std::printf("self-check of the search (once per program run): wall %.2f s  CPU %.2f s, %s\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  cpu_seconds() - cpu_start, agrees ? "agrees" : "DISAGREES");
    }
    if (only_height > 0) {
      run_operator_case(only_height, only_count, reps, with_plain, old_path);
      return 0;
    }
    run_operator_case(4500, 5, reps, with_plain, old_path);
    run_operator_case(21000, 29, reps, with_plain, old_path);
    return 0;
  }
  if ((show_floor || show_margins) && only_height > 0) {
    const Inputs in = inputs_for(only_height, only_count);
    if (show_floor) {
      double cpu = 0;
      seconds_of(vantrel::is_image_match, in, nullptr, &cpu);
      const Floor least = transform_floor(in);
      std::printf(
          "1370x%d, %d comparisons: fast search CPU %.2f s (a quarter: %.2f s) | least CPU of "
          "a full-resolution correlation per comparison: inverse transforms %.2f s (%.2fx), "
          "template transforms and products %.2f s (%.2fx), together %.2fx\n",
          only_height, least.pairs, cpu, cpu / 4, least.inverse, least.inverse / cpu,
          least.templates, least.templates / cpu, (least.inverse + least.templates) / cpu);
      std::fflush(stdout);
    }
    if (show_margins) print_margins(in);
    return 0;
  }
  if (fast_only && only_height > 0) {
    const Inputs in = inputs_for(only_height, only_count);
    for (int r = 0; r < reps; ++r) {
      double cpu = 0;
      vantrel::MatchResult result;
      const double wall = seconds_of(vantrel::is_image_match, in, &result, &cpu);
      std::printf("fast %.2f s, CPU %.2f s: %s %.6f\n", wall, cpu,
                  result.target_name.value_or("-").c_str(), result.similarity);
      std::fflush(stdout);
    }
    if (!profile) std::printf("transforms alone %.2f s\n", transforms_alone(in));
    return 0;
  }
  if (only_height > 0) {
    run_case(only_height, only_count, reps);
    return 0;
  }
  run_case(970, 1, reps);
  run_case(970, 10, reps);
  if (all) {
    run_case(5000, 10, reps);
    run_case(15000, 5, reps);
    run_case(15000, 10, reps);
  }
  return 0;
}
