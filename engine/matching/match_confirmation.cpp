#include "engine/matching/match_confirmation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace vantrel {

namespace {

// The factors the matcher searches at, in its order.
constexpr std::array<int, 5> GRID_PERCENT{60, 70, 80, 90, 100};
// How far around a grid factor the confirmation looks, in hundredths.
constexpr int FINE_REACH = 5;
// Windows proposed per (target, factor), and kept per target across its factors.
constexpr int PEAKS_PER_FACTOR = 3;
constexpr int WINDOWS_PER_TARGET = 3;
// Windows swept besides each target's best, and windows that the last, full-resolution
// step searches.
constexpr std::size_t OTHER_WINDOWS_SWEPT = 4;
constexpr std::size_t WINDOWS_AT_FULL_SIZE = 3;
// The reductions of the screen for proposing windows and for sweeping the factors. Both
// steps only point the way, so they compare brightness alone; the last step compares colour.
constexpr double PROPOSE_REDUCTION = 0.125;
constexpr double SWEEP_REDUCTION = 0.5;
// Smaller templates are not reduced that far: they would lose their picture.
constexpr int LEAST_REDUCED_SIDE = 12;
// Scores this close count as equal when choosing the factor of one window.
constexpr double SCALE_TIE = 0.006;

double percent_factor(int percent) { return percent / 100.0; }

cv::Mat resized(const cv::Mat& image, double factor, int interpolation) {
  cv::Mat out;
  cv::resize(image, out, cv::Size(), factor, factor, interpolation);
  return out;
}

// `wanted`, or less reduction where a template of `size` would come out too small.
double reduction_for(cv::Size size, double wanted) {
  const int side = std::min(size.width, size.height);
  for (double r = wanted; r < 1.0; r *= 2) {
    if (side * r >= LEAST_REDUCED_SIDE) return r;
  }
  return 1.0;
}

cv::Point centre(const cv::Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

// The rectangle of `size` centred on `middle`, grown by `margin` on every side.
cv::Rect around(cv::Point middle, cv::Size size, int margin) {
  return {middle.x - size.width / 2 - margin, middle.y - size.height / 2 - margin,
          size.width + 2 * margin, size.height + 2 * margin};
}

bool same_window(const cv::Rect& a, const cv::Rect& b) {
  const cv::Point d = centre(a) - centre(b);
  return std::abs(d.x) * 2 < std::max(a.width, b.width) &&
         std::abs(d.y) * 2 < std::max(a.height, b.height);
}

// The spread of a picture over all three channels: the root of the summed variances.
double spread(const cv::Mat& image) {
  cv::Scalar mean;
  cv::Scalar deviation;
  cv::meanStdDev(image, mean, deviation);
  return std::sqrt(deviation[0] * deviation[0] + deviation[1] * deviation[1] +
                   deviation[2] * deviation[2]);
}

// The grid factor, in hundredths, at which the matcher gives `image` the size `size`.
std::optional<int> grid_percent_of(const cv::Mat& image, cv::Size size) {
  for (const int percent : GRID_PERCENT) {
    const double f = percent_factor(percent);
    if (cv::Size(cvRound(image.cols * f), cvRound(image.rows * f)) == size) return percent;
  }
  return std::nullopt;
}

cv::Mat grey(const cv::Mat& image) {
  cv::Mat out;
  cv::cvtColor(image, out, cv::COLOR_BGR2GRAY);
  return out;
}

// Reduced grey copies of the screen, made once per reduction.
class ReducedScreens {
 public:
  explicit ReducedScreens(const cv::Mat& screen) : screen_(grey(screen)) {}
  const cv::Mat& at(double reduction) {
    cv::Mat& out = copies_[reduction];
    if (out.empty()) {
      out = reduction == 1.0 ? screen_ : resized(screen_, reduction, cv::INTER_AREA);
    }
    return out;
  }

 private:
  cv::Mat screen_;
  std::map<double, cv::Mat> copies_;
};

// The grey targets, made once per target.
class GreyTargets {
 public:
  const cv::Mat& of(const TargetImage& target) {
    cv::Mat& out = copies_[&target];
    if (out.empty()) out = grey(target.image);
    return out;
  }

 private:
  std::map<const TargetImage*, cv::Mat> copies_;
};

// The best score of `templ` in the part `area` of `screen` (clipped to it): the score and
// the window's top-left corner, or nothing where the template does not fit.
std::optional<std::pair<double, cv::Point>> best_in(const cv::Mat& screen, cv::Rect area,
                                                    const cv::Mat& templ) {
  area &= cv::Rect(cv::Point(), screen.size());
  if (templ.empty() || templ.cols > area.width || templ.rows > area.height) return std::nullopt;
  cv::Mat scores;
  cv::matchTemplate(screen(area), templ, scores, cv::TM_CCOEFF_NORMED);
  double value = 0.0;
  cv::Point at;
  cv::minMaxLoc(scores, nullptr, &value, nullptr, &at);
  if (!std::isfinite(value)) return std::nullopt;
  return std::make_pair(value, area.tl() + at);
}

// A window of one target worth a closer look: where it is (full-size pixels), how far that
// may be off, the factors to try there, and what the sweep over them found.
struct Window {
  const TargetImage* target = nullptr;
  double coarse = 0.0;
  cv::Rect place;
  int slack = 0;
  int lowest = 100;
  int highest = 100;
  double swept = -1.0;  // the sweep's best score
  int percent = 100;    // and its factor
  cv::Point middle;     // and the centre of its window
};

// The `count` best peaks of `scores`, each at least half the template away from the others.
std::vector<std::pair<double, cv::Point>> best_peaks(cv::Mat scores, cv::Size templ, int count) {
  std::vector<std::pair<double, cv::Point>> peaks;
  for (int i = 0; i < count; ++i) {
    double value = 0.0;
    cv::Point at;
    cv::minMaxLoc(scores, nullptr, &value, nullptr, &at);
    if (!(value > 0.0)) break;
    peaks.emplace_back(value, at);
    const cv::Rect near(at.x - templ.width / 2, at.y - templ.height / 2, templ.width, templ.height);
    scores(near & cv::Rect(cv::Point(), scores.size())).setTo(-1.0f);
  }
  return peaks;
}

// The target's few best distinct windows on the reduced screen at the matcher's factors.
// A window that two neighbouring factors propose is searched around both: a creative shown
// at 0.96 scores on 0.9 and on 1.0, and lies within reach of 1.0 only.
std::vector<Window> propose(const cv::Mat& screen, ReducedScreens& reduced,
                            const TargetImage& target, const cv::Mat& grey_target) {
  std::vector<Window> all;
  for (const int percent : GRID_PERCENT) {
    const double factor = percent_factor(percent);
    const cv::Size size(cvRound(target.image.cols * factor), cvRound(target.image.rows * factor));
    if (size.width < 1 || size.height < 1 || size.width > screen.cols ||
        size.height > screen.rows) {
      continue;
    }
    const double r = reduction_for(size, PROPOSE_REDUCTION);
    const cv::Mat& small_screen = reduced.at(r);
    const cv::Mat small = resized(grey_target, factor * r, cv::INTER_AREA);
    if (small.empty() || small.cols > small_screen.cols || small.rows > small_screen.rows) continue;
    cv::Mat scores;
    cv::matchTemplate(small_screen, small, scores, cv::TM_CCOEFF_NORMED);
    for (const auto& [value, at] : best_peaks(scores, small.size(), PEAKS_PER_FACTOR)) {
      Window w;
      w.target = &target;
      w.coarse = value;
      w.place = cv::Rect(cv::Point(cvRound(at.x / r), cvRound(at.y / r)), size);
      w.slack = static_cast<int>(std::ceil(2.0 / r));
      w.lowest = percent - FINE_REACH;
      w.highest = percent + FINE_REACH;
      all.push_back(w);
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Window& a, const Window& b) { return a.coarse > b.coarse; });
  std::vector<Window> kept;
  std::vector<int> best_percent;  // the factor of each kept window's best proposal
  for (const Window& w : all) {
    const auto seen = std::find_if(kept.begin(), kept.end(),
                                   [&](const Window& k) { return same_window(k.place, w.place); });
    if (seen == kept.end()) {
      if (static_cast<int>(kept.size()) == WINDOWS_PER_TARGET) continue;
      kept.push_back(w);
      best_percent.push_back(w.lowest + FINE_REACH);
      continue;
    }
    const int best = best_percent[static_cast<std::size_t>(seen - kept.begin())];
    const int percent = w.lowest + FINE_REACH;
    if (std::abs(percent - best) != 10) continue;  // only the next factor up or down
    seen->lowest = std::min(seen->lowest, w.lowest);
    seen->highest = std::max(seen->highest, w.highest);
  }
  return kept;
}

// Sweeps the factors of `w` in steps of 0.02 on the screen reduced by SWEEP_REDUCTION.
void sweep(ReducedScreens& reduced, GreyTargets& greys, Window& w) {
  const TargetImage& target = *w.target;
  const double r = reduction_for(w.place.size(), SWEEP_REDUCTION);
  const cv::Mat& small_screen = reduced.at(r);
  const int longest = std::max(target.image.cols, target.image.rows);
  const int margin =
      static_cast<int>(std::ceil((w.slack + longest * (w.highest - w.lowest) / 200.0) * r)) + 2;
  const cv::Point middle(cvRound(centre(w.place).x * r), cvRound(centre(w.place).y * r));
  for (int percent = std::max(w.lowest, 1); percent <= std::min(w.highest, 100); percent += 2) {
    const cv::Mat small = resized(greys.of(target), percent_factor(percent) * r, cv::INTER_AREA);
    const auto found = best_in(small_screen, around(middle, small.size(), margin), small);
    if (!found || !(found->first > w.swept)) continue;
    w.swept = found->first;
    w.percent = percent;
    w.middle = cv::Point(cvRound((found->second.x + small.cols / 2.0) / r),
                         cvRound((found->second.y + small.rows / 2.0) / r));
  }
}

// Whether `a` ranks before `b`: windows with enough contrast first, then the higher score.
bool ranks_before(const ConfirmedMatch& a, const ConfirmedMatch& b) {
  const bool a_contrasted = a.contrast >= MIN_CONTRAST_RATIO;
  const bool b_contrasted = b.contrast >= MIN_CONTRAST_RATIO;
  if (a_contrasted != b_contrasted) return a_contrasted;
  return a.score > b.score;
}

// Searches `w` at full size around the sweep's factor, keeping the best in `best`.
void refine(const cv::Mat& screen, const Window& w, std::optional<ConfirmedMatch>& best) {
  const TargetImage& target = *w.target;
  const int longest = std::max(target.image.cols, target.image.rows);
  // The sweep's factor may be off by 0.02, its centre by a reduced pixel and by what that
  // change of factor shifts.
  const int margin = static_cast<int>(std::ceil(longest * 2 / 200.0 / SWEEP_REDUCTION)) + 4;
  std::vector<ConfirmedMatch> found_here;
  for (int percent = std::max(w.percent - 3, 1); percent <= std::min(w.percent + 3, 100);
       ++percent) {
    const cv::Mat templ = resized(target.image, percent_factor(percent), cv::INTER_LINEAR);
    if (templ.empty()) continue;
    const double templ_spread = spread(templ);
    if (!(templ_spread > 0.0)) continue;  // one colour: nothing to correlate
    const auto found = best_in(screen, around(w.middle, templ.size(), margin), templ);
    if (!found) continue;
    const cv::Rect box(found->second, templ.size());
    found_here.push_back({target.name, found->first, percent_factor(percent), box,
                          spread(screen(box)) / templ_spread, false});
  }
  if (found_here.empty()) return;
  // A creative whose edges the page changed (rounded corners, a frame, a fade) scores about
  // as well a little smaller, inside its edges, as at its own size: of the scores within
  // SCALE_TIE of the best, the largest factor is taken.
  const ConfirmedMatch top = *std::min_element(found_here.begin(), found_here.end(), ranks_before);
  ConfirmedMatch pick = top;
  for (const ConfirmedMatch& m : found_here) {
    const bool same_kind =
        (m.contrast >= MIN_CONTRAST_RATIO) == (top.contrast >= MIN_CONTRAST_RATIO);
    if (same_kind && m.score >= top.score - SCALE_TIE && m.scale > pick.scale) pick = m;
  }
  if (!best || ranks_before(pick, *best)) best = pick;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

const char* judgement_text(bool certain) { return certain ? "확실" : "검토 필요"; }

std::optional<ConfirmedMatch> confirm_match(const cv::Mat& screen,
                                            const std::vector<TargetImage>& targets,
                                            const MatchResult& specified) {
  if (!specified.location || !specified.target_name || screen.empty()) return std::nullopt;
  ReducedScreens reduced(screen);
  GreyTargets greys;
  std::vector<Window> windows;
  for (const TargetImage& target : targets) {
    if (target.image.empty()) continue;
    std::vector<Window> proposed = propose(screen, reduced, target, greys.of(target));
    windows.insert(windows.end(), proposed.begin(), proposed.end());
  }
  // Swept are the best proposal of each target, the best few others of all targets and the
  // specified winner's window. On a reduced screen a photo matches many places nearly as
  // well as a banner with text matches its own, so no target is left out for another's.
  std::stable_sort(windows.begin(), windows.end(),
                   [](const Window& a, const Window& b) { return a.coarse > b.coarse; });
  std::vector<Window> chosen;
  std::vector<const TargetImage*> seen;
  std::vector<Window> others;
  for (const Window& w : windows) {
    if (std::find(seen.begin(), seen.end(), w.target) == seen.end()) {
      seen.push_back(w.target);
      chosen.push_back(w);
    } else if (others.size() < OTHER_WINDOWS_SWEPT) {
      others.push_back(w);
    }
  }
  chosen.insert(chosen.end(), others.begin(), others.end());
  windows = std::move(chosen);
  const auto winner = std::find_if(targets.begin(), targets.end(), [&](const TargetImage& t) {
    return t.name == *specified.target_name && !t.image.empty();
  });
  if (winner != targets.end()) {
    if (const auto percent = grid_percent_of(winner->image, specified.size)) {
      Window w;
      w.target = &*winner;
      w.place = cv::Rect(*specified.location, specified.size);
      w.lowest = *percent - FINE_REACH;
      w.highest = *percent + FINE_REACH;
      windows.push_back(w);
    }
  }
  for (Window& w : windows) sweep(reduced, greys, w);
  // Only the best few of those are worth the full size.
  std::stable_sort(windows.begin(), windows.end(),
                   [](const Window& a, const Window& b) { return a.swept > b.swept; });
  if (windows.size() > WINDOWS_AT_FULL_SIZE) windows.resize(WINDOWS_AT_FULL_SIZE);
  std::optional<ConfirmedMatch> best;
  for (const Window& w : windows) refine(screen, w, best);
  if (best) best->certain = best->score >= CERTAIN_SCORE && best->contrast >= MIN_CONTRAST_RATIO;
  return best;
}

std::string confirmation_text(const ConfirmedMatch& confirmed) {
  const cv::Rect& b = confirmed.box;
  return "타겟: " + confirmed.target_name + ", 점수: " + fixed(confirmed.score, 4) +
         ", 배율: " + fixed(confirmed.scale, 2) + ", 영역: x=" + std::to_string(b.x) +
         " y=" + std::to_string(b.y) + " w=" + std::to_string(b.width) +
         " h=" + std::to_string(b.height) + ", 대비: " + fixed(confirmed.contrast, 2) +
         ", 판정: " + judgement_text(confirmed.certain);
}

bool confirmation_differs(const ConfirmedMatch& confirmed, const MatchResult& specified) {
  if (!specified.location || !specified.target_name) return true;
  if (confirmed.target_name != *specified.target_name) return true;
  const cv::Rect given(*specified.location, specified.size);
  const double overlap = (confirmed.box & given).area();
  return overlap * 2 < std::max(confirmed.box.area(), given.area());
}

}  // namespace vantrel
