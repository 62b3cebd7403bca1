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
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "engine/matching/matcher/fft.h"
#include "engine/matching/matcher/kernels.h"
#include "engine/matching/matcher/parts.h"
#include "engine/matching/matcher/self_check.h"
#include "engine/matching/matcher/tuning.h"
#include "os/memory/system_memory.h"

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

MatchResult matcher_parts::plain_search(const cv::Mat& screen,
                                        const std::vector<TargetImage>& targets,
                                        const StopCheck& stop) {
  MatchResult best;
  for (const TargetImage& target : targets) {
    for (const double factor : SCALE_FACTORS) {
      stop.check();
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

MatchResult plain_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets) {
  const std::function<bool()> never;
  return plain_search(screen, targets, StopCheck{never});
}

// An eighth of the physical memory: the search shares the PC with the browser, which holds
// a long page's screenshot several times over while it takes it, with the system and with
// the operator's other programs. At least 512 MB, the budget before it followed the PC, which
// a PC of 4 GB still affords and which keeps two workers at the largest strips. At most 2 GB:
// that holds a worker per logical core of nearly any PC (about 60-85 MB each at strips of
// 2400-3600 rows, 24 of them at 83 MB), and more would only raise the peak.
std::size_t matcher_parts::work_memory_budget() {
  static const std::size_t budget = [] {
    constexpr std::uint64_t FLOOR = std::uint64_t{512} << 20;
    constexpr std::uint64_t CEILING = std::uint64_t{2048} << 20;
    const std::uint64_t physical = physical_memory_bytes().value_or(0);
    return static_cast<std::size_t>(std::clamp(physical / 8, FLOOR, CEILING));
  }();
  return budget;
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

// The blocks of one pair's score map, row-major, as matchTemplate lays them out.
struct BlockGrid {
  cv::Size scores;
  cv::Size block;
  int across = 1;

  BlockGrid(const cv::Mat& screen, const cv::Mat& scaled)
      : scores(screen.cols - scaled.cols + 1, screen.rows - scaled.rows + 1),
        block(score_block_size(screen.size(), scaled.size())),
        across((scores.width + block.width - 1) / block.width) {}

  cv::Rect windows(int index) const {
    const cv::Point tl(index % across * block.width, index / across * block.height);
    return cv::Rect(tl, block) & cv::Rect(cv::Point(), scores);
  }
};

// A pair of the exact round while it is scored.
struct Scoring {
  std::size_t pair = 0;
  cv::Mat scaled;
  std::optional<BlockGrid> grid;  // none where the pair has no block bounds
  RegionBest first;               // its best block's
};

// About what matchTemplate holds while it scores `windows` of a pair: per channel the
// template's spectrum and the block's, two more planes of a block's transform, and the
// scores.
std::size_t exact_memory(const Scoring& s, const cv::Rect& windows) {
  const cv::Size block = s.grid ? s.grid->block : windows.size();
  const auto transform = static_cast<std::size_t>(block.width + s.scaled.cols) *
                         static_cast<std::size_t>(block.height + s.scaled.rows) * sizeof(float);
  return 8 * transform + static_cast<std::size_t>(windows.area()) * sizeof(float);
}

// Scores `windows[t]` of `scorings[pair_of[t]]` for every t on the workers, as many at once
// as the memory budget lets matchTemplate run.
std::vector<RegionBest> score_on_workers(const SearchParts& parts, const cv::Mat& screen,
                                         const std::vector<Scoring>& scorings,
                                         const std::vector<std::size_t>& pair_of,
                                         const std::vector<cv::Rect>& windows,
                                         const StopCheck& stop) {
  std::size_t largest = 1;
  for (std::size_t t = 0; t < windows.size(); ++t) {
    largest = std::max(largest, exact_memory(scorings[pair_of[t]], windows[t]));
  }
  const std::size_t workers = std::max<std::size_t>(
      1, std::min({logical_cores(), worker_limit(), work_memory_budget() / largest}));
  std::vector<RegionBest> found(windows.size());
  run_spread(windows.size(), workers, [&](std::size_t t, int) {
    stop.check();
    const cv::Mat& scaled = scorings[pair_of[t]].scaled;
    found[t] = largest_in(screen, scaled, parts.exact_scores(screen, scaled, windows[t]));
  });
  return found;
}

// The blocks of a scored pair whose bound reaches `needed`, besides its best one, as
// stretches of neighbouring blocks in a row; a stretch holds at most `longest` blocks, so
// that the workers share a pair with few rows of blocks.
std::vector<cv::Rect> blocks_reaching(const Pair& pair, const BlockGrid& grid, int best_block,
                                      double needed, std::size_t longest) {
  std::vector<cv::Rect> stretches;
  cv::Rect stretch;
  std::size_t in_stretch = 0;
  int last = -2;
  for (int i = 0; i < static_cast<int>(pair.blocks.size()); ++i) {
    const double bound = pair.blocks[static_cast<std::size_t>(i)];
    if (i == best_block || !(bound > 0.0 && bound >= needed)) continue;
    const cv::Rect windows = grid.windows(i);
    const bool joins =
        !stretch.empty() && i == last + 1 && i % grid.across != 0 && in_stretch < longest;
    if (!joins && !stretch.empty()) {
      stretches.push_back(stretch);
      stretch = cv::Rect();
      in_stretch = 0;
    }
    stretch = stretch.empty() ? windows : (stretch | windows);
    ++in_stretch;
    last = i;
  }
  if (!stretch.empty()) stretches.push_back(stretch);
  return stretches;
}

}  // namespace

void limit_matcher_workers(std::size_t workers) {
  worker_cap.store(workers, std::memory_order_relaxed);
}

SearchParts matcher_parts::program_parts() { return {bound_pairs, exact_scores_around}; }

// Same answer as plain_image_match, found in two rounds. First every pair gets an upper
// bound of its best matchTemplate score, per block of its score map, from a frequency-domain
// correlation (the screen transformed once, one inverse transform per strip and pair). Then,
// from the highest bound down, pairs are scored exactly as long as their bound could reach
// the best exact score so far: on the block with the highest bound first, then on the blocks
// whose bound reaches what that found; the winner is picked from exact scores in search
// order. The workers score the best blocks of several pairs at once (as many as the last
// batches showed worth it, up to one per worker), then each pair's other blocks together; a
// pair whose best block turns out needless once the pairs before it are scored costs its
// block and nothing more. The spectra are released
// before the exact round, so that the peak memory is that of the spectra or of the exact
// round, whichever is larger.
MatchResult matcher_parts::two_round_search(const SearchParts& parts, const cv::Mat& screen,
                                            const std::vector<TargetImage>& targets,
                                            const StopCheck& stop) {
  std::vector<Pair> pairs = make_pairs(screen, targets);
  parts.bound_round(screen, pairs, stop);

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
  const auto take = [&](std::size_t i) {
    if (pairs[i].value > best_exact || (pairs[i].value == best_exact && i < best_index)) {
      best_exact = pairs[i].value;
      best_index = i;
    }
  };
  // Scores of 0 and below never count.
  const auto needless = [&](std::size_t i) {
    const Pair& p = pairs[i];
    return !p.exact_only &&
           (p.upper <= 0.0 || (i < best_index ? p.upper < best_exact : p.upper <= best_exact));
  };
  const std::size_t workers = std::max<std::size_t>(1, std::min(logical_cores(), worker_limit()));
  // How many pairs are scored at once: one at first, twice as many after a batch whose every
  // pair had to be scored, half as many after one that scored a needless block.
  std::size_t batch_size = 1;
  std::size_t next = 0;
  while (next < order.size()) {
    // The next pairs that may still reach the best.
    std::vector<Scoring> batch;
    for (; next < order.size() && batch.size() < batch_size; ++next) {
      const std::size_t i = order[next];
      if (pairs[i].scored) {
        take(i);
      } else if (!needless(i)) {
        Scoring s;
        s.pair = i;
        batch.push_back(std::move(s));
      }
    }
    if (batch.empty()) continue;
    stop.check();
    std::vector<std::size_t> pair_of;
    std::vector<cv::Rect> firsts;
    std::vector<int> first_block(batch.size(), -1);
    for (std::size_t b = 0; b < batch.size(); ++b) {
      Scoring& s = batch[b];
      const Pair& pair = pairs[s.pair];
      cv::resize(targets[pair.target].image, s.scaled, cv::Size(), pair.factor, pair.factor,
                 cv::INTER_LINEAR);
      pair_of.push_back(b);
      if (pair.blocks.size() <= 1) {
        firsts.push_back(cv::Rect(cv::Point(), cv::Size(screen.cols - s.scaled.cols + 1,
                                                        screen.rows - s.scaled.rows + 1)));
        continue;
      }
      s.grid.emplace(screen, s.scaled);
      first_block[b] = static_cast<int>(std::max_element(pair.blocks.begin(), pair.blocks.end()) -
                                        pair.blocks.begin());
      firsts.push_back(s.grid->windows(first_block[b]));
    }
    const std::vector<RegionBest> first =
        score_on_workers(parts, screen, batch, pair_of, firsts, stop);
    // In the order of the bounds, as one by one: each pair against the best of those
    // before it.
    bool wasted = false;
    for (std::size_t b = 0; b < batch.size(); ++b) {
      Scoring& s = batch[b];
      Pair& pair = pairs[s.pair];
      if (needless(s.pair)) {
        wasted = true;
        continue;
      }
      keep_first_largest(pair, first[b]);
      if (s.grid) {
        const double needed = std::max(best_exact, pair.value);
        const std::size_t blocks = pair.blocks.size();
        const std::size_t longest = std::max<std::size_t>(1, (blocks + workers - 1) / workers);
        const std::vector<cv::Rect> rest =
            blocks_reaching(pair, *s.grid, first_block[b], needed, longest);
        const std::vector<std::size_t> same_pair(rest.size(), b);
        for (const RegionBest& f : score_on_workers(parts, screen, batch, same_pair, rest, stop)) {
          keep_first_largest(pair, f);
        }
      }
      s.scaled.release();
      take(s.pair);
    }
    batch_size =
        wasted ? std::max<std::size_t>(1, batch_size / 2) : std::min(workers, 2 * batch_size);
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

// The search bounds every comparison from a frequency-domain correlation first and runs
// matchTemplate only on the blocks of the screen where a bound reaches the best exact
// score, both on as many threads as the machine has logical cores (fewer where their work
// buffers would pass a budget of an eighth of the physical memory, at least 512 MB and at
// most 2 GB). Up to 256 MB of work planes stay allocated between searches, for the next one.
// Before its first search the process tries the search on a small fixed case against the
// plain search (see take_matcher_notice); where they disagree, every search of the process
// is the plain one.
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
    return plain_search(screen, targets, stop);
  }
  return program_search().search(screen, targets, stop);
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
