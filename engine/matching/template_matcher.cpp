#include "engine/matching/template_matcher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "engine/matching/matcher_fft.h"
#include "engine/matching/matcher_kernels.h"
#include "engine/matching/matcher_parts.h"
#include "engine/matching/matcher_tuning.h"
#include "os/page_buffer.h"

namespace vantrel {

using namespace matcher_parts;

namespace {

// The nearest doubles to 0.6 ... 1.0; 0.6 + i * 0.1 gives the same values.
constexpr std::array<double, 5> SCALE_FACTORS{0.6, 0.7, 0.8, 0.9, 1.0};

std::atomic<std::size_t> worker_cap{0};

}  // namespace

std::size_t matcher_parts::worker_limit() {
  const std::size_t cap = worker_cap.load(std::memory_order_relaxed);
  return cap ? cap : std::numeric_limits<std::size_t>::max();
}

std::size_t matcher_parts::logical_cores() {
  return std::max(1U, std::thread::hardware_concurrency());
}

MatchResult plain_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets) {
  MatchResult best;
  for (const TargetImage& target : targets) {
    for (const double factor : SCALE_FACTORS) {
      cv::Mat scaled;
      cv::resize(target.image, scaled, cv::Size(), factor, factor, cv::INTER_LINEAR);
      if (screen.rows < scaled.rows || screen.cols < scaled.cols) continue;
      double max_value = 0.0;
      cv::Point max_location;
      cv::minMaxLoc(scores_on_whole_screen(screen, scaled), nullptr, &max_value, nullptr,
                    &max_location);
      if (max_value > best.similarity) {
        best.similarity = max_value;
        best.location = max_location;
        best.size = scaled.size();
        best.target_name = target.name;
      }
    }
  }
  return best;
}

cv::Size score_block_size(cv::Size screen, cv::Size templ) {
  CV_Assert(templ.width > 0 && templ.height > 0 && templ.width <= screen.width &&
            templ.height <= screen.height);
  return {block_axis(screen.width - templ.width + 1, templ.width, true).block,
          block_axis(screen.height - templ.height + 1, templ.height, false).block};
}

namespace {

// Every (target, factor) pair that fits into the screen, in search order.
std::vector<Pair> make_pairs(const cv::Mat& screen, const std::vector<TargetImage>& targets) {
  std::vector<Pair> pairs;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    for (const double factor : SCALE_FACTORS) {
      Pair pair;
      pair.target = t;
      pair.factor = factor;
      cv::resize(targets[t].image, pair.scaled, cv::Size(), factor, factor, cv::INTER_LINEAR);
      pair.size = pair.scaled.size();
      if (screen.rows < pair.scaled.rows || screen.cols < pair.scaled.cols) continue;
      pairs.push_back(std::move(pair));
    }
  }
  return pairs;
}

// The largest score of a region and its first window in row-major order, as minMaxLoc
// finds them.
struct RegionBest {
  double value = 0.0;
  cv::Point where;
};

RegionBest largest_in(const cv::Mat& screen, const cv::Mat& scaled, ScoreRegion region) {
  drop_noise(screen, scaled, region.windows, region.scores);
  RegionBest best;
  cv::minMaxLoc(region.scores, nullptr, &best.value, nullptr, &best.where);
  best.where += region.windows.tl();
  return best;
}

// Takes `found` into the pair's score where it is larger, or as large and earlier.
void keep_first_largest(Pair& pair, const RegionBest& found) {
  const bool earlier = found.where.y < pair.where.y ||
                       (found.where.y == pair.where.y && found.where.x < pair.where.x);
  if (!pair.scored || found.value > pair.value || (found.value == pair.value && earlier)) {
    pair.value = found.value;
    pair.where = found.where;
  }
  pair.scored = true;
}

void keep_first_largest(const cv::Mat& screen, const cv::Mat& scaled, Pair& pair,
                        ScoreRegion region) {
  keep_first_largest(pair, largest_in(screen, scaled, std::move(region)));
}

// Scores a pair exactly where its largest score can reach `needed`: on the block with the
// highest bound, then on the blocks whose bound reaches what that found. A score below
// `needed` is then the pair's largest only if that reaches `needed`; otherwise it stays
// below `needed` too, which is all the search must know.
void score_pair(const cv::Mat& screen, const cv::Mat& image, Pair& pair, double needed,
                const StopCheck& stop) {
  if (!exact_scores_agree_with_opencv()) {
    score_exactly(screen, image, pair);
    return;
  }
  cv::Mat scaled;
  cv::resize(image, scaled, cv::Size(), pair.factor, pair.factor, cv::INTER_LINEAR);
  const cv::Size scores(screen.cols - scaled.cols + 1, screen.rows - scaled.rows + 1);
  if (pair.blocks.size() <= 1) {
    keep_first_largest(screen, scaled, pair,
                       exact_scores_around(screen, scaled, cv::Rect(cv::Point(), scores)));
    return;
  }
  const cv::Size block = score_block_size(screen.size(), scaled.size());
  const int blocks_x = (scores.width + block.width - 1) / block.width;
  const auto windows_of = [&](int index) {
    const cv::Point tl(index % blocks_x * block.width, index / blocks_x * block.height);
    return cv::Rect(tl, block) & cv::Rect(cv::Point(), scores);
  };
  const auto first = static_cast<int>(std::max_element(pair.blocks.begin(), pair.blocks.end()) -
                                      pair.blocks.begin());
  keep_first_largest(screen, scaled, pair, exact_scores_around(screen, scaled, windows_of(first)));
  needed = std::max(needed, pair.value);
  // The other blocks whose bound reaches that, one stretch per row of blocks, on the
  // workers; the scores are the same however the blocks are grouped.
  std::vector<cv::Rect> rows;
  cv::Rect row;
  for (int i = 0; i < static_cast<int>(pair.blocks.size()); ++i) {
    const double bound = pair.blocks[static_cast<std::size_t>(i)];
    if (i != first && bound > 0.0 && bound >= needed) {
      const cv::Rect windows = windows_of(i);
      if (!row.empty() && row.y != windows.y) {
        rows.push_back(row);
        row = cv::Rect();
      }
      row = row.empty() ? windows : (row | windows);
    }
  }
  if (!row.empty()) rows.push_back(row);
  std::vector<RegionBest> found(rows.size());
  run_spread(rows.size(), std::min(logical_cores(), worker_limit()), [&](std::size_t i, int) {
    stop.check();
    found[i] = largest_in(screen, scaled, exact_scores_around(screen, scaled, rows[i]));
  });
  for (const RegionBest& f : found) keep_first_largest(pair, f);
}

}  // namespace

void limit_matcher_workers(std::size_t workers) {
  worker_cap.store(workers, std::memory_order_relaxed);
}

// Same answer as plain_image_match, found in two rounds. First every pair gets an upper
// bound of its best matchTemplate score from a frequency-domain correlation (the screen
// transformed once, one inverse transform per strip and pair). Then, from the highest
// bound down, pairs are scored exactly with matchTemplate on the whole screen as long as
// their bound could reach the best exact score so far; the winner is picked from exact
// scores in search order; a pair is scored on the blocks of its score map whose bound
// reaches that score. The spectra are released before the exact round, so that the peak
// memory is that of the spectra or of one exact scoring, whichever is larger.
MatchResult is_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets) {
  return is_image_match_stoppable(screen, targets, {});
}

MatchResult is_image_match_stoppable(const cv::Mat& screen, const std::vector<TargetImage>& targets,
                                     const std::function<bool()>& stop_requested) {
  const StopCheck stop{stop_requested};
  // Anything but 8-bit BGR pictures (an empty screen, say) takes the plain road, which
  // answers or fails exactly as the plain search does.
  const auto bgr = [](const cv::Mat& image) { return image.type() == CV_8UC3 && !image.empty(); };
  if (!bgr(screen) || !std::all_of(targets.begin(), targets.end(),
                                   [&](const TargetImage& t) { return bgr(t.image); })) {
    return plain_image_match(screen, targets);
  }
  exact_scores_agree_with_opencv();  // settled before the search's own buffers exist
  std::vector<Pair> pairs = make_pairs(screen, targets);
  bound_pairs(screen, pairs, stop);

  std::vector<std::size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto key = [&](std::size_t i) {
    const Pair& p = pairs[i];
    return p.scored ? p.value : p.exact_only ? 2.0 : p.upper;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
  // The plain search keeps the first pair, in search order, with the largest score: a
  // pair before the current best needs to reach its score, a pair after it to exceed it.
  double best_exact = 0.0;
  std::size_t best_index = pairs.size();
  for (const std::size_t i : order) {
    Pair& pair = pairs[i];
    if (!pair.scored) {
      // Scores of 0 and below never count.
      const bool hopeless = pair.upper <= 0.0 ||
                            (i < best_index ? pair.upper < best_exact : pair.upper <= best_exact);
      if (!pair.exact_only && hopeless) continue;
      stop.check();
      score_pair(screen, targets[pair.target].image, pair, best_exact, stop);
    }
    if (pair.value > best_exact || (pair.value == best_exact && i < best_index)) {
      best_exact = pair.value;
      best_index = i;
    }
  }

  MatchResult best;
  for (const Pair& pair : pairs) {
    if (pair.scored && pair.value > best.similarity) {
      best.similarity = pair.value;
      best.location = pair.where;
      best.size = pair.size;
      best.target_name = targets[pair.target].name;
    }
  }
  return best;
}

std::vector<ScoreBounds> match_score_bounds(const cv::Mat& screen,
                                            const std::vector<TargetImage>& targets) {
  CV_Assert(screen.type() == CV_8UC3 && !screen.empty());
  for (const TargetImage& target : targets) CV_Assert(target.image.type() == CV_8UC3);
  std::vector<Pair> pairs = make_pairs(screen, targets);
  const std::function<bool()> never;
  bound_pairs(screen, pairs, StopCheck{never});
  std::vector<ScoreBounds> bounds;
  for (const Pair& pair : pairs) {
    bounds.push_back({pair.scored       ? pair.value
                      : pair.exact_only ? std::numeric_limits<double>::infinity()
                                        : pair.upper,
                      pair.blocks});
  }
  return bounds;
}

}  // namespace vantrel
