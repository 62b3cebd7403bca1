#include "engine/matching/template_matcher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/matching/matcher/tuning.h"

using vantrel::MatchResult;
using vantrel::TargetImage;

namespace {

// Scores that rounding alone could have produced count as 0. matchTemplate's numerator
// (single-precision correlation of the raw values, less window sums times the means) is
// allowed an error of 32 units in the last place of its largest possible value, 255 times
// the sum of the template; where that error divided by the denominator ||template - means||
// * ||window - means|| reaches the score's size, the score is 0. A template of one colour
// scores 0 everywhere. The denominator is computed as matchTemplate does it, here from
// integral images.
void zero_noise(const cv::Mat& screen, const cv::Mat& templ, cv::Mat& scores) {
  cv::Scalar mean;
  cv::Scalar deviation;
  cv::meanStdDev(templ, mean, deviation);
  const double variance = deviation[0] * deviation[0] + deviation[1] * deviation[1] +
                          deviation[2] * deviation[2] + deviation[3] * deviation[3];
  if (variance < DBL_EPSILON) {
    scores.setTo(0);
    return;
  }
  const double inv_area = 1. / (static_cast<double>(templ.rows) * templ.cols);
  const double norm = std::sqrt(variance) / std::sqrt(inv_area);
  const cv::Scalar total = cv::sum(templ);
  const double allowance = 32.0 * FLT_EPSILON * 255.0 * (total[0] + total[1] + total[2]);
  cv::Mat sum;
  cv::Mat square_sum;
  cv::integral(screen, sum, square_sum, CV_64F, CV_64F);
  const auto box = [&](const cv::Mat& integral, int x, int y, int k) {
    const auto at = [&](int r, int c) { return integral.at<cv::Vec3d>(r, c)[k]; };
    return at(y + templ.rows, x + templ.cols) - at(y, x + templ.cols) - at(y + templ.rows, x) +
           at(y, x);
  };
  for (int y = 0; y < scores.rows; ++y) {
    for (int x = 0; x < scores.cols; ++x) {
      double mean2 = 0;
      double sum2 = 0;
      for (int k = 0; k < 3; ++k) {
        mean2 += box(sum, x, y, k) * box(sum, x, y, k);
        sum2 += box(square_sum, x, y, k);
      }
      mean2 *= inv_area;
      const double diff2 = std::max(sum2 - mean2, 0.0);
      const double t =
          diff2 <= std::min(0.5, 10 * FLT_EPSILON * sum2) ? 0 : std::sqrt(diff2) * norm;
      float& score = scores.at<float>(y, x);
      if (std::fabs(static_cast<double>(score)) * t <= allowance) score = 0;
    }
  }
}

// The search written out plainly: every target, every factor, matchTemplate on the whole
// screen, rounding noise set to 0, strictly greater scores win. The matcher must agree with
// it bit for bit. `maps`, if given, receives each comparison's score map in search order.
MatchResult reference_match(const cv::Mat& screen, const std::vector<TargetImage>& targets,
                            std::vector<cv::Mat>* maps = nullptr) {
  MatchResult best;
  for (const TargetImage& target : targets) {
    for (int i = 0; i < 5; ++i) {
      const double factor = i < 4 ? 0.6 + i * 0.1 : 1.0;
      cv::Mat scaled;
      cv::resize(target.image, scaled, cv::Size(), factor, factor);
      if (screen.rows < scaled.rows || screen.cols < scaled.cols) continue;
      cv::Mat scores;
      cv::matchTemplate(screen, scaled, scores, cv::TM_CCOEFF_NORMED);
      zero_noise(screen, scaled, scores);
      double value = 0;
      cv::Point where;
      cv::minMaxLoc(scores, nullptr, &value, nullptr, &where);
      if (maps) maps->push_back(scores);
      if (value > best.similarity) best = {value, where, scaled.size(), target.name};
    }
  }
  return best;
}

std::uint64_t bits_of(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

void expect_same(const MatchResult& actual, const MatchResult& expected) {
  EXPECT_EQ(bits_of(actual.similarity), bits_of(expected.similarity))
      << actual.similarity << " vs " << expected.similarity;
  EXPECT_EQ(actual.location, expected.location);
  EXPECT_EQ(actual.size, expected.size);
  EXPECT_EQ(actual.target_name, expected.target_name);
}

void expect_nothing_scored(const MatchResult& result) {
  EXPECT_EQ(result.similarity, 0.0);
  EXPECT_FALSE(result.location.has_value());
  EXPECT_EQ(result.size, cv::Size(0, 0));
  EXPECT_FALSE(result.target_name.has_value());
}

cv::Mat noise(cv::Size size, std::uint64_t seed) {
  cv::Mat image(size, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// Noise blurred enough that scaled copies of it still look alike.
cv::Mat smooth_noise(cv::Size size, std::uint64_t seed) {
  cv::Mat image = noise(size, seed);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
  cv::normalize(image, image, 0, 255, cv::NORM_MINMAX);
  return image;
}

cv::Mat scaled_copy(const cv::Mat& image, double factor) {
  cv::Mat scaled;
  cv::resize(image, scaled, cv::Size(), factor, factor);
  return scaled;
}

void paste(cv::Mat& screen, const cv::Mat& picture, cv::Point at) {
  picture.copyTo(screen(cv::Rect(at, picture.size())));
}

}  // namespace

TEST(TemplateMatcher, EmptyInputsScoreNothing) {
  expect_nothing_scored(vantrel::is_image_match(noise({50, 40}, 1), {}));
  // An empty screen fits no target.
  expect_nothing_scored(vantrel::is_image_match(cv::Mat(), {{"ad.png", noise({5, 5}, 1)}}));
}

TEST(TemplateMatcher, TargetTooTallAtEveryFactorIsNeverCompared) {
  const cv::Mat screen = noise({300, 100}, 2);
  expect_nothing_scored(vantrel::is_image_match(screen, {{"tall.png", noise({40, 168}, 3)}}));

  // 167 rows become 100 at 0.6 (100.2) and 117 at 0.7: compared at 0.6 only.
  const cv::Mat target = smooth_noise({40, 167}, 4);
  cv::Mat page = screen.clone();
  paste(page, scaled_copy(target, 0.6), {70, 0});
  const MatchResult result = vantrel::is_image_match(page, {{"fits.png", target}});
  EXPECT_GT(result.similarity, 0.99);
  EXPECT_EQ(result.size, cv::Size(24, 100));
  EXPECT_EQ(result.location, cv::Point(70, 0));
}

TEST(TemplateMatcher, TargetOfTheScreensExactSizeScoresAtTheOrigin) {
  const cv::Mat screen = smooth_noise({64, 48}, 5);
  const MatchResult result = vantrel::is_image_match(screen, {{"whole.jpg", screen.clone()}});
  expect_same(result, reference_match(screen, {{"whole.jpg", screen.clone()}}));
  EXPECT_EQ(result.location, cv::Point(0, 0));
  EXPECT_EQ(result.size, cv::Size(64, 48));
  EXPECT_GT(result.similarity, 0.99);
}

TEST(TemplateMatcher, OneDimensionTooLargeSkipsTheFactor) {
  const cv::Mat screen = noise({100, 100}, 6);
  // Taller but narrower, and wider but shorter, at every factor.
  expect_nothing_scored(vantrel::is_image_match(screen, {{"tall.png", noise({20, 170}, 7)}}));
  expect_nothing_scored(vantrel::is_image_match(screen, {{"wide.png", noise({170, 20}, 8)}}));
}

TEST(TemplateMatcher, ReportsTheScaledSizeOfTheWinningFactor) {
  struct Case {
    cv::Size target;
    double factor;
    cv::Size expected;
  };
  // 7 px scale to 4 (4.2), 5 (4.9), 6 (5.6), 6 (6.3) and 7.
  const std::array<Case, 7> cases{{{{200, 100}, 0.8, {160, 80}},
                                   {{200, 100}, 0.6, {120, 60}},
                                   {{200, 100}, 1.0, {200, 100}},
                                   {{7, 7}, 0.6, {4, 4}},
                                   {{7, 7}, 0.7, {5, 5}},
                                   {{7, 7}, 0.9, {6, 6}},
                                   {{7, 7}, 1.0, {7, 7}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " at " << c.factor);
    const cv::Mat target = c.target.width > 10 ? smooth_noise(c.target, 9) : noise(c.target, 9);
    cv::Mat screen = noise({400, 300}, 10);
    const cv::Mat scaled = scaled_copy(target, c.factor);
    ASSERT_EQ(scaled.size(), c.expected);
    paste(screen, scaled, {37, 51});
    const MatchResult result = vantrel::is_image_match(screen, {{"ad.png", target}});
    expect_same(result, reference_match(screen, {{"ad.png", target}}));
    EXPECT_EQ(result.size, c.expected);
    EXPECT_EQ(result.location, cv::Point(37, 51));
  }
}

TEST(TemplateMatcher, EqualScoresGoToTheEarlierTargetAndTheSmallerFactor) {
  cv::Mat screen = noise({120, 90}, 11);
  const cv::Mat picture = smooth_noise({50, 30}, 12);
  paste(screen, picture, {20, 30});
  const MatchResult twins =
      vantrel::is_image_match(screen, {{"first.PNG", picture}, {"second.png", picture.clone()}});
  EXPECT_EQ(twins.target_name, "first.PNG");
  EXPECT_EQ(twins.location, cv::Point(20, 30));

  // One target shown at two factors, the larger copy first on the screen. Both copies score
  // exactly 1 (matchTemplate rounds a perfect match to 1), so the smaller factor must win
  // although its copy stands later.
  const cv::Mat shown = smooth_noise({50, 30}, 15);
  cv::Mat both = noise({200, 150}, 14);
  const cv::Mat larger = scaled_copy(shown, 0.9);
  const cv::Mat smaller = scaled_copy(shown, 0.6);
  paste(both, larger, {4, 6});
  paste(both, smaller, {130, 100});
  for (const cv::Mat& copy : {larger, smaller}) {
    cv::Mat scores;
    cv::matchTemplate(both, copy, scores, cv::TM_CCOEFF_NORMED);
    double best = 0.0;
    cv::minMaxLoc(scores, nullptr, &best);
    ASSERT_EQ(best, 1.0) << "the tie this case needs is gone: " << copy.size();
  }
  const MatchResult factors = vantrel::is_image_match(both, {{"ad.png", shown}});
  expect_same(factors, reference_match(both, {{"ad.png", shown}}));
  EXPECT_EQ(factors.size, smaller.size());
  EXPECT_EQ(factors.location, cv::Point(130, 100));
}

TEST(TemplateMatcher, NoPositiveScoreMeansNothingScored) {
  // A flat screen gives zero everywhere.
  const cv::Mat blank(80, 120, CV_8UC3, cv::Scalar(255, 255, 255));
  expect_nothing_scored(vantrel::is_image_match(blank, {{"ad.png", noise({30, 20}, 13)}}));

  // A ramp against the mirrored ramp correlates negatively everywhere.
  cv::Mat ramp(40, 40, CV_8UC3);
  for (int x = 0; x < ramp.cols; ++x) ramp.col(x).setTo(cv::Scalar::all(x * 6));
  cv::Mat mirrored;
  cv::flip(ramp, mirrored, 1);
  expect_nothing_scored(vantrel::is_image_match(mirrored, {{"ramp.png", ramp}}));
}

namespace {

// A grey notice of 728 x 90 whose grey levels spread over three values (236 to 238): the
// kind of creative whose scores rounding can fake.
cv::Mat grey_notice() {
  cv::Mat field(90, 728, CV_32F);
  cv::RNG rng(2);
  rng.fill(field, cv::RNG::NORMAL, 0, 1);
  cv::GaussianBlur(field, field, cv::Size(0, 0), 3.0);
  cv::normalize(field, field, 0, 1, cv::NORM_MINMAX);
  cv::Mat grey(field.size(), CV_8UC1);
  for (int y = 0; y < grey.rows; ++y) {
    for (int x = 0; x < grey.cols; ++x) {
      const float v = field.at<float>(y, x);
      grey.at<uchar>(y, x) = v < 0.45f ? 236 : v < 0.55f ? 237 : 238;
    }
  }
  cv::Mat notice;
  cv::cvtColor(grey, notice, cv::COLOR_GRAY2BGR);
  return notice;
}

// White, with one pixel of #FEFFFF.
cv::Mat white_page(cv::Size size, cv::Point off_by_one) {
  cv::Mat page(size, CV_8UC3, cv::Scalar::all(255));
  page.at<cv::Vec3b>(off_by_one)[2] = 254;
  return page;
}

// The largest score of matchTemplate alone, over the five factors.
double raw_best(const cv::Mat& screen, const cv::Mat& target) {
  double best = -1;
  for (const double factor : {0.6, 0.7, 0.8, 0.9, 1.0}) {
    cv::Mat scores;
    cv::matchTemplate(screen, scaled_copy(target, factor), scores, cv::TM_CCOEFF_NORMED);
    double value = 0;
    cv::minMaxLoc(scores, nullptr, &value);
    best = std::max(best, value);
  }
  return best;
}

}  // namespace

// A score is evidence only where rounding cannot have made it: a flat creative, or a
// near-flat one over an area of one colour but for one pixel, scores nothing; a near-flat
// creative that is on the page is still found with its score; and where such noise and a
// real advertisement compete, the advertisement wins.
TEST(TemplateMatcher, RoundingNoiseIsNoEvidence) {
  const cv::Mat notice = grey_notice();
  const cv::Mat creative = smooth_noise({300, 250}, 21);
  // The creative shown a little blurred and brightened, as re-encoding might, scoring far
  // below 1.
  cv::Mat shown_creative = scaled_copy(creative, 0.8);
  cv::GaussianBlur(shown_creative, shown_creative, cv::Size(0, 0), 2.5);
  shown_creative += cv::Scalar::all(20);

  cv::Mat notice_page = white_page({800, 160}, {780, 150});
  paste(notice_page, notice, {60, 40});
  cv::Mat ad_page = white_page({900, 420}, {400, 100});
  paste(ad_page, shown_creative, {600, 200});
  cv::Mat faded_notice_page = white_page({800, 300}, {400, 100});
  cv::Mat faded = scaled_copy(notice, 0.7);
  faded.setTo(cv::Scalar::all(237), scaled_copy(noise({510, 63}, 22), 1.0) > 200);
  paste(faded_notice_page, faded, {200, 200});

  struct Case {
    const char* what;
    cv::Mat screen;
    std::vector<TargetImage> targets;
    std::optional<cv::Point> location;  // absent: nothing scored
    const char* name;
  };
  const cv::Mat flat(60, 80, CV_8UC3, cv::Scalar(10, 200, 30));
  const std::vector<Case> cases{
      {"flat creative", noise({200, 150}, 23), {{"flat.png", flat}}, std::nullopt, ""},
      {"flat creative on a page of its colour with one pixel off",
       [&] {
         cv::Mat page(150, 200, CV_8UC3, cv::Scalar(10, 200, 30));
         page.at<cv::Vec3b>(70, 90)[0] = 11;
         return page;
       }(),
       {{"flat.png", flat}},
       std::nullopt,
       ""},
      {"near-flat creative on white with one pixel off",
       white_page({900, 200}, {400, 100}),
       {{"notice.png", notice}},
       std::nullopt,
       ""},
      {"near-flat creative on the page",
       notice_page,
       {{"notice.png", notice}},
       cv::Point(60, 40),
       "notice.png"},
      {"near-flat creative partly changed on the page",
       faded_notice_page,
       {{"notice.png", notice}},
       cv::Point(200, 200),
       "notice.png"},
      {"real ad against a blank area",
       ad_page,
       {{"notice.png", notice}, {"ad.png", creative}},
       cv::Point(600, 200),
       "ad.png"},
      {"real ad after a flat creative",
       ad_page,
       {{"flat.png", flat}, {"ad.png", creative}},
       cv::Point(600, 200),
       "ad.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MatchResult result = vantrel::is_image_match(c.screen, c.targets);
    expect_same(result, reference_match(c.screen, c.targets));
    expect_same(vantrel::plain_image_match(c.screen, c.targets), result);
    if (!c.location) {
      expect_nothing_scored(result);
      continue;
    }
    EXPECT_EQ(result.location, c.location);
    EXPECT_EQ(result.target_name, c.name);
    EXPECT_GT(result.similarity, 0.6);
  }
  // What the noise looks like without the rule: matchTemplate alone reports a match on
  // the blank page, and 1 for the flat creative.
  EXPECT_GT(raw_best(cases[2].screen, notice), 0.6);
  EXPECT_EQ(raw_best(cases[0].screen, flat), 1.0);
  // The real ad scores below what the noise reached on its page.
  EXPECT_LT(vantrel::is_image_match(ad_page, {{"ad.png", creative}}).similarity,
            raw_best(ad_page, notice));
}

TEST(TemplateMatcher, LeavesTheScreenUnchanged) {
  const cv::Mat screen = smooth_noise({200, 150}, 14);
  const cv::Mat before = screen.clone();
  const std::vector<TargetImage> targets{{"광고.png", screen(cv::Rect(10, 10, 60, 40)).clone()}};
  const MatchResult result = vantrel::is_image_match(screen, targets);
  EXPECT_EQ(cv::norm(screen, before, cv::NORM_INF), 0.0);
  EXPECT_EQ(result.target_name, "광고.png");
  EXPECT_EQ(result.location, cv::Point(10, 10));
}

namespace {

// A page as screenshots show them: flat bands, lines of small dark marks on light ground,
// photo-like blurred noise, gradients; sometimes passed through JPEG.
cv::Mat random_page(cv::Size size, cv::RNG& rng) {
  cv::Mat page(size, CV_8UC3, cv::Scalar::all(255));
  int y = 0;
  while (y < size.height) {
    const int band = std::min(size.height - y, rng.uniform(10, 120));
    cv::Mat part = page(cv::Rect(0, y, size.width, band));
    switch (rng.uniform(0, 5)) {
      case 0:  // flat
        part.setTo(cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)));
        break;
      case 1:  // text-like marks
        part.setTo(cv::Scalar::all(rng.uniform(230, 256)));
        for (int i = 0; i < part.rows * part.cols / 60; ++i) {
          const cv::Point at(rng.uniform(0, part.cols), rng.uniform(0, part.rows));
          cv::rectangle(part, cv::Rect(at, cv::Size(rng.uniform(1, 4), rng.uniform(2, 7))),
                        cv::Scalar::all(rng.uniform(0, 120)), cv::FILLED);
        }
        break;
      case 2: {  // photo
        rng.fill(part, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(part, part, cv::Size(0, 0), rng.uniform(1.0, 5.0));
        break;
      }
      case 3:  // gradient
        for (int r = 0; r < part.rows; ++r) {
          for (int c = 0; c < part.cols; ++c) {
            part.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uchar>((c * 255) / part.cols),
                                                 static_cast<uchar>((r * 255) / part.rows), 128);
          }
        }
        break;
      default:  // almost flat: a few pixels off by one
        part.setTo(cv::Scalar::all(rng.uniform(200, 256)));
        for (int i = 0; i < rng.uniform(1, 4); ++i) {
          part.at<cv::Vec3b>(rng.uniform(0, part.rows), rng.uniform(0, part.cols))[0] ^= 1;
        }
        break;
    }
    y += band;
  }
  if (rng.uniform(0, 4) == 0) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", page, bytes, {cv::IMWRITE_JPEG_QUALITY, rng.uniform(40, 95)});
    page = cv::imdecode(bytes, cv::IMREAD_COLOR);
  }
  return page;
}

cv::Mat random_picture(cv::Size size, cv::RNG& rng) {
  switch (rng.uniform(0, 6)) {
    case 0:  // flat
      return cv::Mat(size, CV_8UC3,
                     cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)));
    case 1: {  // grey with texture
      cv::Mat grey(size, CV_8UC1);
      rng.fill(grey, cv::RNG::UNIFORM, 0, 256);
      cv::GaussianBlur(grey, grey, cv::Size(0, 0), 1.5);
      cv::Mat colour;
      cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
      return colour;
    }
    default:
      return random_page(size, rng);
  }
}

// One random case: a page, and targets that are pasted into it at some scale, or not.
struct Case {
  cv::Mat screen;
  std::vector<TargetImage> targets;
};

Case random_case(std::uint64_t seed) {
  cv::RNG rng(seed);
  // A few mid-size pages, and a few tall narrow ones that the matcher cuts into strips.
  const bool mid_size = seed % 50 == 0;
  const bool tall = seed % 50 == 25;
  const cv::Size size = mid_size ? cv::Size(rng.uniform(500, 800), rng.uniform(500, 900))
                        : tall   ? cv::Size(rng.uniform(60, 160), rng.uniform(2700, 3400))
                                 : cv::Size(rng.uniform(60, 400), rng.uniform(60, 400));
  Case c{random_page(size, rng), {}};
  const int count = rng.uniform(1, 4);
  for (int i = 0; i < count; ++i) {
    const std::string name = "t" + std::to_string(i) + (i % 2 ? ".png" : ".JPG");
    const int kind = rng.uniform(0, 6);
    if (kind == 0 && !c.targets.empty()) {  // the same picture twice
      c.targets.push_back({name, c.targets.back().image.clone()});
      continue;
    }
    if (kind == 1 && !tall) {  // just fits at 0.6, or just does not
      const int rows = static_cast<int>(std::floor((c.screen.rows + 0.49) / 0.6));
      const cv::Size just(rng.uniform(4, std::max(5, c.screen.cols / 2)), rows + rng.uniform(0, 2));
      c.targets.push_back({name, random_picture(just, rng)});
      continue;
    }
    const int highest = tall ? 300 : size.height * 2 / 3;
    const cv::Size picture_size(rng.uniform(4, std::max(5, size.width * 2 / 3)),
                                rng.uniform(4, std::max(5, highest)));
    cv::Mat picture = random_picture(picture_size, rng);
    if (kind == 2 && !c.targets.empty() && c.targets.back().image.total() > 1) {
      // Near tie: the previous picture with one pixel changed.
      picture = c.targets.back().image.clone();
      picture.at<cv::Vec3b>(0, 0)[1] ^= 0x10;
    }
    if (kind != 3) {  // kind 3 stays out of the page
      const double factor =
          rng.uniform(0, 2) == 0 ? 0.6 + rng.uniform(0, 5) * 0.1 : rng.uniform(0.6, 1.0);
      const cv::Mat shown = scaled_copy(picture, std::min(factor, 1.0));
      if (shown.cols <= c.screen.cols && shown.rows <= c.screen.rows && !shown.empty()) {
        paste(c.screen, shown,
              {rng.uniform(0, c.screen.cols - shown.cols + 1),
               rng.uniform(0, c.screen.rows - shown.rows + 1)});
      }
    }
    c.targets.push_back({name, picture});
  }
  return c;
}

// Every bound of match_score_bounds at or above the largest score of its comparison (`maps`:
// the plain search's score maps), over the whole map and block by block.
void expect_bounds_hold(const cv::Mat& screen, const std::vector<TargetImage>& targets,
                        const std::vector<cv::Mat>& maps) {
  const std::vector<vantrel::ScoreBounds> bounds = vantrel::match_score_bounds(screen, targets);
  ASSERT_EQ(bounds.size(), maps.size());
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const cv::Mat& map = maps[i];
    double largest = 0;
    cv::minMaxLoc(map, nullptr, &largest);
    EXPECT_LE(largest, bounds[i].upper) << "pair " << i;
    if (bounds[i].blocks.empty()) continue;
    const cv::Size templ(screen.cols - map.cols + 1, screen.rows - map.rows + 1);
    const cv::Size block = vantrel::score_block_size(screen.size(), templ);
    const int across = (map.cols + block.width - 1) / block.width;
    const int down = (map.rows + block.height - 1) / block.height;
    ASSERT_EQ(bounds[i].blocks.size(), static_cast<std::size_t>(across * down));
    for (int b = 0; b < across * down; ++b) {
      const cv::Rect part =
          cv::Rect(cv::Point(b % across * block.width, b / across * block.height), block) &
          cv::Rect(cv::Point(), map.size());
      cv::minMaxLoc(map(part), nullptr, &largest);
      EXPECT_LE(largest, bounds[i].blocks[static_cast<std::size_t>(b)])
          << "pair " << i << " block " << b;
    }
  }
}

}  // namespace

// Both with the loops built for AVX2 and FMA (where this processor has them) and with the
// plain ones.
TEST(TemplateMatcher, AgreesWithThePlainSearchOnRandomPages) {
  struct PlainKernels {
    ~PlainKernels() { vantrel::use_plain_matcher_kernels(false); }
  } restore;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const Case c = random_case(seed);
    std::vector<cv::Mat> maps;
    const MatchResult expected = reference_match(c.screen, c.targets, &maps);
    for (const bool plain : {false, true}) {
      SCOPED_TRACE(vantrel::use_plain_matcher_kernels(plain));
      expect_same(vantrel::is_image_match(c.screen, c.targets), expected);
      // The bounds that decide which comparisons and blocks are redone must hold for every
      // one of them, not only where the answer happened to come out right.
      if (seed % 2 == 0) expect_bounds_hold(c.screen, c.targets, maps);
    }
    if (seed % 10 == 0) expect_same(vantrel::plain_image_match(c.screen, c.targets), expected);
  }
}

// Scoring part of the screen must give matchTemplate's whole-screen scores to the last bit:
// blocks inside the map, short last blocks, several blocks, the whole map. The matcher's
// own check must find the same, or it quietly takes the slow road.
TEST(TemplateMatcher, ScoresOfPartOfTheScreenEqualThoseOfTheWholeScreen) {
  EXPECT_TRUE(vantrel::exact_scores_agree_with_opencv());
  cv::RNG rng(77);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    const cv::Size size(rng.uniform(80, 1000), rng.uniform(80, 1200));
    const cv::Mat screen = random_page(size, rng);
    const cv::Size templ_size(rng.uniform(4, std::min(size.width, 320)),
                              rng.uniform(4, std::min(size.height, 320)));
    const cv::Mat templ = random_picture(templ_size, rng);
    cv::Mat whole;
    cv::matchTemplate(screen, templ, whole, cv::TM_CCOEFF_NORMED);
    const cv::Point last(whole.cols - 1, whole.rows - 1);
    const cv::Point at(rng.uniform(0, whole.cols), rng.uniform(0, whole.rows));
    const cv::Rect wanted = i % 4 == 0 ? cv::Rect(last, cv::Size(1, 1))
                            : i % 4 == 1
                                ? cv::Rect(cv::Point(), whole.size())
                                : cv::Rect(at, cv::Size(rng.uniform(1, 400), rng.uniform(1, 400))) &
                                      cv::Rect(cv::Point(), whole.size());
    const vantrel::ScoreRegion region = vantrel::exact_scores_around(screen, templ, wanted);
    EXPECT_EQ(region.windows & wanted, wanted);
    ASSERT_EQ(region.scores.size(), region.windows.size());
    const cv::Mat expected = whole(region.windows);
    for (int y = 0; y < expected.rows; ++y) {
      ASSERT_EQ(std::memcmp(region.scores.ptr(y), expected.ptr(y), expected.cols * sizeof(float)),
                0)
          << "row " << y << " of " << region.windows;
    }
  }
}

// A stop ends a search in progress, in every part of it: the stop function is asked all
// through the search (here more often than there are pairs and strips), the search throws
// MatchStopped once it answers yes and each of its workers asks at most once more, and the
// next search is whole.
TEST(TemplateMatcher, StopEndsTheSearchInProgress) {
  cv::RNG rng(2024);
  const cv::Mat page = random_page({300, 3000}, rng);
  std::vector<TargetImage> targets{{"a.png", random_page({120, 140}, rng)},
                                   {"b.png", page(cv::Rect(40, 2000, 150, 90)).clone()}};
  std::atomic<int> asked{0};
  const MatchResult whole = vantrel::is_image_match_stoppable(page, targets, [&] {
    ++asked;
    return false;
  });
  expect_same(whole, vantrel::plain_image_match(page, targets));
  const int in_a_search = asked.load();
  EXPECT_GT(in_a_search, 20);
  // A search has at most one worker per logical core; a floor of two keeps some slack.
  const int workers = static_cast<int>(std::max(2U, std::thread::hardware_concurrency()));
  for (const int yes_at : {1, in_a_search / 3, in_a_search - 1}) {
    SCOPED_TRACE(testing::Message() << "yes at question " << yes_at);
    asked = 0;
    EXPECT_THROW(
        vantrel::is_image_match_stoppable(page, targets, [&] { return ++asked >= yes_at; }),
        vantrel::MatchStopped);
    EXPECT_LE(asked.load(), yes_at + workers);
  }
  expect_same(vantrel::is_image_match(page, targets), whole);
}
