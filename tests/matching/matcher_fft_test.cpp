#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/matching/matcher/fft.h"
#include "engine/matching/matcher/kernels.h"
#include "engine/matching/matcher/pocketfft.h"

namespace vantrel::matcher_fft {
namespace {

// The transforms as pocketfft's own calls do them (the matcher's before it kept its plans
// per thread); the matcher's must give the same floats.
pocketfft::stride_t complex_strides(int cols) {
  const auto row = static_cast<std::ptrdiff_t>(cols / 2 + 1) *
                   static_cast<std::ptrdiff_t>(sizeof(std::complex<float>));
  return {row, static_cast<std::ptrdiff_t>(sizeof(std::complex<float>))};
}

pocketfft::stride_t real_strides(int cols) {
  return {
      static_cast<std::ptrdiff_t>(row_floats(cols)) * static_cast<std::ptrdiff_t>(sizeof(float)),
      static_cast<std::ptrdiff_t>(sizeof(float))};
}

std::complex<float>* as_complex(float* plane) {
  return reinterpret_cast<std::complex<float>*>(plane);
}

void library_forward(float* plane, int rows, int cols, int filled) {
  const auto width = static_cast<std::size_t>(cols);
  const auto half = width / 2 + 1;
  std::memset(plane + static_cast<std::size_t>(filled) * 2 * half, 0,
              static_cast<std::size_t>(rows - filled) * half * sizeof(std::complex<float>));
  pocketfft::r2c<float>({static_cast<std::size_t>(filled), width}, real_strides(cols),
                        complex_strides(cols), 1, pocketfft::FORWARD, plane, as_complex(plane),
                        1.0f);
  pocketfft::c2c<float>({static_cast<std::size_t>(rows), half}, complex_strides(cols),
                        complex_strides(cols), {0}, pocketfft::FORWARD, as_complex(plane),
                        as_complex(plane), 1.0f);
}

void library_inverse(float* plane, int rows, int cols, int wanted, float scale) {
  const auto width = static_cast<std::size_t>(cols);
  const auto half = width / 2 + 1;
  pocketfft::c2c<float>({static_cast<std::size_t>(rows), half}, complex_strides(cols),
                        complex_strides(cols), {0}, pocketfft::BACKWARD, as_complex(plane),
                        as_complex(plane), 1.0f);
  pocketfft::c2r<float>({static_cast<std::size_t>(wanted), width}, complex_strides(cols),
                        real_strides(cols), 1, pocketfft::BACKWARD, as_complex(plane), plane,
                        scale);
}

struct Shape {
  int rows;
  int cols;
  int filled;  // rows of real values before the forward transform, wanted after the inverse
};

std::vector<float> random_plane(const Shape& shape, unsigned seed) {
  std::vector<float> plane(static_cast<std::size_t>(shape.rows) *
                           static_cast<std::size_t>(row_floats(shape.cols)));
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-1.0f, 255.0f);
  for (float& v : plane) v = value(random);
  return plane;
}

// Forward and back, ours and the library's side by side; returns where they first differ
// ("" when nowhere).
std::string compare_round_trip(const Shape& shape, unsigned seed) {
  std::vector<float> ours = random_plane(shape, seed);
  std::vector<float> theirs = ours;
  forward(ours.data(), shape.rows, shape.cols, shape.filled);
  library_forward(theirs.data(), shape.rows, shape.cols, shape.filled);
  if (std::memcmp(ours.data(), theirs.data(), ours.size() * sizeof(float)) != 0) return "forward";
  const float scale = 1.0f / static_cast<float>(shape.rows * shape.cols);
  inverse(ours.data(), shape.rows, shape.cols, shape.filled, scale);
  library_inverse(theirs.data(), shape.rows, shape.cols, shape.filled, scale);
  const auto stride = static_cast<std::size_t>(row_floats(shape.cols));
  for (int y = 0; y < shape.filled; ++y)
    if (std::memcmp(ours.data() + y * stride, theirs.data() + y * stride,
                    static_cast<std::size_t>(shape.cols) * sizeof(float)) != 0)
      return "inverse row " + std::to_string(y);
  return "";
}

// Odd and even widths, fewer columns or rows than a vector holds, groups with rows or
// columns left over, a prime length (another kind of plan), and more lengths than a thread
// keeps plans for, so that plans are dropped and built again in between.
const std::vector<Shape> shapes = {
    {16, 16, 16},  {12, 3, 5},    {5, 2, 5},       {37, 50, 20}, {64, 90, 64},
    {101, 73, 33}, {96, 1440, 9}, {360, 144, 200}, {17, 7, 1},   {16, 16, 3},
};

TEST(MatcherFft, GivesTheLibrarysOwnFloats) {
  unsigned seed = 1;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.rows) + "x" + std::to_string(shape.cols) + ", " +
                 std::to_string(shape.filled) + " rows");
    EXPECT_EQ(compare_round_trip(shape, seed++), "");
  }
}

TEST(MatcherFft, ThreadsTransformingAtOnceKeepTheirOwnPlans) {
  std::vector<std::string> faults(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < faults.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < shapes.size(); ++i) {
          const Shape& shape = shapes[(i + t) % shapes.size()];
          const std::string fault = compare_round_trip(shape, static_cast<unsigned>(100 * t + i));
          if (!fault.empty() && faults[t].empty())
            faults[t] = std::to_string(shape.rows) + "x" + std::to_string(shape.cols) + " " + fault;
        }
    });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < faults.size(); ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
}

// The bound round's correlations as the kernels compute them: strips of a screen and a
// template, each channel shifted and transformed into grouped spectra, then both passes of
// the inverse over several strips at once. Every value is compared with the correlation
// worked out in double precision, in units of FLT_EPSILON * 128 * sum |template|, the unit
// of the bound's allowance (32 of them); a value out of place or a lane mixed up is off by
// many thousands.
struct CorrelationCase {
  int screen_rows;
  int screen_cols;
  int templ_rows;
  int templ_cols;
  int height;  // of a strip's transform
  int width;   // of the transform, at least the screen's
  int strips;  // transformed at once
};

struct Pixels {
  std::vector<std::uint8_t> bytes;
  int rows;
  int cols;
  std::uint8_t at(int y, int x, int k) const {
    return bytes[(static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) +
                  static_cast<std::size_t>(x)) *
                     3 +
                 static_cast<std::size_t>(k)];
  }
};

Pixels random_pixels(int rows, int cols, unsigned seed) {
  Pixels p{std::vector<std::uint8_t>(static_cast<std::size_t>(rows) * cols * 3), rows, cols};
  std::mt19937 random(seed);
  for (std::uint8_t& b : p.bytes) b = static_cast<std::uint8_t>(random() % 256);
  return p;
}

// The largest error over the case, in the bound's units.
double worst_correlation_error(const matcher_kernels::Kernels& kernels, const CorrelationCase& c,
                               unsigned seed) {
  const Pixels screen = random_pixels(c.screen_rows, c.screen_cols, seed);
  const Pixels templ = random_pixels(c.templ_rows, c.templ_cols, seed + 1000);
  const std::size_t floats = kernels.grouped_floats(c.height, c.width);
  const auto plane = [&] { return std::vector<float>(floats + 16); };
  const auto aligned = [](std::vector<float>& v) {
    const auto p = reinterpret_cast<std::uintptr_t>(v.data());
    return reinterpret_cast<float*>((p + 63) / 64 * 64);
  };
  double mean[3] = {};
  double l1 = 0;
  for (int k = 0; k < 3; ++k) {
    for (int y = 0; y < templ.rows; ++y)
      for (int x = 0; x < templ.cols; ++x) mean[k] += templ.at(y, x, k);
    mean[k] /= templ.rows * templ.cols;
    for (int y = 0; y < templ.rows; ++y)
      for (int x = 0; x < templ.cols; ++x) l1 += std::fabs(templ.at(y, x, k) - mean[k]);
  }
  std::vector<std::vector<float>> templ_planes;
  std::array<const float*, 3> b{};
  for (int k = 0; k < 3; ++k) {
    templ_planes.push_back(plane());
    const RealRows source{templ.bytes.data(), static_cast<std::size_t>(templ.cols) * 3, templ.cols,
                          k, mean[k]};
    kernels.forward_grouped(source, c.height, c.width, templ.rows, aligned(templ_planes.back()));
    b[static_cast<std::size_t>(k)] = aligned(templ_planes.back());
  }
  const int step = c.height - c.templ_rows + 1;
  const int out_rows = c.screen_rows - c.templ_rows + 1;
  const int out_cols = c.screen_cols - c.templ_cols + 1;
  std::vector<std::vector<float>> screen_planes;
  std::vector<std::vector<float>> middles;
  std::vector<StripProduct> strips;
  for (int s = 0; s < c.strips; ++s) {
    const int top = s * step;
    StripProduct strip;
    for (int k = 0; k < 3; ++k) {
      screen_planes.push_back(plane());
      const RealRows source{screen.bytes.data() + static_cast<std::size_t>(top) * screen.cols * 3,
                            static_cast<std::size_t>(screen.cols) * 3, screen.cols, k, 128.0};
      kernels.forward_grouped(source, c.height, c.width, std::min(c.height, c.screen_rows - top),
                              aligned(screen_planes.back()));
      strip.a[k] = aligned(screen_planes.back());
    }
    middles.push_back(plane());
    strip.middle = aligned(middles.back());
    strip.wanted = std::min(step, out_rows - top);
    strips.push_back(strip);
  }
  kernels.inverse_columns(strips.data(), c.strips, b.data(), c.height, c.width);
  struct Check {
    const Pixels& screen;
    const Pixels& templ;
    const double* mean;
    int top;
    int out_cols;
    double unit;
    double worst = 0;
    int rows_seen = 0;
    static void take(void* context, int y, const float* values) {
      auto& self = *static_cast<Check*>(context);
      if (y != self.rows_seen++) self.worst = 1e30;  // rows out of order
      for (int x = 0; x < self.out_cols; ++x) {
        double exact = 0;
        for (int ty = 0; ty < self.templ.rows; ++ty)
          for (int tx = 0; tx < self.templ.cols; ++tx)
            for (int k = 0; k < 3; ++k)
              exact += (self.screen.at(self.top + y + ty, x + tx, k) - 128.0) *
                       (self.templ.at(ty, tx, k) - self.mean[k]);
        self.worst = std::max(self.worst, std::fabs(values[x] - exact) / self.unit);
      }
    }
  };
  const auto scale = static_cast<float>(1.0 / (static_cast<double>(c.height) * c.width));
  double worst = 0;
  for (int s = 0; s < c.strips; ++s) {
    Check check{screen, templ, mean, s * step, out_cols, FLT_EPSILON * 128.0 * l1};
    kernels.inverse_rows(strips[static_cast<std::size_t>(s)].middle, c.width,
                         strips[static_cast<std::size_t>(s)].wanted, scale, &Check::take, &check);
    if (check.rows_seen != strips[static_cast<std::size_t>(s)].wanted) return 1e30;
    worst = std::max(worst, check.worst);
  }
  return worst;
}

TEST(MatcherFft, GroupedCorrelationsAreTheCorrelationsToWithinTheBoundsAllowance) {
  // Widths of fewer columns than a group holds, odd and even, groups padded, rows fewer than
  // a vector's and left over, a prime length, one strip and several.
  const std::vector<CorrelationCase> cases = {
      {12, 3, 2, 2, 12, 3, 1},     {40, 37, 5, 4, 40, 37, 1}, {61, 50, 9, 7, 30, 50, 3},
      {90, 73, 11, 20, 45, 75, 2}, {37, 16, 6, 3, 37, 16, 1}, {100, 128, 17, 9, 36, 128, 4},
  };
  std::vector<const matcher_kernels::Kernels*> sets{&matcher_kernels::plain_kernels()};
  if (matcher_kernels::avx2_kernels() &&
      matcher_kernels::matcher_kernels().name == std::string(matcher_kernels::avx2_kernels()->name))
    sets.push_back(matcher_kernels::avx2_kernels());
  unsigned seed = 5;
  for (const matcher_kernels::Kernels* kernels : sets) {
    for (const CorrelationCase& c : cases) {
      SCOPED_TRACE(std::string(kernels->name) + " " + std::to_string(c.screen_rows) + "x" +
                   std::to_string(c.screen_cols) + " by " + std::to_string(c.templ_rows) + "x" +
                   std::to_string(c.templ_cols) + ", strips of " + std::to_string(c.height) +
                   " x " + std::to_string(c.strips));
      EXPECT_LT(worst_correlation_error(*kernels, c, seed++), 4.0);
    }
  }
}

}  // namespace
}  // namespace vantrel::matcher_fft
