#pragma once

// The parts of the matcher shared by its sources: template_matcher.cpp (the search),
// exact_round.cpp (matchTemplate's own scores, reproduced exactly where needed) and
// bound_round.cpp (the first round's upper bounds from spectra). Not for other users.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/matching/matcher/kernels.h"
#include "engine/matching/template_matcher.h"

namespace vantrel::matcher_parts {

// One comparison of the search: a target at one factor.
struct Pair {
  std::size_t target = 0;
  double factor = 1.0;
  cv::Size size;               // the resized target's
  cv::Mat scaled;              // CV_8UC3, the resized target while it is needed
  double upper = 0.0;          // no score of matchTemplate on this pair can exceed this
  std::vector<double> blocks;  // the same per block of the score map (see block_axis)
  bool exact_only = false;     // the fast bound does not apply; always compare exactly
  bool scored = false;         // `value` and `where` are matchTemplate's own
  double value = 0.0;
  cv::Point where;
};

// matchTemplate correlates its score map block by block, each block in a transform of its
// own. Along one axis: `block` is the step between blocks and `least` the extent of a score
// map below which it would pick smaller blocks. It sizes a block from the template (4.5
// times it, at least 256 minus it, at most the map), rounds the transform up to an
// efficient length and makes the block as long as that transform allows.
struct Axis {
  int block = 0;
  int least = 0;
};

Axis block_axis(int scores, int templ, bool is_width);

// [first, end) of the score map rounded out to whole blocks, made long enough that a
// score map of that extent has the same blocks.
std::pair<int, int> round_to_blocks(int first, int end, int scores, const Axis& axis);

// Asks the caller's stop function, if any, between steps of a few tens of milliseconds;
// throws MatchStopped once it says so.
struct StopCheck {
  const std::function<bool()>& stopped;

  void check() const {
    if (stopped && stopped()) throw MatchStopped();
  }
};

// The most worker threads a search may use (see limit_matcher_workers), and the machine's
// logical cores.
std::size_t worker_limit();
std::size_t logical_cores();

// What the workers of one search may hold in work buffers together: an eighth of the
// machine's physical memory, at least 512 MB and at most 2 GB (see the definition).
std::size_t work_memory_budget();

// Runs `work(i, worker)` for i in [0, count) on up to `workers` threads, worker 0 to
// workers - 1; the first exception wins and is rethrown here.
template <typename Work>
void run_spread(std::size_t count, std::size_t workers, const Work& work) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto worker = [&](int id) {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        work(i, id);
      } catch (...) {
        const std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = count;
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t id = 1; id < std::min(workers, count); ++id) {
    try {
      helpers.emplace_back(worker, static_cast<int>(id));
    } catch (const std::system_error&) {
      break;  // no more threads: the others share the work
    }
  }
  worker(0);
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

// Exact window sums of one pair's window size, row by row: per column the sums over the
// window's rows, then running sums along the row, in integers (see SumArrays): per channel
// in 32 bits, the sums of squares in 64. A window too large for a channel's sum to stay
// below 2^32 (over 16 million pixels, only ever scored exactly) takes its channel sums
// from running sums in 64 bits instead.
class WindowSums {
 public:
  WindowSums(const cv::Mat& screen, int w, int h)
      : screen_(screen),
        w_(w),
        h_(h),
        cols_(static_cast<std::size_t>(screen.cols)),
        column_channels_(3 * cols_, 0),
        column_squares_(cols_, 0),
        running_channels_(3 * (cols_ + 1), 0),
        running_squares_(cols_ + 1, 0) {
    if (255 * static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) >
        std::numeric_limits<std::uint32_t>::max()) {
      wide_channels_.assign(3 * (cols_ + 1), 0);
    }
  }

  // Moves the window to the rows [top, top + h); `top` grows by one between calls, or
  // starts anew.
  void move_to(int top) {
    const matcher_kernels::SumArrays column = columns();
    if (top == top_ + 1) {
      // The rows the next move takes in and out are asked for on the way: without, the first
      // touch of each row (a page of its own; a tall window's row long out of the caches)
      // waits.
      const std::ptrdiff_t ahead =
          top + h_ < screen_.rows ? static_cast<std::ptrdiff_t>(screen_.step[0]) : 0;
      replace_row(column, top_, top + h_ - 1, ahead);
    } else {
      std::fill(column_channels_.begin(), column_channels_.end(), 0);
      std::fill(column_squares_.begin(), column_squares_.end(), 0);
      for (int y = top; y < top + h_; ++y) replace_row(column, -1, y, 0);
    }
    top_ = top;
    const matcher_kernels::SumArrays running{
        {running_channels_.data(), running_channels_.data() + cols_ + 1,
         running_channels_.data() + 2 * (cols_ + 1)},
        running_squares_.data()};
    matcher_kernels::matcher_kernels().running_sums(column, running, screen_.cols);
    if (!wide_channels_.empty()) {
      for (std::size_t k = 0; k < 3; ++k) {
        std::uint64_t* wide = wide_channels_.data() + k * (cols_ + 1);
        for (std::size_t x = 0; x < cols_; ++x) wide[x + 1] = wide[x] + column.channel[k][x];
      }
    }
  }

  // The running sums of the row, for windows of at most 2^21 pixels (see Kernels::raise).
  matcher_kernels::RowSums row() const {
    const std::uint32_t* channels = running_channels_.data();
    return {
        {channels, channels + cols_ + 1, channels + 2 * (cols_ + 1)}, running_squares_.data(), w_};
  }

  // Channel k's sum (3: the sum of squares) of the window at x.
  double sum(int x, int k) const {
    const auto left = static_cast<std::size_t>(x);
    const auto right = left + static_cast<std::size_t>(w_);
    if (k == 3) return static_cast<double>(running_squares_[right] - running_squares_[left]);
    const std::size_t first = static_cast<std::size_t>(k) * (cols_ + 1);
    if (!wide_channels_.empty()) {
      return static_cast<double>(wide_channels_[first + right] - wide_channels_[first + left]);
    }
    return static_cast<double>(static_cast<std::uint32_t>(running_channels_[first + right] -
                                                          running_channels_[first + left]));
  }

 private:
  matcher_kernels::SumArrays columns() {
    std::uint32_t* channels = column_channels_.data();
    return {{channels, channels + cols_, channels + 2 * cols_}, column_squares_.data()};
  }

  // Takes the row `out` (none if negative) out of the column sums and the row `in` into them,
  // asking for the rows `ahead` bytes further on the way (see Kernels::replace_row).
  void replace_row(const matcher_kernels::SumArrays& column, int out, int in,
                   std::ptrdiff_t ahead) {
    matcher_kernels::matcher_kernels().replace_row(
        screen_.ptr<std::uint8_t>(in), out >= 0 ? screen_.ptr<std::uint8_t>(out) : nullptr, ahead,
        column, screen_.cols);
  }

  const cv::Mat& screen_;
  int w_;
  int h_;
  std::size_t cols_;
  int top_ = -2;
  std::vector<std::uint32_t> column_channels_;
  std::vector<std::uint64_t> column_squares_;
  std::vector<std::uint32_t> running_channels_;  // three arrays of cols + 1, each from 0
  std::vector<std::uint64_t> running_squares_;
  std::vector<std::uint64_t> wide_channels_;  // the same in 64 bits, for the largest windows
};

// How far matchTemplate's numerator may be off by rounding for a template whose values sum
// to `l1` over all channels. It correlates the raw values in single precision: measured,
// the error stays within 4 units in the last place of the largest value the correlation
// can take, 255 * l1; 32 are allowed. Its subtraction of window sums times the means is in
// double precision and exact sums, some 2^-29 of that.
double numerator_allowance(double l1);

// Sets to 0 every score of `region` that rounding alone could have produced: where the
// numerator's allowance, divided by the window's denominator, reaches the score's size
// (the window or the template has too little spread for the score to mean anything), and
// everywhere for a template of one colour. Every other score stays as it is.
void drop_noise(const cv::Mat& screen, const cv::Mat& templ, const cv::Rect& windows,
                cv::Mat& scores);

// The score map of `scaled` on the whole screen as the plain search takes it: matchTemplate,
// then the rounding noise set to 0 (for 8-bit BGR pictures, the only kind searched for).
cv::Mat scores_on_whole_screen(const cv::Mat& screen, const cv::Mat& scaled);

// Scores a pair on the whole screen and takes its largest score, as the plain search does.
void score_exactly(const cv::Mat& screen, const cv::Mat& image, Pair& pair);

// The first round: scores flat templates as matchTemplate does, bounds the others. The
// spectra live only inside this function.
void bound_pairs(const cv::Mat& screen, std::vector<Pair>& pairs, const StopCheck& stop);

// The two rounds of the fast search as plain functions, so that the search's self-check can
// be run on others (a test hands it a bound round that rounds differently).
struct SearchParts {
  // Bounds every pair (bound_pairs).
  void (*bound_round)(const cv::Mat& screen, std::vector<Pair>& pairs, const StopCheck& stop);
  // matchTemplate's scores on the blocks around `wanted` (exact_scores_around).
  ScoreRegion (*exact_scores)(const cv::Mat& screen, const cv::Mat& templ, cv::Rect wanted);
};

// bound_pairs and exact_scores_around.
SearchParts program_parts();

// The fast search with `parts`, trusted without a check: the bound round, then the exact
// round on the blocks whose bounds reach the best exact score. Both screen and targets
// 8-bit BGR and not empty.
MatchResult two_round_search(const SearchParts& parts, const cv::Mat& screen,
                             const std::vector<TargetImage>& targets, const StopCheck& stop);

// plain_image_match, asking `stop` between comparisons.
MatchResult plain_search(const cv::Mat& screen, const std::vector<TargetImage>& targets,
                         const StopCheck& stop);

}  // namespace vantrel::matcher_parts
