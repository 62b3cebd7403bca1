// The first round of the search: an upper bound of matchTemplate's best score for every
// pair and block of its score map, from single-precision correlations in the frequency
// domain (the screen transformed once, strip by strip; one inverse transform per strip and
// pair).

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <numeric>

#include <opencv2/core.hpp>

#include "engine/matching/matcher/fft.h"
#include "engine/matching/matcher/kernels.h"
#include "engine/matching/matcher/parts.h"
#include "engine/matching/matcher/tuning.h"
#include "os/memory/page_buffer.h"

namespace vantrel::matcher_parts {

namespace {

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
  explicit Plane(std::size_t floats)
      : memory_(PlanePool::instance().take(floats * sizeof(float))),
        mat(1, static_cast<int>(floats), CV_32F, memory_.data()) {}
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

  float* data() { return mat.ptr<float>(); }
  const float* data() const { return mat.ptr<float>(); }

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
// strip's channels transformed once into grouped spectra (matcher_fft::forward_grouped) and
// reused for every pair. A pair of h rows reads its scores for rows [top, top + step) of a
// strip from one inverse transform, since step + h - 1 <= height; a screen that fits in one
// strip has one. Every plane of a search has the size of one such spectrum, so that the
// pool hands the same buffers round.
struct ScreenSpectra {
  const matcher_kernels::Kernels* kernels = nullptr;  // one set for the whole search
  int height = 0;
  int width = 0;  // the transform's, at least the screen's
  int step = 0;
  std::vector<std::array<Plane, 3>> strips;

  std::size_t plane_floats() const { return kernels->grouped_floats(height, width); }
  Plane new_plane() const { return Plane(plane_floats()); }
};

// Values are shifted by 128 before the transform: the correlation with a zero-mean
// template does not change, and smaller values mean smaller rounding errors.
ScreenSpectra transform_screen(const cv::Mat& screen, int tallest, int lowest, std::size_t workers,
                               const StopCheck& stop) {
  ScreenSpectra spectra;
  spectra.kernels = &matcher_kernels::matcher_kernels();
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
  // Each strip and channel is transformed into its own plane.
  run_spread(3 * static_cast<std::size_t>(count), workers, [&](std::size_t task, int) {
    stop.check();
    const int s = static_cast<int>(task / 3);
    const int k = static_cast<int>(task % 3);
    const int top = s * spectra.step;
    const int rows = std::min(spectra.height, screen.rows - top);
    Plane& out = spectra.strips[task / 3][task % 3];
    out = spectra.new_plane();
    const matcher_fft::RealRows source{screen.ptr<std::uint8_t>(top), screen.step[0], screen.cols,
                                       k, 128.0};
    spectra.kernels->forward_grouped(source, spectra.height, spectra.width, rows, out.data());
  });
  return spectra;
}

struct PairTemplate {
  const cv::Mat* scaled = nullptr;
  cv::Scalar mean;
  double norm = 0.0;  // matchTemplate's templNorm
};

// Buffers of one worker, kept from pair to pair so that the allocations stay put.
struct Workspace {
  std::array<Plane, 3> templ_spectrum;
  std::vector<Plane> middles;  // the inverse transforms' between their two passes, per strip
};

// How the bound round spreads: its workers, and the strips whose inverse transforms a worker
// runs together (reading its template's spectra once for them all).
struct RoundShape {
  std::size_t workers = 1;
  std::size_t strips_at_once = 1;
};

// A worker holds three template spectra and a work plane per strip it transforms at once
// (about 13 MB a plane at 2400 x 1372), all of them within work_memory_budget(). As many
// workers as the machine has logical cores and the budget allows (at least two), no more
// than there are pairs; then up to four strips at once while all workers' planes stay within
// half the budget. Measured, several strips at once save some 5 % with one worker and
// nothing with fifteen, where the memory they take costs more in fresh pages than the
// template's reads they save.
RoundShape round_shape(const ScreenSpectra& spectra, std::size_t pairs) {
  const std::size_t plane = spectra.plane_floats() * sizeof(float);
  const std::size_t budget = work_memory_budget();
  const std::size_t wanted =
      std::max<std::size_t>(1, std::min({logical_cores(), pairs, worker_limit()}));
  RoundShape shape;
  shape.workers =
      std::max<std::size_t>(1, std::min(wanted, std::max<std::size_t>(2, budget / (4 * plane))));
  const std::size_t most = std::min<std::size_t>(4, spectra.strips.size());
  for (std::size_t at_once = most; at_once > 1; --at_once) {
    if ((3 + at_once) * plane * shape.workers <= budget / 2) {
      shape.strips_at_once = at_once;
      break;
    }
  }
  return shape;
}

Plane& plane_of(Plane& plane, const ScreenSpectra& spectra) {
  if (plane.mat.empty()) plane = spectra.new_plane();
  return plane;
}

// Transforms the three channels of a pair's zero-mean template into `space`. Returns the
// sum of the template's values and that of the zero-mean template's absolute values, which
// size the rounding errors.
std::pair<double, double> transform_template(const ScreenSpectra& spectra, const PairTemplate& pair,
                                             Workspace& space) {
  const cv::Mat& scaled = *pair.scaled;
  double l1 = 0.0;
  double l1_centred = 0.0;
  for (int k = 0; k < 3; ++k) {
    for (int y = 0; y < scaled.rows; ++y) {
      const std::uint8_t* pixel = scaled.ptr<std::uint8_t>(y) + k;
      for (int x = 0; x < scaled.cols; ++x) {
        l1_centred += std::fabs(pixel[3 * x] - pair.mean[k]);
        l1 += pixel[3 * x];
      }
    }
    const matcher_fft::RealRows source{scaled.ptr<std::uint8_t>(), scaled.step[0], scaled.cols, k,
                                       pair.mean[k]};
    spectra.kernels->forward_grouped(
        source, spectra.height, spectra.width, scaled.rows,
        plane_of(space.templ_spectrum[static_cast<std::size_t>(k)], spectra).data());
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
  const auto [l1, l1_centred] = transform_template(spectra, pair, space);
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
  // Raises the blocks' bounds by one row of a strip's correlation.
  struct RowBounds {
    const WindowBound& bound;
    WindowSums& sums;
    std::vector<double>& best;
    int top, block_w, block_h, blocks_x, out_cols;

    static void take(void* context, int y, const float* num) {
      auto& self = *static_cast<RowBounds*>(context);
      self.sums.move_to(self.top + y);
      double* block_best =
          self.best.data() + static_cast<std::size_t>((self.top + y) / self.block_h) *
                                 static_cast<std::size_t>(self.blocks_x);
      for (int bx = 0; bx < self.blocks_x; ++bx) {
        self.bound.raise(num, self.sums, bx * self.block_w,
                         std::min(self.out_cols, (bx + 1) * self.block_w), block_best[bx]);
      }
    }
  };
  const std::array<const float*, 3> templ{space.templ_spectrum[0].data(),
                                          space.templ_spectrum[1].data(),
                                          space.templ_spectrum[2].data()};
  std::vector<matcher_fft::StripProduct> chunk;
  for (std::size_t first = 0; first < spectra.strips.size(); first += space.middles.size()) {
    stop.check();
    chunk.clear();
    for (std::size_t s = first; s < std::min(spectra.strips.size(), first + space.middles.size());
         ++s) {
      const int top = static_cast<int>(s) * spectra.step;
      const int rows = std::min(spectra.step, out_rows - top);
      if (rows <= 0) break;
      matcher_fft::StripProduct strip;
      for (std::size_t k = 0; k < 3; ++k) strip.a[k] = spectra.strips[s][k].data();
      strip.middle = plane_of(space.middles[s - first], spectra).data();
      strip.wanted = rows;
      chunk.push_back(strip);
    }
    if (chunk.empty()) break;
    spectra.kernels->inverse_columns(chunk.data(), static_cast<int>(chunk.size()), templ.data(),
                                     spectra.height, spectra.width);
    for (std::size_t c = 0; c < chunk.size(); ++c) {
      stop.check();
      RowBounds rows_out{bound,   sums,    best,     static_cast<int>(first + c) * spectra.step,
                         block_w, block_h, blocks_x, out_cols};
      spectra.kernels->inverse_rows(chunk[c].middle, spectra.width, chunk[c].wanted, scale,
                                    &RowBounds::take, &rows_out);
    }
  }
  // The score is stored as a float: allow for its rounding. A block where no window can
  // score above 0 keeps 0.
  for (double& b : best) b = b >= 1.0 ? 1.0 : b > 0.0 ? std::sqrt(b) * (1.0 + 1e-6) + 1e-7 : 0.0;
  return best;
}

}  // namespace

// The first round: scores flat templates as matchTemplate does, bounds the others. The
// spectra live only inside this function.
void bound_pairs(const cv::Mat& screen, std::vector<Pair>& pairs, const StopCheck& stop) {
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
    const RoundShape shape = round_shape(spectra, fast.size());
    std::vector<Workspace> spaces(shape.workers);
    for (Workspace& space : spaces) space.middles.resize(shape.strips_at_once);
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

}  // namespace vantrel::matcher_parts
