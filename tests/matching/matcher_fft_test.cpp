#include <complex>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/matching/matcher/fft.h"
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

}  // namespace
}  // namespace vantrel::matcher_fft
