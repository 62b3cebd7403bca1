#include "engine/matching/match_confirmation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "engine/matching/matcher/parts.h"

namespace vantrel {

namespace {

using matcher_parts::run_spread;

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

// `wanted`, or less reduction where a template side of `side` pixels would come out too
// small.
double reduction_for(int side, double wanted) {
  for (double r = wanted; r < 1.0; r *= 2) {
    if (side * r >= LEAST_REDUCED_SIDE) return r;
  }
  return 1.0;
}

// The same for a template of `size`, alike in both directions.
double reduction_for(cv::Size size, double wanted) {
  return reduction_for(std::min(size.width, size.height), wanted);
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

// A reduced grey screen prepared for correlating many templates over the whole of it: its
// transform and the sums over its windows are made once, each template then costs a
// transform there and back.
class ScreenSpectrum {
 public:
  explicit ScreenSpectrum(const cv::Mat& grey_screen) : size_(grey_screen.size()) {
    const cv::Size padded(cv::getOptimalDFTSize(size_.width), cv::getOptimalDFTSize(size_.height));
    spectrum_ = cv::Mat::zeros(padded, CV_32F);
    grey_screen.convertTo(spectrum_(cv::Rect(cv::Point(), size_)), CV_32F);
    cv::dft(spectrum_, spectrum_, 0, size_.height);
    cv::integral(grey_screen, sums_, squares_, CV_64F, CV_64F);
  }

  // TM_CCOEFF_NORMED of the grey `templ` at every place where it fits on the screen; empty
  // where it does not fit or is of one value. The same correlation as matchTemplate's, in
  // another order of sums, so its last digits may differ.
  cv::Mat scores(const cv::Mat& templ) const {
    if (templ.empty() || templ.cols > size_.width || templ.rows > size_.height) return {};
    cv::Mat centred;
    templ.convertTo(centred, CV_32F);
    centred -= cv::mean(centred);
    const double templ_norm = std::sqrt(centred.dot(centred));
    if (!(templ_norm > 0.0)) return {};
    const cv::Size out(size_.width - templ.cols + 1, size_.height - templ.rows + 1);
    cv::Mat plane = cv::Mat::zeros(spectrum_.size(), CV_32F);
    centred.copyTo(plane(cv::Rect(cv::Point(), templ.size())));
    cv::dft(plane, plane, 0, templ.rows);
    cv::mulSpectrums(spectrum_, plane, plane, 0, true);
    cv::dft(plane, plane, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT, out.height);
    cv::Mat scores(out, CV_32F);
    const double area = static_cast<double>(templ.total());
    for (int y = 0; y < out.height; ++y) {
      const double* s0 = sums_.ptr<double>(y);
      const double* s1 = sums_.ptr<double>(y + templ.rows);
      const double* q0 = squares_.ptr<double>(y);
      const double* q1 = squares_.ptr<double>(y + templ.rows);
      const float* correlation = plane.ptr<float>(y);
      float* row = scores.ptr<float>(y);
      for (int x = 0; x < out.width; ++x) {
        const int x1 = x + templ.cols;
        const double sum = s1[x1] - s1[x] - s0[x1] + s0[x];
        const double square = q1[x1] - q1[x] - q0[x1] + q0[x];
        const double spread = std::sqrt(std::max(square - sum * sum / area, 0.0)) * templ_norm;
        const double value = spread > 0.0 ? correlation[x] / spread : 0.0;
        row[x] = static_cast<float>(std::clamp(value, -1.0, 1.0));
      }
    }
    return scores;
  }

 private:
  cv::Size size_;
  cv::Mat spectrum_;  // CCS-packed, of the screen padded with zeros
  cv::Mat sums_;
  cv::Mat squares_;
};

// Reduced grey copies of the screen, made once per reduction (across, down) by the first
// worker that asks; the others wait for it.
class ReducedScreens {
 public:
  using Reduction = std::pair<double, double>;
  explicit ReducedScreens(const cv::Mat& screen) : screen_(grey(screen)) {}
  const cv::Mat& at(double reduction) { return at({reduction, reduction}); }
  const cv::Mat& at(Reduction reduction) {
    const std::lock_guard lock(mutex_);
    return copy_at(reduction);
  }
  // Made by the first worker that asks for it, while the others go on with other reductions.
  const ScreenSpectrum& spectrum_at(Reduction reduction) {
    SpectrumSlot* slot = nullptr;
    {
      const std::lock_guard lock(mutex_);
      std::unique_ptr<SpectrumSlot>& found = spectra_[reduction];
      if (!found) found = std::make_unique<SpectrumSlot>();
      slot = found.get();
    }
    std::call_once(slot->made, [&] { slot->spectrum.emplace(at(reduction)); });
    return *slot->spectrum;
  }

 private:
  const cv::Mat& copy_at(Reduction reduction) {
    cv::Mat& out = copies_[reduction];
    if (out.empty()) {
      if (reduction == Reduction(1.0, 1.0)) {
        out = screen_;
      } else {
        cv::resize(screen_, out, cv::Size(), reduction.first, reduction.second, cv::INTER_AREA);
      }
    }
    return out;
  }

  std::mutex mutex_;
  cv::Mat screen_;
  std::map<Reduction, cv::Mat> copies_;  // std::map: what it hands out stays where it is
  struct SpectrumSlot {
    std::once_flag made;
    std::optional<ScreenSpectrum> spectrum;
  };
  std::map<Reduction, std::unique_ptr<SpectrumSlot>> spectra_;
};

// The grey targets, all made first, read by every worker.
class GreyTargets {
 public:
  explicit GreyTargets(const std::vector<TargetImage>& targets) : targets_(targets) {
    copies_.resize(targets.size());
    run_spread(targets.size(), workers(), [&](std::size_t i, int) {
      if (!targets[i].image.empty()) copies_[i] = grey(targets[i].image);
    });
  }
  const cv::Mat& of(const TargetImage& target) const {
    return copies_[static_cast<std::size_t>(&target - targets_.data())];
  }

  static std::size_t workers() {
    return std::min(matcher_parts::logical_cores(), matcher_parts::worker_limit());
  }

 private:
  const std::vector<TargetImage>& targets_;
  std::vector<cv::Mat> copies_;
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
  int start = 100;      // the factor that proposed it best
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

// A target's best windows at one of the matcher's factors on the reduced screen.
std::vector<Window> propose_at(const cv::Mat& screen, ReducedScreens& reduced,
                               const TargetImage& target, const cv::Mat& grey_target, int percent) {
  std::vector<Window> found;
  const double factor = percent_factor(percent);
  const cv::Size size(cvRound(target.image.cols * factor), cvRound(target.image.rows * factor));
  if (size.width < 1 || size.height < 1 || size.width > screen.cols || size.height > screen.rows) {
    return found;
  }
  // Each direction as far as the template's side allows: a leaderboard keeps its height
  // on a screen reduced more across than down.
  const double rx = reduction_for(size.width, PROPOSE_REDUCTION);
  const double ry = reduction_for(size.height, PROPOSE_REDUCTION);
  cv::Mat small;
  cv::resize(grey_target, small, cv::Size(), factor * rx, factor * ry, cv::INTER_AREA);
  const cv::Mat scores = reduced.spectrum_at({rx, ry}).scores(small);
  if (scores.empty()) return found;
  for (const auto& [value, at] : best_peaks(scores, small.size(), PEAKS_PER_FACTOR)) {
    Window w;
    w.target = &target;
    w.coarse = value;
    w.place = cv::Rect(cv::Point(cvRound(at.x / rx), cvRound(at.y / ry)), size);
    w.slack = static_cast<int>(std::ceil(2.0 / std::min(rx, ry)));
    w.lowest = percent - FINE_REACH;
    w.highest = percent + FINE_REACH;
    w.start = percent;
    found.push_back(w);
  }
  return found;
}

// The target's few best distinct windows from `all` its windows at the matcher's factors,
// in the factors' order. A window that two neighbouring factors propose is searched around
// both: a creative shown at 0.96 scores on 0.9 and on 1.0, and lies within reach of 1.0 only.
std::vector<Window> distinct_windows(std::vector<Window> all) {
  std::stable_sort(all.begin(), all.end(),
                   [](const Window& a, const Window& b) { return a.coarse > b.coarse; });
  std::vector<Window> kept;
  for (const Window& w : all) {
    const auto seen = std::find_if(kept.begin(), kept.end(),
                                   [&](const Window& k) { return same_window(k.place, w.place); });
    if (seen == kept.end()) {
      if (static_cast<int>(kept.size()) == WINDOWS_PER_TARGET) continue;
      kept.push_back(w);
      continue;
    }
    if (std::abs(w.start - seen->start) != 10) continue;  // only the next factor up or down
    seen->lowest = std::min(seen->lowest, w.lowest);
    seen->highest = std::max(seen->highest, w.highest);
  }
  return kept;
}

// Climbs from `start` in steps of `step` within [lowest, highest] towards better scores of
// `score_at` (a function of the factor that returns whether the factor beats every factor
// tried before), first upwards, then downwards unless the way up led anywhere. A window's
// score rises towards the factor it is shown at and falls beyond it, so the climb finds the
// best factor of the range trying a few.
template <typename Score>
void climb(int start, int step, int lowest, int highest, const Score& score_at) {
  score_at(start);
  bool moved = false;
  for (int percent = start + step; percent <= highest && score_at(percent); percent += step) {
    moved = true;
  }
  if (moved) return;
  for (int percent = start - step; percent >= lowest && score_at(percent); percent -= step) {
  }
}

// Sweeps the factors of `w` in steps of 0.02 on the screen reduced by SWEEP_REDUCTION,
// climbing from the factor that proposed the window.
void sweep(ReducedScreens& reduced, const GreyTargets& greys, Window& w) {
  const TargetImage& target = *w.target;
  const double r = reduction_for(w.place.size(), SWEEP_REDUCTION);
  const cv::Mat& small_screen = reduced.at(r);
  const int longest = std::max(target.image.cols, target.image.rows);
  const int margin =
      static_cast<int>(std::ceil((w.slack + longest * (w.highest - w.lowest) / 200.0) * r)) + 2;
  const cv::Point middle(cvRound(centre(w.place).x * r), cvRound(centre(w.place).y * r));
  const int lowest = std::max(w.lowest, 1);
  if (lowest > std::min(w.highest, 100)) return;
  // The factors tried are lowest, lowest + 2, ... up to 1: the one nearest the proposing
  // factor first.
  const int highest = lowest + (std::min(w.highest, 100) - lowest) / 2 * 2;
  const int start = std::min(lowest + (std::max(w.start - lowest, 0) + 1) / 2 * 2, highest);
  climb(start, 2, lowest, highest, [&](int percent) {
    const cv::Mat small = resized(greys.of(target), percent_factor(percent) * r, cv::INTER_AREA);
    const auto found = best_in(small_screen, around(middle, small.size(), margin), small);
    if (!found || !(found->first > w.swept)) return false;
    w.swept = found->first;
    w.percent = percent;
    w.middle = cv::Point(cvRound((found->second.x + small.cols / 2.0) / r),
                         cvRound((found->second.y + small.rows / 2.0) / r));
    return true;
  });
}

// Whether `a` ranks before `b`: windows with enough contrast first, then the higher score.
bool ranks_before(const ConfirmedMatch& a, const ConfirmedMatch& b) {
  const bool a_contrasted = a.contrast >= MIN_CONTRAST_RATIO;
  const bool b_contrasted = b.contrast >= MIN_CONTRAST_RATIO;
  if (a_contrasted != b_contrasted) return a_contrasted;
  return a.score > b.score;
}

// Searches `w` at full size around the sweep's factor, keeping the best in `best`.
// The factors, in hundredths, that the last step may try for `w`, and how far around its
// window it looks: the sweep's factor may be off by 0.02, its centre by a reduced pixel and
// by what that change of factor shifts.
struct RefineRange {
  int lowest = 1;
  int highest = 100;
  int margin = 0;
};

RefineRange refine_range(const Window& w) {
  const int longest = std::max(w.target->image.cols, w.target->image.rows);
  return {std::max(w.percent - 3, 1), std::min(w.percent + 3, 100),
          static_cast<int>(std::ceil(longest * 2 / 200.0 / SWEEP_REDUCTION)) + 4};
}

// The best match of w's target at `percent` at full size around its window; nothing where
// the resized target is of one colour or does not fit.
std::optional<ConfirmedMatch> match_at(const cv::Mat& screen, const Window& w, int percent) {
  const TargetImage& target = *w.target;
  const cv::Mat templ = resized(target.image, percent_factor(percent), cv::INTER_LINEAR);
  if (templ.empty()) return std::nullopt;
  const double templ_spread = spread(templ);
  if (!(templ_spread > 0.0)) return std::nullopt;  // one colour: nothing to correlate
  const auto found = best_in(screen, around(w.middle, templ.size(), refine_range(w).margin), templ);
  if (!found) return std::nullopt;
  const cv::Rect box(found->second, templ.size());
  return ConfirmedMatch{
      target.name, found->first, percent_factor(percent), box, spread(screen(box)) / templ_spread,
      false};
}

// The matches of a window by factor, those already made and those made on the way.
using MatchesByFactor = std::map<int, std::optional<ConfirmedMatch>>;

void refine(const cv::Mat& screen, const Window& w, MatchesByFactor& found_here,
            std::optional<ConfirmedMatch>& best) {
  const RefineRange range = refine_range(w);
  const int lowest = range.lowest;
  const int highest = range.highest;
  const auto search_at = [&](int percent) -> const ConfirmedMatch* {
    auto known = found_here.find(percent);
    if (known == found_here.end())
      known = found_here.emplace(percent, match_at(screen, w, percent)).first;
    return known->second ? &*known->second : nullptr;
  };
  const ConfirmedMatch* top = nullptr;
  climb(std::clamp(w.percent, lowest, highest), 1, lowest, highest, [&](int percent) {
    const ConfirmedMatch* m = search_at(percent);
    if (!m || (top && !ranks_before(*m, *top))) return false;
    top = m;
    return true;
  });
  if (!top) return;
  // A creative whose edges the page changed (rounded corners, a frame, a fade) scores about
  // as well a little smaller, inside its edges, as at its own size: of the scores within
  // SCALE_TIE of the best, the largest factor is taken.
  ConfirmedMatch pick = *top;
  const bool contrasted = top->contrast >= MIN_CONTRAST_RATIO;
  for (int percent = cvRound(top->scale * 100) + 1; percent <= highest; ++percent) {
    const ConfirmedMatch* m = search_at(percent);
    if (!m || (m->contrast >= MIN_CONTRAST_RATIO) != contrasted ||
        m->score < top->score - SCALE_TIE) {
      break;
    }
    pick = *m;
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
  // Each step on the search's workers: the targets' proposals, the windows' sweeps and their
  // searches at full size each by themselves, gathered in order.
  const std::size_t workers = GreyTargets::workers();
  ReducedScreens reduced(screen);
  const GreyTargets greys(targets);
  // Proposals per target and factor, then each target's distinct ones.
  std::vector<std::vector<Window>> at_factor(targets.size() * GRID_PERCENT.size());
  run_spread(at_factor.size(), workers, [&](std::size_t i, int) {
    const TargetImage& target = targets[i / GRID_PERCENT.size()];
    if (!target.image.empty()) {
      at_factor[i] = propose_at(screen, reduced, target, greys.of(target),
                                GRID_PERCENT[i % GRID_PERCENT.size()]);
    }
  });
  std::vector<Window> windows;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    std::vector<Window> all;
    for (std::size_t f = 0; f < GRID_PERCENT.size(); ++f) {
      const std::vector<Window>& found = at_factor[t * GRID_PERCENT.size() + f];
      all.insert(all.end(), found.begin(), found.end());
    }
    const std::vector<Window> kept = distinct_windows(std::move(all));
    windows.insert(windows.end(), kept.begin(), kept.end());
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
      w.start = *percent;
      windows.push_back(w);
    }
  }
  run_spread(windows.size(), workers,
             [&](std::size_t i, int) { sweep(reduced, greys, windows[i]); });
  // Only the best few of those are worth the full size.
  std::stable_sort(windows.begin(), windows.end(),
                   [](const Window& a, const Window& b) { return a.swept > b.swept; });
  if (windows.size() > WINDOWS_AT_FULL_SIZE) windows.resize(WINDOWS_AT_FULL_SIZE);
  // Each window climbs through its factors one after another. With workers to spare, all
  // the factors it may try are matched at once first, so that the climb finds them made.
  std::vector<MatchesByFactor> found(windows.size());
  if (workers > windows.size()) {
    std::vector<std::pair<std::size_t, int>> tries;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const RefineRange range = refine_range(windows[i]);
      for (int percent = range.lowest; percent <= range.highest; ++percent) {
        tries.emplace_back(i, percent);
      }
    }
    std::vector<std::optional<ConfirmedMatch>> matches(tries.size());
    run_spread(tries.size(), workers, [&](std::size_t t, int) {
      matches[t] = match_at(screen, windows[tries[t].first], tries[t].second);
    });
    for (std::size_t t = 0; t < tries.size(); ++t) {
      found[tries[t].first].emplace(tries[t].second, std::move(matches[t]));
    }
  }
  std::vector<std::optional<ConfirmedMatch>> refined(windows.size());
  run_spread(windows.size(), workers,
             [&](std::size_t i, int) { refine(screen, windows[i], found[i], refined[i]); });
  std::optional<ConfirmedMatch> best;
  for (const std::optional<ConfirmedMatch>& pick : refined) {
    if (pick && (!best || ranks_before(*pick, *best))) best = pick;
  }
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
