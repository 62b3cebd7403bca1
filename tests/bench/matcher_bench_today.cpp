// The search as it stood before its workers followed the PC's memory and before its whole
// self-check (commit 55932f1): the bound round on pocketfft with a plane budget of 512 MB,
// the exact round pair after pair. Kept for matcher_bench to time today's search beside the
// new one in the same run; the kernels, transforms, window sums and exact scores are the
// engine's own, so they are today's as they change (the window sums in integers since).
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/matching/matcher/fft.h"
#include "engine/matching/matcher/kernels.h"
#include "engine/matching/matcher/parts.h"
#include "engine/matching/template_matcher.h"
#include "os/memory/page_buffer.h"

namespace vantrel::today {

using namespace matcher_parts;

namespace {

constexpr std::array<double, 5> TODAY_FACTORS{0.6, 0.7, 0.8, 0.9, 1.0};

// Work planes outlive a search in one pool of the process, so that later pairs and visits
// reuse pages already faulted in. The memory is the system's own (PageBuffer), never the
// heap's, so that it does not stay in the heap under the exact round's allocations. Up to
// POOL_KEPT bytes stay in the pool when a search ends; a plane of another size lets the
// idle ones go.
constexpr std::size_t POOL_KEPT = std::size_t{256} << 20;

class PlanePool {
 public:
  static PlanePool& instance() {
    static PlanePool pool;
    return pool;
  }

  // A buffer of `bytes`, its contents undefined.
  PageBuffer take(std::size_t bytes) {
    {
      const std::lock_guard lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->size() == bytes) {
          PageBuffer buffer = std::move(*it);
          idle_.erase(it);
          idle_bytes_ -= bytes;
          return buffer;
        }
      }
      idle_.clear();
      idle_bytes_ = 0;
    }
    return PageBuffer(bytes);
  }

  void give_back(PageBuffer buffer) noexcept {
    const std::lock_guard lock(mutex_);
    if (idle_bytes_ + buffer.size() > POOL_KEPT) return;
    try {
      idle_bytes_ += buffer.size();
      idle_.push_back(std::move(buffer));
    } catch (...) {
      idle_bytes_ -= buffer.size();  // the buffer goes back to the system instead
    }
  }

 private:
  std::mutex mutex_;
  std::vector<PageBuffer> idle_;
  std::size_t idle_bytes_ = 0;
};

// A CV_32F plane from the pool, handed back with the object.
class Plane {
 public:
  Plane() = default;
  Plane(int rows, int cols)
      : memory_(PlanePool::instance().take(static_cast<std::size_t>(rows) *
                                           static_cast<std::size_t>(cols) * sizeof(float))),
        mat(rows, cols, CV_32F, memory_.data()) {}
  ~Plane() { give_back(); }
  Plane(Plane&& other) noexcept = default;
  Plane& operator=(Plane&& other) noexcept {
    if (this != &other) {
      give_back();
      memory_ = std::move(other.memory_);
      mat = std::move(other.mat);
    }
    return *this;
  }
  Plane(const Plane&) = delete;
  Plane& operator=(const Plane&) = delete;

 private:
  void give_back() noexcept {
    mat.release();
    if (memory_.data()) PlanePool::instance().give_back(std::move(memory_));
  }

  PageBuffer memory_;

 public:
  cv::Mat mat;  // views memory_, so declared after it
};

// The screen cut into horizontal strips of `height` rows starting every `step` rows, each
// strip's channels transformed once (matcher_fft's layout: `height` rows of
// row_floats(width) floats) and reused for every pair. A pair of h rows reads its scores for
// rows [top, top + step) of a strip from one inverse transform, since step + h - 1 <=
// height; a screen that fits in one strip has one.
struct ScreenSpectra {
  int height = 0;
  int width = 0;  // the transform's, at least the screen's
  int step = 0;
  std::vector<std::array<Plane, 3>> strips;

  Plane new_plane() const { return Plane(height, matcher_fft::row_floats(width)); }
};

// Values are shifted by 128 before the transform: the correlation with a zero-mean
// template does not change, and smaller values mean smaller rounding errors.
ScreenSpectra transform_screen(const cv::Mat& screen, int tallest, int lowest, std::size_t workers,
                               const StopCheck& stop) {
  ScreenSpectra spectra;
  spectra.width = cv::getOptimalDFTSize(screen.cols);
  const int whole = cv::getOptimalDFTSize(screen.rows);
  // Strips four times the tallest template: each inverse transform gives three quarters of
  // its rows or more, and the strips of a long page overlap little, which keeps its spectra
  // small.
  const int strip = cv::getOptimalDFTSize(std::max(2048, 4 * tallest));
  int count = 1;
  if (whole <= std::max(2560, 2 * tallest) || whole <= strip) {
    spectra.height = whole;
    spectra.step = whole;
  } else {
    spectra.height = strip;
    spectra.step = spectra.height - tallest + 1;
    count = (screen.rows - lowest + 1 + spectra.step - 1) / spectra.step;
  }
  spectra.strips.resize(static_cast<std::size_t>(count));
  // Each strip and channel is filled into its own plane and transformed in place.
  run_spread(3 * static_cast<std::size_t>(count), workers, [&](std::size_t task, int) {
    stop.check();
    const int s = static_cast<int>(task / 3);
    const int k = static_cast<int>(task % 3);
    const int top = s * spectra.step;
    const int rows = std::min(spectra.height, screen.rows - top);
    Plane& out = spectra.strips[task / 3][task % 3];
    out = spectra.new_plane();
    for (int y = 0; y < rows; ++y) {
      const std::uint8_t* pixel = screen.ptr<std::uint8_t>(top + y) + k;
      float* values = out.mat.ptr<float>(y);
      for (int x = 0; x < screen.cols; ++x) values[x] = static_cast<float>(pixel[3 * x]) - 128.0f;
      std::fill(values + screen.cols, values + spectra.width, 0.0f);
    }
    matcher_kernels::matcher_kernels().forward(out.mat.ptr<float>(), spectra.height, spectra.width,
                                               rows);
  });
  return spectra;
}

struct PairTemplate {
  const cv::Mat* scaled = nullptr;
  cv::Scalar mean;
  double norm = 0.0;  // matchTemplate's templNorm
};

// out = (add ? out : 0) + a * conj(b), elementwise, over the complex values of two spectra
// in matcher_fft's layout.
void add_product(const cv::Mat& a, const cv::Mat& b, cv::Mat& out, bool add) {
  matcher_kernels::matcher_kernels().add_product(a.ptr<float>(), b.ptr<float>(), out.ptr<float>(),
                                                 out.total(), add);
}

// Buffers of one worker, kept from pair to pair so that the allocations stay put.
struct Workspace {
  Plane product;
  std::array<Plane, 3> templ_spectrum;
};

// What the workers of the bound round may hold together: a product plane and one template
// spectrum each, three with several strips; about 62 MB a worker at 2700 x 1440.
constexpr std::size_t WORKER_BUDGET = std::size_t{512} << 20;

// As many workers as the machine has logical cores and the budget allows (at least two),
// and no more than there are pairs.
std::size_t workers_for(const ScreenSpectra& spectra, std::size_t pairs) {
  const std::size_t plane = static_cast<std::size_t>(spectra.height) *
                            static_cast<std::size_t>(matcher_fft::row_floats(spectra.width)) *
                            sizeof(float);
  const std::size_t per_worker = plane * (spectra.strips.size() == 1 ? 2 : 4);
  const std::size_t fit = std::max<std::size_t>(2, WORKER_BUDGET / per_worker);
  return std::max<std::size_t>(1, std::min({logical_cores(), fit, pairs, worker_limit()}));
}

cv::Mat& plane_of(Plane& plane, const ScreenSpectra& spectra) {
  if (plane.mat.empty()) plane = spectra.new_plane();
  return plane.mat;
}

// Transforms the zero-mean template of a pair into `space`, one channel at a time. With one
// strip each channel's spectrum is used once, right away, and multiplied into `product`;
// with more they are kept for every strip. Transforms run in place to keep the buffers few.
// Returns the sum of the template's values and that of the zero-mean template's absolute
// values, which size the rounding errors.
std::pair<double, double> transform_template(const ScreenSpectra& spectra, const PairTemplate& pair,
                                             Workspace& space, cv::Mat& product) {
  const cv::Mat& scaled = *pair.scaled;
  const bool one_strip = spectra.strips.size() == 1;
  double l1 = 0.0;
  double l1_centred = 0.0;
  for (std::size_t k = 0; k < 3; ++k) {
    cv::Mat& spectrum = plane_of(space.templ_spectrum[one_strip ? 0 : k], spectra);
    // Only the template's rows are transformed along the rows; the rest count as zeros.
    for (int y = 0; y < scaled.rows; ++y) {
      const std::uint8_t* pixel = scaled.ptr<std::uint8_t>(y) + k;
      float* out = spectrum.ptr<float>(y);
      for (int x = 0; x < scaled.cols; ++x) {
        const double centred = pixel[3 * x] - pair.mean[static_cast<int>(k)];
        out[x] = static_cast<float>(centred);
        l1_centred += std::fabs(centred);
        l1 += pixel[3 * x];
      }
      std::fill(out + scaled.cols, out + spectra.width, 0.0f);
    }
    matcher_kernels::matcher_kernels().forward(spectrum.ptr<float>(), spectra.height, spectra.width,
                                               scaled.rows);
    if (one_strip) add_product(spectra.strips[0][k].mat, spectrum, product, k > 0);
  }
  return {l1, l1_centred};
}

// What bounds one window's score: the numerator's error allowance and the window's spread.
struct WindowBound {
  matcher_kernels::BoundTerms terms;

  // Error allowances on the numerator, both 32 units in the last place of the largest
  // value a correlation can take: 255 * sum(template) for matchTemplate's raw values, 128 *
  // sum |centred template| for ours. Measured errors stay within 4 and 1 such units. Plus
  // the rounding of the centred template to single precision (under 2^-17 per value, times
  // 128 per screen value).
  WindowBound(const PairTemplate& pair, double l1, double l1_centred) {
    const double area = static_cast<double>(pair.scaled->total());
    terms.area = area;
    const double theirs = numerator_allowance(l1);
    const double ours =
        32.0 * FLT_EPSILON * 128.0 * l1_centred + 128.0 * 3.0 * area * std::ldexp(1.0, -17);
    terms.slack = theirs + ours;
    // t^2 = diff2 * norm^2 with diff2 = d2 / area; lowered a little for rounding.
    terms.t2_per_d2 = pair.norm * pair.norm / area * (1.0 - 1e-9);
    terms.t2_per_d2_high = pair.norm * pair.norm / area * (1.0 + 1e-9);
    // A score s of a window with denominator t is set to 0 where |s| * t <= theirs; s * t
    // stays within 1e-6 of the numerator and |s| <= 1. So a window whose numerator or
    // denominator cannot exceed `noise` scores 0.
    terms.noise = theirs * (1.0 - 1e-6);
  }

  // Raises `best` to the largest squared bound of the windows [from, end) of one row, given
  // our correlations `num` and the row's running window sums: (num + slack)^2 / t^2 over
  // the windows with positive num + slack.
  void raise(const float* num, const WindowSums& sums, int from, int end, double& best) const {
    best = matcher_kernels::matcher_kernels().raise(terms, num, sums.row(), from, end, best);
  }
};

// Bounds the best score that matchTemplate can give for a pair in each block of its score
// map (row by row, see block_axis) from a single-precision correlation of the zero-mean
// template with the screen, computed strip by strip.
//
// matchTemplate's numerator is its own single-precision correlation of the raw values minus
// exact window sums times the template means (see WindowBound for the error allowed). The
// denominator comes from exact integer window sums; OpenCV rounds it in double precision,
// which a relative slack covers.
std::vector<double> bound_pair(const cv::Mat& screen, const ScreenSpectra& spectra,
                               const PairTemplate& pair, Workspace& space, const StopCheck& stop) {
  const int w = pair.scaled->cols;
  const int h = pair.scaled->rows;
  cv::Mat& product = plane_of(space.product, spectra);
  const auto [l1, l1_centred] = transform_template(spectra, pair, space, product);
  const WindowBound bound(pair, l1, l1_centred);

  const int out_rows = screen.rows - h + 1;
  const int out_cols = screen.cols - w + 1;
  const int block_w = block_axis(out_cols, w, true).block;
  const int block_h = block_axis(out_rows, h, false).block;
  const int blocks_x = (out_cols + block_w - 1) / block_w;
  std::vector<double> best((out_rows + block_h - 1) / block_h * static_cast<std::size_t>(blocks_x),
                           0.0);
  WindowSums sums(screen, w, h);
  const auto scale = static_cast<float>(
      1.0 / (static_cast<double>(spectra.height) * static_cast<double>(spectra.width)));
  for (std::size_t s = 0; s < spectra.strips.size(); ++s) {
    const int top = static_cast<int>(s) * spectra.step;
    const int rows = std::min(spectra.step, out_rows - top);
    if (rows <= 0) break;
    stop.check();
    if (spectra.strips.size() > 1) {
      for (std::size_t k = 0; k < 3; ++k) {
        add_product(spectra.strips[s][k].mat, space.templ_spectrum[k].mat, product, k > 0);
      }
    }
    matcher_kernels::matcher_kernels().inverse(product.ptr<float>(), spectra.height, spectra.width,
                                               rows, scale);
    for (int y = 0; y < rows; ++y) {
      sums.move_to(top + y);
      double* block_best = best.data() + static_cast<std::size_t>((top + y) / block_h) *
                                             static_cast<std::size_t>(blocks_x);
      for (int bx = 0; bx < blocks_x; ++bx) {
        bound.raise(product.ptr<float>(y), sums, bx * block_w,
                    std::min(out_cols, (bx + 1) * block_w), block_best[bx]);
      }
    }
  }
  // The score is stored as a float: allow for its rounding. A block where no window can
  // score above 0 keeps 0.
  for (double& b : best) b = b >= 1.0 ? 1.0 : b > 0.0 ? std::sqrt(b) * (1.0 + 1e-6) + 1e-7 : 0.0;
  return best;
}

void bound_round(const cv::Mat& screen, std::vector<Pair>& pairs, const StopCheck& stop) {
  std::vector<Pair*> fast;
  std::vector<PairTemplate> templates;
  int tallest = 0;
  int lowest = std::numeric_limits<int>::max();
  for (Pair& pair : pairs) {
    cv::Scalar mean;
    cv::Scalar deviation;
    cv::meanStdDev(pair.scaled, mean, deviation);
    const double norm2 = deviation[0] * deviation[0] + deviation[1] * deviation[1] +
                         deviation[2] * deviation[2] + deviation[3] * deviation[3];
    const double area = static_cast<double>(pair.scaled.total());
    if (norm2 < DBL_EPSILON) {
      // A template of one colour scores 0 everywhere (see drop_noise).
      pair.scored = true;
      pair.value = 0.0;
      pair.where = cv::Point(0, 0);
      continue;
    }
    if (area < 16.0 || area > std::ldexp(1.0, 21)) {
      pair.exact_only = true;
      continue;
    }
    fast.push_back(&pair);
    templates.push_back({&pair.scaled, mean, std::sqrt(norm2) / std::sqrt(1.0 / area)});
    tallest = std::max(tallest, pair.scaled.rows);
    lowest = std::min(lowest, pair.scaled.rows);
  }
  if (!fast.empty()) {
    const ScreenSpectra spectra =
        transform_screen(screen, tallest, lowest, std::min(logical_cores(), worker_limit()), stop);
    std::vector<Workspace> spaces(workers_for(spectra, fast.size()));
    run_spread(fast.size(), spaces.size(), [&](std::size_t i, int worker) {
      Pair& pair = *fast[i];
      pair.blocks =
          bound_pair(screen, spectra, templates[i], spaces[static_cast<std::size_t>(worker)], stop);
      pair.upper = *std::max_element(pair.blocks.begin(), pair.blocks.end());
    });
  }
  // The plain search holds one resized target at a time; so does the exact round.
  for (Pair& pair : pairs) pair.scaled.release();
}

// Every (target, factor) pair that fits into the screen, in search order.
std::vector<Pair> make_pairs(const cv::Mat& screen, const std::vector<TargetImage>& targets) {
  std::vector<Pair> pairs;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    for (const double factor : TODAY_FACTORS) {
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

MatchResult today_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets) {
  const std::function<bool()> never;
  const StopCheck stop{never};
  // Anything but 8-bit BGR pictures (an empty screen, say) takes the plain road, which
  // answers or fails exactly as the plain search does.
  const auto bgr = [](const cv::Mat& image) { return image.type() == CV_8UC3 && !image.empty(); };
  if (!bgr(screen) || !std::all_of(targets.begin(), targets.end(),
                                   [&](const TargetImage& t) { return bgr(t.image); })) {
    return plain_image_match(screen, targets);
  }
  exact_scores_agree_with_opencv();  // settled before the search's own buffers exist
  std::vector<Pair> pairs = make_pairs(screen, targets);
  bound_round(screen, pairs, stop);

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

}  // namespace vantrel::today
