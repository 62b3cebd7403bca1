/*
 * Checks format_similarity with a table of exact texts and with seeded random values read back
 * through strtod. The table is needed because the round trip alone would also accept needless
 * digits.
 */
#include "engine/matching/similarity_text.h"

#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

// Widening keeps the float's rounding error, so 0.8f must print as 0.800000011920929 while the
// double 0.8 prints as 0.8.
double widened(float value) { return static_cast<double>(value); }

}  // namespace

TEST(SimilarityText, WritesScoresAsTheirShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows pin both switches to exponent form: below 0.0001 and from 1e16 up. Negative zero
  // loses its sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1.0"},
      {widened(0.8f), "0.800000011920929"},
      {widened(0.00005f), "4.999999873689376e-05"},
      {0.8, "0.8"},
      {0.5, "0.5"},
      {0.6000000000000001, "0.6000000000000001"},
      {widened(0.61f), "0.6100000143051147"},
      {0.0001, "0.0001"},  // the smallest plain one
      {0.00009999999999999999, "9.999999999999999e-05"},
      {widened(0.0001f), "9.999999747378752e-05"},
      {1e-05, "1e-05"},  // one digit: no point
      {1.5e-07, "1.5e-07"},
      {5e-324, "5e-324"},  // three exponent digits
      {-0.25, "-0.25"},
      {-3e-05, "-3e-05"},
      {12.5, "12.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.234e20, "1.234e+20"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vantrel::format_similarity(c.value), c.text) << c.text;
  }
}

// Every text reads back as the very double it was made from.
TEST(SimilarityText, ReadsBackAsTheSameDouble) {
  std::mt19937_64 random(20260314);
  std::uniform_real_distribution<float> score(-1.0f, 1.0f);
  // Dividing by up to 2^40 takes scores down to about 1e-12, so exponent texts are exercised too.
  std::uniform_int_distribution<int> shift(0, 40);
  for (int i = 0; i < 20000; ++i) {
    const double value =
        static_cast<double>(score(random)) / static_cast<double>(1ULL << shift(random));
    if (value == 0.0) continue;
    const std::string text = vantrel::format_similarity(value);
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}
