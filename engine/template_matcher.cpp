#include "engine/template_matcher.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>

#include <opencv2/imgproc.hpp>

namespace vantrel {

namespace {

// The nearest doubles to 0.6 ... 1.0; 0.6 + i * 0.1 gives the same values.
constexpr std::array<double, 5> SCALE_FACTORS{0.6, 0.7, 0.8, 0.9, 1.0};

// One comparison of the search: a target at one factor.
struct Pair {
  std::size_t target = 0;
  cv::Mat scaled;           // CV_8UC3, the resized target
  double upper = 0.0;       // no score of matchTemplate on this pair can exceed this
  bool exact_only = false;  // the fast bound does not apply; always compare exactly
  bool scored = false;      // `value` and `where` are matchTemplate's own
  double value = 0.0;
  cv::Point where;
};

// matchTemplate + minMaxLoc on the whole screen, as the plain search does it.
void score_exactly(const cv::Mat& screen, Pair& pair) {
  cv::Mat scores;
  cv::matchTemplate(screen, pair.scaled, scores, cv::TM_CCOEFF_NORMED);
  cv::minMaxLoc(scores, nullptr, &pair.value, nullptr, &pair.where);
  pair.scored = true;
}

// Running sums of the screen, shared by every pair: per channel the pixel sums, modulo
// 2^32 (a window sum of at most 255 * 2^21 pixels fits, so window differences are exact),
// and the sum of squares over all three channels.
struct RunningSums {
  int stride = 0;  // screen width + 1
  std::array<std::vector<std::uint32_t>, 3> sum;
  std::vector<std::uint64_t> sqsum;

  explicit RunningSums(const cv::Mat& screen) : stride(screen.cols + 1) {
    const std::size_t cells = static_cast<std::size_t>(stride) * (screen.rows + 1);
    for (auto& plane : sum) plane.assign(cells, 0);
    sqsum.assign(cells, 0);
    for (int y = 0; y < screen.rows; ++y) {
      const std::uint8_t* pixel = screen.ptr<std::uint8_t>(y);
      const std::size_t above = static_cast<std::size_t>(y) * stride;
      const std::size_t here = above + stride;
      std::array<std::uint32_t, 3> row_sum{};
      std::uint64_t row_sqsum = 0;
      for (int x = 0; x < screen.cols; ++x, pixel += 3) {
        for (int k = 0; k < 3; ++k) {
          row_sum[k] += pixel[k];
          row_sqsum += static_cast<std::uint64_t>(pixel[k]) * pixel[k];
          sum[k][here + x + 1] = sum[k][above + x + 1] + row_sum[k];
        }
        sqsum[here + x + 1] = sqsum[above + x + 1] + row_sqsum;
      }
    }
  }
};

// The screen cut into horizontal strips of `height` rows starting every `step` rows, each
// strip's channels transformed once (CCS-packed CV_32F) and reused for every pair. A pair
// of h rows reads its scores for rows [start, start + step) of a strip from one inverse
// transform, as long as step + h - 1 <= height.
struct ScreenSpectra {
  int height = 0;
  int width = 0;
  int step = 0;
  std::vector<std::array<cv::Mat, 3>> strips;
};

// Values are shifted by 128 before the transform: the correlation with a zero-mean
// template does not change, and smaller values mean smaller rounding errors.
ScreenSpectra transform_screen(const cv::Mat& screen, int tallest, int lowest) {
  ScreenSpectra spectra;
  spectra.width = cv::getOptimalDFTSize(screen.cols);
  const int whole = cv::getOptimalDFTSize(screen.rows);
  if (whole <= std::max(2560, 2 * tallest)) {
    spectra.height = whole;
  } else {
    spectra.height = cv::getOptimalDFTSize(std::max(2048, 3 * tallest));
  }
  spectra.step = spectra.height - tallest + 1;
  const int rows_to_cover = screen.rows - lowest + 1;
  const int count = (rows_to_cover + spectra.step - 1) / spectra.step;
  spectra.strips.resize(static_cast<std::size_t>(count));
  cv::Mat plane(spectra.height, spectra.width, CV_32F);
  for (int s = 0; s < count; ++s) {
    const int top = s * spectra.step;
    const int rows = std::min(spectra.height, screen.rows - top);
    for (int k = 0; k < 3; ++k) {
      plane.setTo(0);
      for (int y = 0; y < rows; ++y) {
        const std::uint8_t* pixel = screen.ptr<std::uint8_t>(top + y) + k;
        float* out = plane.ptr<float>(y);
        for (int x = 0; x < screen.cols; ++x) out[x] = static_cast<float>(pixel[3 * x]) - 128.0f;
      }
      cv::dft(plane, spectra.strips[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)], 0,
              rows);
    }
  }
  return spectra;
}

// Bounds the best score that matchTemplate can give for `pair` from a single-precision
// correlation of the zero-mean template with the screen, computed strip by strip.
//
// matchTemplate's numerator is its own single-precision correlation of the raw values minus
// exact window sums times the template means; measured, its error stays within 4 units in
// the last place of the largest correlation value, which is at most 255 * sum(template);
// it is allowed 32. The denominator comes from exact integer window sums; OpenCV rounds it
// in double precision, which a relative slack covers. Windows of one colour per channel
// give 0 in matchTemplate (its rounding guard sets the denominator to zero), and here.
double bound_pair(const cv::Mat& screen, const RunningSums& sums, const ScreenSpectra& spectra,
                  const cv::Mat& scaled, const cv::Scalar& mean, double templ_norm) {
  const int w = scaled.cols;
  const int h = scaled.rows;
  const double area = static_cast<double>(w) * h;

  std::array<cv::Mat, 3> templ_spectrum;
  cv::Mat plane(spectra.height, spectra.width, CV_32F);
  double l1 = 0.0;       // sum of the template's values
  double l2_sum = 0.0;   // sum over channels of the zero-mean template's 2-norm
  for (int k = 0; k < 3; ++k) {
    plane.setTo(0);
    double squares = 0.0;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* pixel = scaled.ptr<std::uint8_t>(y) + k;
      float* out = plane.ptr<float>(y);
      for (int x = 0; x < w; ++x) {
        const double centred = pixel[3 * x] - mean[k];
        out[x] = static_cast<float>(centred);
        squares += centred * centred;
        l1 += pixel[3 * x];
      }
    }
    l2_sum += std::sqrt(squares);
    cv::dft(plane, templ_spectrum[static_cast<std::size_t>(k)], 0, h);
  }

  // Error allowances on the numerator. matchTemplate's: 32 units in the last place of the
  // largest raw correlation value. Ours: a worst-case style transform bound (8 log2 N units
  // times the 2-norms of a strip of shifted values, at most 128 each, and of the template),
  // plus the rounding of the centred template to single precision (under 2^-17 per value,
  // times 128 per screen value).
  const double epsilon = std::ldexp(1.0, -23);
  const double points = static_cast<double>(spectra.height) * spectra.width;
  const double theirs = 32.0 * epsilon * 255.0 * l1;
  const double ours = 8.0 * epsilon * std::log2(points) * 128.0 * std::sqrt(points) * l2_sum +
                      128.0 * 3.0 * area * std::ldexp(1.0, -17);
  const double slack = theirs + ours;
  // t^2 = diff2 * templ_norm^2 with diff2 = d2 / area; lowered a little for rounding.
  const double t2_per_d2 = templ_norm * templ_norm / area * (1.0 - 1e-9);

  const int out_rows = screen.rows - h + 1;
  const int out_cols = screen.cols - w + 1;
  const std::size_t stride = static_cast<std::size_t>(sums.stride);
  double best = 0.0;  // largest (num + slack)^2 / t^2 over windows with positive num + slack
  cv::Mat product;
  cv::Mat part;
  cv::Mat correlation;
  for (std::size_t s = 0; s < spectra.strips.size(); ++s) {
    const int top = static_cast<int>(s) * spectra.step;
    const int rows = std::min(spectra.step, out_rows - top);
    if (rows <= 0) break;
    const auto& strip = spectra.strips[s];
    cv::mulSpectrums(strip[0], templ_spectrum[0], product, 0, true);
    for (std::size_t k = 1; k < 3; ++k) {
      cv::mulSpectrums(strip[k], templ_spectrum[k], part, 0, true);
      product += part;
    }
    cv::dft(product, correlation, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT | cv::DFT_SCALE, rows);

    for (int y = 0; y < rows; ++y) {
      const float* num = correlation.ptr<float>(y);
      const std::size_t r0 = static_cast<std::size_t>(top + y) * stride;
      const std::size_t r1 = r0 + static_cast<std::size_t>(h) * stride;
      const std::uint32_t* s0 = sums.sum[0].data();
      const std::uint32_t* s1 = sums.sum[1].data();
      const std::uint32_t* s2 = sums.sum[2].data();
      const std::uint64_t* q = sums.sqsum.data();
      for (int x = 0; x < out_cols; ++x) {
        const double upper_num = static_cast<double>(num[x]) + slack;
        if (upper_num <= 0.0) continue;
        const std::size_t a = r0 + static_cast<std::size_t>(x);
        const std::size_t b = a + static_cast<std::size_t>(w);
        const std::size_t c = r1 + static_cast<std::size_t>(x);
        const std::size_t d = c + static_cast<std::size_t>(w);
        const double sum0 = static_cast<std::uint32_t>(s0[d] - s0[c] - s0[b] + s0[a]);
        const double sum1 = static_cast<std::uint32_t>(s1[d] - s1[c] - s1[b] + s1[a]);
        const double sum2 = static_cast<std::uint32_t>(s2[d] - s2[c] - s2[b] + s2[a]);
        const double sq = static_cast<double>(q[d] - q[c] - q[b] + q[a]);
        const double aq = area * sq;
        // area * (sum of squares) - sum^2 is an integer: 0 for a window of one colour per
        // channel, at least area - 1 otherwise; the double rounding stays below 4e-15 * aq.
        const double d2 = aq - (sum0 * sum0 + sum1 * sum1 + sum2 * sum2);
        if (d2 < 0.5 * area) continue;
        const double d2_low = d2 - 4e-15 * aq;
        if (d2_low <= 0.0) return 1.0;
        const double ratio = upper_num * upper_num / (d2_low * t2_per_d2);
        best = std::max(best, ratio);
      }
    }
  }
  if (best >= 1.0) return 1.0;
  // The score is stored as a float: allow for its rounding.
  return std::sqrt(best) * (1.0 + 1e-6) + 1e-7;
}

}  // namespace

MatchResult plain_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets) {
  MatchResult best;
  for (const TargetImage& target : targets) {
    for (const double factor : SCALE_FACTORS) {
      cv::Mat scaled;
      cv::resize(target.image, scaled, cv::Size(), factor, factor, cv::INTER_LINEAR);
      if (screen.rows < scaled.rows || screen.cols < scaled.cols) continue;
      cv::Mat scores;
      cv::matchTemplate(screen, scaled, scores, cv::TM_CCOEFF_NORMED);
      double max_value = 0.0;
      cv::Point max_location;
      cv::minMaxLoc(scores, nullptr, &max_value, nullptr, &max_location);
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

// Same answer as plain_image_match, found in two rounds. First every pair gets an upper
// bound of its best matchTemplate score from a frequency-domain correlation (the screen
// transformed once, one inverse transform per strip and pair). Then, from the highest
// bound down, pairs are scored exactly with matchTemplate on the whole screen as long as
// their bound could reach the best exact score so far; the winner is picked from exact
// scores in search order. The spectra are released before the exact round, so that the
// peak memory is that of one matchTemplate call or of the spectra, whichever is larger.
MatchResult is_image_match(const cv::Mat& screen, const std::vector<TargetImage>& targets) {
  CV_Assert(screen.type() == CV_8UC3);
  std::vector<Pair> pairs;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    for (const double factor : SCALE_FACTORS) {
      Pair pair;
      pair.target = t;
      cv::resize(targets[t].image, pair.scaled, cv::Size(), factor, factor, cv::INTER_LINEAR);
      if (screen.rows < pair.scaled.rows || screen.cols < pair.scaled.cols) continue;
      pairs.push_back(std::move(pair));
    }
  }

  {
    std::vector<Pair*> fast;
    std::vector<cv::Scalar> means;
    std::vector<double> norms;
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
        // matchTemplate's rule for a template of one colour: 1 everywhere.
        pair.scored = true;
        pair.value = 1.0;
        pair.where = cv::Point(0, 0);
        continue;
      }
      if (area < 16.0 || area > std::ldexp(1.0, 21)) {
        pair.exact_only = true;
        continue;
      }
      fast.push_back(&pair);
      means.push_back(mean);
      norms.push_back(std::sqrt(norm2) / std::sqrt(1.0 / area));
      tallest = std::max(tallest, pair.scaled.rows);
      lowest = std::min(lowest, pair.scaled.rows);
    }
    if (!fast.empty()) {
      const RunningSums sums(screen);
      const ScreenSpectra spectra = transform_screen(screen, tallest, lowest);
      for (std::size_t i = 0; i < fast.size(); ++i) {
        fast[i]->upper = bound_pair(screen, sums, spectra, fast[i]->scaled, means[i], norms[i]);
      }
    }
  }

  std::vector<std::size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto key = [&](std::size_t i) {
    const Pair& p = pairs[i];
    return p.scored ? p.value : p.exact_only ? 2.0 : p.upper;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
  double best_exact = 0.0;
  for (const std::size_t i : order) {
    Pair& pair = pairs[i];
    if (!pair.scored) {
      // A pair whose bound equals the best could still win a tie by coming earlier.
      if (!pair.exact_only && (pair.upper <= 0.0 || pair.upper < best_exact)) continue;
      score_exactly(screen, pair);
    }
    best_exact = std::max(best_exact, pair.value);
  }

  MatchResult best;
  for (const Pair& pair : pairs) {
    if (pair.scored && pair.value > best.similarity) {
      best.similarity = pair.value;
      best.location = pair.where;
      best.size = pair.scaled.size();
      best.target_name = targets[pair.target].name;
    }
  }
  return best;
}

}  // namespace vantrel
