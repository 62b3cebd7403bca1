// The matcher's bound round as it stood before its transforms moved to pocketfft (OpenCV's
// cv::dft, two threads, fresh planes per search): kept for matcher_bench to time today's
// path beside the new one in the same run. The exact round is the engine's own.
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
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "engine/matching/template_matcher.h"
#include "os/memory/page_buffer.h"

namespace vantrel::baseline {

namespace {

// The nearest doubles to 0.6 ... 1.0; 0.6 + i * 0.1 gives the same values.
constexpr std::array<double, 5> SCALE_FACTORS{0.6, 0.7, 0.8, 0.9, 1.0};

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

Axis block_axis(int scores, int templ, bool is_width) {
  const int wanted = std::min(std::max(cvRound(templ * 4.5), 256 - templ + 1), scores);
  int length = cv::getOptimalDFTSize(wanted + templ - 1);
  if (is_width) length = std::max(length, 2);
  return {std::min(length - templ + 1, scores), wanted};
}

// A CV_32F plane in memory of its own, given back to the system with the object: the big
// buffers of the first round must not stay in the heap under the exact round's allocations.
struct Plane {
  PageBuffer memory;
  cv::Mat mat;

  Plane() = default;
  Plane(int rows, int cols)
      : memory(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(float)),
        mat(rows, cols, CV_32F, memory.data()) {}
};

// The screen cut into horizontal strips of `height` rows starting every `step` rows, each
// strip's channels transformed once (CCS-packed CV_32F) and reused for every pair. A pair
// of h rows reads its scores for rows [top, top + step) of a strip from one inverse
// transform, since step + h - 1 <= height; a screen that fits in one strip has one.
struct ScreenSpectra {
  int height = 0;
  int width = 0;
  int step = 0;
  std::vector<std::array<Plane, 3>> strips;
};

// Runs `work(i, worker)` for i in [0, count) on up to two threads, worker 0 or 1; the
// first exception wins and is rethrown here.
template <typename Work>
void run_spread(std::size_t count, const Work& work) {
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
  if (count > 1 && std::thread::hardware_concurrency() > 1) {
    std::thread helper(worker, 1);
    worker(0);
    helper.join();
  } else {
    worker(0);
  }
  if (failure) std::rethrow_exception(failure);
}

// Values are shifted by 128 before the transform: the correlation with a zero-mean
// template does not change, and smaller values mean smaller rounding errors.
ScreenSpectra transform_screen(const cv::Mat& screen, int tallest, int lowest) {
  ScreenSpectra spectra;
  spectra.width = cv::getOptimalDFTSize(screen.cols);
  const int whole = cv::getOptimalDFTSize(screen.rows);
  int count = 1;
  if (whole <= std::max(2560, 2 * tallest)) {
    spectra.height = whole;
    spectra.step = whole;
  } else {
    spectra.height = cv::getOptimalDFTSize(std::max(2048, 3 * tallest));
    spectra.step = spectra.height - tallest + 1;
    count = (screen.rows - lowest + 1 + spectra.step - 1) / spectra.step;
  }
  spectra.strips.resize(static_cast<std::size_t>(count));
  // Each strip and channel is filled into its own zeroed plane and transformed in place,
  // on up to two threads.
  run_spread(3 * static_cast<std::size_t>(count), [&](std::size_t task, int) {
    const int s = static_cast<int>(task / 3);
    const int k = static_cast<int>(task % 3);
    const int top = s * spectra.step;
    const int rows = std::min(spectra.height, screen.rows - top);
    Plane& out = spectra.strips[task / 3][task % 3];
    out = Plane(spectra.height, spectra.width);
    for (int y = 0; y < rows; ++y) {
      const std::uint8_t* pixel = screen.ptr<std::uint8_t>(top + y) + k;
      float* values = out.mat.ptr<float>(y);
      for (int x = 0; x < screen.cols; ++x) values[x] = static_cast<float>(pixel[3 * x]) - 128.0f;
    }
    cv::dft(out.mat, out.mat, 0, rows);
  });
  return spectra;
}

// Exact window sums of one pair's window size, row by row: per column the sums over the
// window's rows, then running sums along the row. Integers well below 2^53, so doubles
// hold them exactly.
class WindowSums {
 public:
  WindowSums(const cv::Mat& screen, int w, int h) : screen_(screen), w_(w), h_(h) {
    const std::size_t n = static_cast<std::size_t>(screen.cols);
    for (auto& c : column_) c.assign(n, 0.0);
    for (auto& r : running_) r.assign(n + 1, 0.0);
  }

  // Moves the window to the rows [top, top + h); `top` grows by one between calls, or
  // starts anew.
  void move_to(int top) {
    if (top == top_ + 1) {
      add_row(top_, -1.0);
      add_row(top + h_ - 1, 1.0);
    } else {
      for (auto& c : column_) std::fill(c.begin(), c.end(), 0.0);
      for (int y = top; y < top + h_; ++y) add_row(y, 1.0);
    }
    top_ = top;
    for (std::size_t k = 0; k < 4; ++k) {
      double total = 0.0;
      const std::vector<double>& c = column_[k];
      std::vector<double>& r = running_[k];
      for (std::size_t x = 0; x < c.size(); ++x) {
        total += c[x];
        r[x + 1] = total;
      }
    }
  }

  // Per channel sums and the sum of squares of all channels, running along the row:
  // the window at x covers [x, x + w).
  const std::array<std::vector<double>, 4>& running() const { return running_; }
  int width() const { return w_; }

 private:
  void add_row(int y, double sign) {
    const std::uint8_t* pixel = screen_.ptr<std::uint8_t>(y);
    for (std::size_t x = 0; x < column_[0].size(); ++x, pixel += 3) {
      const double b = pixel[0];
      const double g = pixel[1];
      const double r = pixel[2];
      column_[0][x] += sign * b;
      column_[1][x] += sign * g;
      column_[2][x] += sign * r;
      column_[3][x] += sign * (b * b + g * g + r * r);
    }
  }

  const cv::Mat& screen_;
  int w_;
  int h_;
  int top_ = -2;
  std::array<std::vector<double>, 4> column_;
  std::array<std::vector<double>, 4> running_;
};

// matchTemplate's normalisation terms of a template for TM_CCOEFF_NORMED: its channel means
// and its norm (templNorm, the square root of area times the summed channel variances).
// `flat`: a template of one colour, for which matchTemplate gives 1 everywhere.
struct TemplateNorm {
  cv::Scalar mean;
  double norm = 0.0;
  double inv_area = 0.0;
  bool flat = false;
};

TemplateNorm template_norm(const cv::Mat& templ) {
  TemplateNorm out;
  cv::Scalar deviation;
  cv::meanStdDev(templ, out.mean, deviation);
  const double norm2 = deviation[0] * deviation[0] + deviation[1] * deviation[1] +
                       deviation[2] * deviation[2] + deviation[3] * deviation[3];
  out.inv_area = 1. / (static_cast<double>(templ.rows) * templ.cols);
  out.flat = norm2 < DBL_EPSILON;
  if (!out.flat) out.norm = std::sqrt(norm2) / std::sqrt(out.inv_area);
  return out;
}

// matchTemplate's denominator for the window at `x` of the row `sums` stands on, operation
// for operation: the window's spread times the template's norm, with its guard against
// rounding in windows of (nearly) one colour (0 there). `channel_sums` receives the
// window's sum per channel.
double window_denominator(const WindowSums& sums, int x, const TemplateNorm& templ,
                          std::array<double, 3>& channel_sums) {
  const std::array<std::vector<double>, 4>& running = sums.running();
  const auto at = static_cast<std::size_t>(x);
  const auto w = static_cast<std::size_t>(sums.width());
  double window_mean2 = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    channel_sums[k] = running[k][at + w] - running[k][at];
    window_mean2 += channel_sums[k] * channel_sums[k];
  }
  window_mean2 *= templ.inv_area;
  const double window_sum2 = running[3][at + w] - running[3][at];
  const double spread = window_sum2 - window_mean2;
  const double diff2 = spread > 0 ? spread : 0;
  return diff2 <= std::min(0.5, 10 * FLT_EPSILON * window_sum2) ? 0 : std::sqrt(diff2) * templ.norm;
}

// How far matchTemplate's numerator may be off by rounding for a template whose values sum
// to `l1` over all channels. It correlates the raw values in single precision: measured,
// the error stays within 4 units in the last place of the largest value the correlation
// can take, 255 * l1; 32 are allowed. Its subtraction of window sums times the means is in
// double precision and exact sums, some 2^-29 of that.
double numerator_allowance(double l1) { return 32.0 * FLT_EPSILON * 255.0 * l1; }

// Sets to 0 every score of `region` that rounding alone could have produced: where the
// numerator's allowance, divided by the window's denominator, reaches the score's size
// (the window or the template has too little spread for the score to mean anything), and
// everywhere for a template of one colour. Every other score stays as it is.
void drop_noise(const cv::Mat& screen, const cv::Mat& templ, const cv::Rect& windows,
                cv::Mat& scores) {
  const TemplateNorm norm = template_norm(templ);
  if (norm.flat) {
    scores.setTo(0.0);
    return;
  }
  const cv::Scalar total = cv::sum(templ);
  const double allowance = numerator_allowance(total[0] + total[1] + total[2]);
  WindowSums sums(screen, templ.cols, templ.rows);
  std::array<double, 3> channel_sums{};
  for (int y = 0; y < scores.rows; ++y) {
    sums.move_to(windows.y + y);
    float* row = scores.ptr<float>(y);
    for (int x = 0; x < scores.cols; ++x) {
      if (row[x] == 0.0f) continue;
      const double t = window_denominator(sums, windows.x + x, norm, channel_sums);
      if (std::fabs(static_cast<double>(row[x])) * t <= allowance) row[x] = 0.0f;
    }
  }
}

// The score map of `scaled` on the whole screen as the plain search takes it: matchTemplate,
// then the rounding noise set to 0 (for 8-bit BGR pictures, the only kind searched for).
cv::Mat scores_on_whole_screen(const cv::Mat& screen, const cv::Mat& scaled) {
  cv::Mat scores;
  cv::matchTemplate(screen, scaled, scores, cv::TM_CCOEFF_NORMED);
  if (screen.type() == CV_8UC3 && scaled.type() == CV_8UC3) {
    drop_noise(screen, scaled, cv::Rect(cv::Point(), scores.size()), scores);
  }
  return scores;
}

// Scores a pair on the whole screen and takes its largest score, as the plain search does.
void score_exactly(const cv::Mat& screen, const cv::Mat& image, Pair& pair) {
  cv::Mat scaled;
  cv::resize(image, scaled, cv::Size(), pair.factor, pair.factor, cv::INTER_LINEAR);
  cv::minMaxLoc(scores_on_whole_screen(screen, scaled), nullptr, &pair.value, nullptr, &pair.where);
  pair.scored = true;
}

struct PairTemplate {
  const cv::Mat* scaled = nullptr;
  cv::Scalar mean;
  double norm = 0.0;  // matchTemplate's templNorm
};

// out = (add ? out : 0) + a * conj(b), elementwise, for spectra of real planes as cv::dft
// packs them (CCS): what mulSpectrums(a, b, out, 0, true) gives, added up in one pass.
void add_product(const cv::Mat& a, const cv::Mat& b, cv::Mat& out, bool add) {
  const int rows = out.rows;
  const int cols = out.cols;
  if (rows == 1) {  // a single row packs differently; rare enough for the general call
    if (add) {
      cv::Mat part;
      cv::mulSpectrums(a, b, part, 0, true);
      out += part;
    } else {
      cv::mulSpectrums(a, b, out, 0, true);
    }
    return;
  }
  const auto complex_product = [add](float ar, float ai, float br, float bi, float& re, float& im) {
    const float real = ar * br + ai * bi;
    const float imaginary = ai * br - ar * bi;
    re = add ? re + real : real;
    im = add ? im + imaginary : imaginary;
  };
  // Inside each row: (re, im) pairs from column 1 on.
  for (int y = 0; y < rows; ++y) {
    const float* pa = a.ptr<float>(y);
    const float* pb = b.ptr<float>(y);
    float* po = out.ptr<float>(y);
    for (int x = 1; x + 1 < cols; x += 2) {
      complex_product(pa[x], pa[x + 1], pb[x], pb[x + 1], po[x], po[x + 1]);
    }
  }
  // Column 0, and the last one for an even width, hold real values in the first row (and
  // the last for an even height) and (re, im) pairs down the rows between.
  for (const int x : {0, cols - 1}) {
    if (x == cols - 1 && (cols % 2 != 0 || cols == 1)) break;
    const auto real_at = [&](int y) {
      const float product = a.at<float>(y, x) * b.at<float>(y, x);
      float& o = out.at<float>(y, x);
      o = add ? o + product : product;
    };
    real_at(0);
    for (int y = 1; y + 1 < rows; y += 2) {
      complex_product(a.at<float>(y, x), a.at<float>(y + 1, x), b.at<float>(y, x),
                      b.at<float>(y + 1, x), out.at<float>(y, x), out.at<float>(y + 1, x));
    }
    if (rows % 2 == 0) real_at(rows - 1);
  }
}

// Buffers of one worker, kept from pair to pair so that the allocations stay put.
struct Workspace {
  Plane product;
  std::array<Plane, 3> templ_spectrum;
};

cv::Mat& plane_of(Plane& plane, const ScreenSpectra& spectra) {
  if (plane.mat.empty()) plane = Plane(spectra.height, spectra.width);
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
    // cv::dft takes the rows past the template's as zeros without reading them.
    spectrum.rowRange(0, scaled.rows).setTo(0);
    for (int y = 0; y < scaled.rows; ++y) {
      const std::uint8_t* pixel = scaled.ptr<std::uint8_t>(y) + k;
      float* out = spectrum.ptr<float>(y);
      for (int x = 0; x < scaled.cols; ++x) {
        const double centred = pixel[3 * x] - pair.mean[static_cast<int>(k)];
        out[x] = static_cast<float>(centred);
        l1_centred += std::fabs(centred);
        l1 += pixel[3 * x];
      }
    }
    cv::dft(spectrum, spectrum, 0, scaled.rows);
    if (one_strip) add_product(spectra.strips[0][k].mat, spectrum, product, k > 0);
  }
  return {l1, l1_centred};
}

// What bounds one window's score: the numerator's error allowance and the window's spread.
struct WindowBound {
  double slack = 0.0;           // added to our correlation, covers both rounding errors
  double t2_per_d2 = 0.0;       // matchTemplate's squared denominator per unit of d2, lowered
  double t2_per_d2_high = 0.0;  // the same, raised
  double noise = 0.0;           // numerators and denominators up to this score 0
  double area = 0.0;

  // Error allowances on the numerator, both 32 units in the last place of the largest
  // value a correlation can take: 255 * sum(template) for matchTemplate's raw values, 128 *
  // sum |centred template| for ours. Measured errors stay within 4 and 1 such units. Plus
  // the rounding of the centred template to single precision (under 2^-17 per value, times
  // 128 per screen value).
  WindowBound(const PairTemplate& pair, double l1, double l1_centred)
      : area(static_cast<double>(pair.scaled->total())) {
    const double theirs = numerator_allowance(l1);
    const double ours =
        32.0 * FLT_EPSILON * 128.0 * l1_centred + 128.0 * 3.0 * area * std::ldexp(1.0, -17);
    slack = theirs + ours;
    // t^2 = diff2 * norm^2 with diff2 = d2 / area; lowered a little for rounding.
    t2_per_d2 = pair.norm * pair.norm / area * (1.0 - 1e-9);
    t2_per_d2_high = pair.norm * pair.norm / area * (1.0 + 1e-9);
    // A score s of a window with denominator t is set to 0 where |s| * t <= theirs; s * t
    // stays within 1e-6 of the numerator and |s| <= 1. So a window whose numerator or
    // denominator cannot exceed `noise` scores 0.
    noise = theirs * (1.0 - 1e-6);
  }

  // Raises `best` to the largest squared bound of the windows [from, end) of one row, given
  // our correlations `num` and the row's running window sums: (num + slack)^2 / t^2 over
  // the windows with positive num + slack.
  void raise(const float* num, const WindowSums& sums, int from, int end, double& best) const {
    const int w = sums.width();
    const double* s0 = sums.running()[0].data();
    const double* s1 = sums.running()[1].data();
    const double* s2 = sums.running()[2].data();
    const double* sq = sums.running()[3].data();
    const double half_area = 0.5 * area;
    double row_best = 0.0;
    for (int x = from; x < end; ++x) {
      const double upper_num = static_cast<double>(num[x]) + slack;
      // A window whose correlation stays below the noise (about half of them) scores 0.
      if (upper_num <= noise) continue;
      const double sum0 = s0[x + w] - s0[x];
      const double sum1 = s1[x + w] - s1[x];
      const double sum2 = s2[x + w] - s2[x];
      const double aq = area * (sq[x + w] - sq[x]);
      // area * (sum of squares) - sum^2 is an integer: 0 for a window of one colour per
      // channel, at least area - 1 otherwise; its double rounding stays below 4e-15 * aq,
      // under a quarter of the area.
      const double d2 = aq - (sum0 * sum0 + sum1 * sum1 + sum2 * sum2);
      const double d2_low = d2 - 4e-15 * aq;
      // Divided out only when it is a new best; d2_low is positive wherever d2 reaches half
      // the area. Windows of one colour per channel give 0 in matchTemplate (its rounding
      // guard sets the denominator to zero), and here.
      const double denominator = d2_low * t2_per_d2;
      const bool above_noise = (d2 + 4e-15 * aq) * t2_per_d2_high > noise * noise;
      if (above_noise && d2 >= half_area && upper_num * upper_num > row_best * denominator) {
        row_best = std::max(row_best, upper_num * upper_num / denominator);
      }
    }
    best = std::max(best, row_best);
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
                               const PairTemplate& pair, Workspace& space) {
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
  for (std::size_t s = 0; s < spectra.strips.size(); ++s) {
    const int top = static_cast<int>(s) * spectra.step;
    const int rows = std::min(spectra.step, out_rows - top);
    if (rows <= 0) break;
    if (spectra.strips.size() > 1) {
      for (std::size_t k = 0; k < 3; ++k) {
        add_product(spectra.strips[s][k].mat, space.templ_spectrum[k].mat, product, k > 0);
      }
    }
    cv::dft(product, product, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT | cv::DFT_SCALE, rows);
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

}  // namespace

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

// The largest score of `region` once the rounding noise is set to 0, and its first window
// in row-major order, as minMaxLoc finds them.
void keep_first_largest(const cv::Mat& screen, const cv::Mat& scaled, Pair& pair,
                        ScoreRegion region) {
  drop_noise(screen, scaled, region.windows, region.scores);
  double value = 0.0;
  cv::Point where;
  cv::minMaxLoc(region.scores, nullptr, &value, nullptr, &where);
  where += region.windows.tl();
  const bool earlier =
      where.y < pair.where.y || (where.y == pair.where.y && where.x < pair.where.x);
  if (!pair.scored || value > pair.value || (value == pair.value && earlier)) {
    pair.value = value;
    pair.where = where;
  }
  pair.scored = true;
}

// Scores a pair exactly where its largest score can reach `needed`: on the block with the
// highest bound, then on the blocks whose bound reaches what that found. A score below
// `needed` is then the pair's largest only if that reaches `needed`; otherwise it stays
// below `needed` too, which is all the search must know.
void score_pair(const cv::Mat& screen, const cv::Mat& image, Pair& pair, double needed) {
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
  cv::Rect rest;
  for (int i = 0; i < static_cast<int>(pair.blocks.size()); ++i) {
    const double bound = pair.blocks[static_cast<std::size_t>(i)];
    if (i != first && bound > 0.0 && bound >= needed) {
      rest = rest.empty() ? windows_of(i) : (rest | windows_of(i));
    }
  }
  if (!rest.empty())
    keep_first_largest(screen, scaled, pair, exact_scores_around(screen, scaled, rest));
}

// The first round: scores flat templates as matchTemplate does, bounds the others. The
// spectra live only inside this function.
void bound_pairs(const cv::Mat& screen, std::vector<Pair>& pairs) {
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
    const ScreenSpectra spectra = transform_screen(screen, tallest, lowest);
    std::array<Workspace, 2> spaces;
    run_spread(fast.size(), [&](std::size_t i, int worker) {
      Pair& pair = *fast[i];
      pair.blocks =
          bound_pair(screen, spectra, templates[i], spaces[static_cast<std::size_t>(worker)]);
      pair.upper = *std::max_element(pair.blocks.begin(), pair.blocks.end());
    });
  }
  // The plain search holds one resized target at a time; so does the exact round.
  for (Pair& pair : pairs) pair.scaled.release();
}

}  // namespace

// Same answer as plain_image_match, found in two rounds. First every pair gets an upper
// bound of its best matchTemplate score from a frequency-domain correlation (the screen
// transformed once, one inverse transform per strip and pair). Then, from the highest
// bound down, pairs are scored exactly with matchTemplate on the whole screen as long as
// their bound could reach the best exact score so far; the winner is picked from exact
// scores in search order; a pair is scored on the blocks of its score map whose bound
// reaches that score. The spectra are released before the exact round, so that the peak
// memory is that of the spectra or of one exact scoring, whichever is larger.
MatchResult baseline_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets) {
  // Anything but 8-bit BGR pictures (an empty screen, say) takes the plain road, which
  // answers or fails exactly as the plain search does.
  const auto bgr = [](const cv::Mat& image) { return image.type() == CV_8UC3 && !image.empty(); };
  if (!bgr(screen) || !std::all_of(targets.begin(), targets.end(),
                                   [&](const TargetImage& t) { return bgr(t.image); })) {
    return plain_image_match(screen, targets);
  }
  exact_scores_agree_with_opencv();  // settled before the search's own buffers exist
  std::vector<Pair> pairs = make_pairs(screen, targets);
  bound_pairs(screen, pairs);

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
      score_pair(screen, targets[pair.target].image, pair, best_exact);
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

}  // namespace vantrel::baseline
