// The confirmation after a detection on pages made of Debian's pictures: shown creatives
// confirm as certain at their place and scale, whatever won the specified search, and
// creatives that a page does not show never do.

#include "engine/matching/match_confirmation.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/matching/template_matcher.h"
#include "engine/settings.h"
#include "support/ad_pages.h"

namespace vantrel::test {
namespace {

const AdSet& ad_set() {
  static const AdSet set = make_ad_set();
  return set;
}

// Whether `confirmed` is the shown ad: its target, its box to two pixels, its scale to 0.01.
::testing::AssertionResult is_shown(const ConfirmedMatch& confirmed, const ShownAd& shown) {
  const std::string& name = ad_set().creatives[shown.creative].name;
  const cv::Rect& a = confirmed.box;
  const cv::Rect& b = shown.box;
  const bool box = std::abs(a.x - b.x) <= 2 && std::abs(a.y - b.y) <= 2 &&
                   std::abs(a.br().x - b.br().x) <= 2 && std::abs(a.br().y - b.br().y) <= 2;
  if (confirmed.target_name == name && box && std::abs(confirmed.scale - shown.scale) <= 0.0101) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << confirmation_text(confirmed) << " is not " << name
                                       << " at " << b << " x" << shown.scale;
}

#define REQUIRE_PICTURES()             \
  ASSERT_TRUE(ad_pictures_available()) \
      << "Debian's pictures are missing: run scripts/install-deps.sh"

// Every shown creative that its own search detects (0.6 to 1.0 of its file, off-grid
// scales, rounded corners, opacity, JPEG) confirms as certain, where and as large as shown.
TEST(MatchConfirmation, EveryDetectedShownAdIsCertainWithItsBoxAndScale) {
  REQUIRE_PICTURES();
  int detected = 0;
  for (const AdPage& page : ad_set().pages) {
    for (const ShownAd& shown : page.shown) {
      const std::vector<TargetImage> one{ad_set().creatives[shown.creative]};
      SCOPED_TRACE(page.name + " " + one[0].name);
      const MatchResult match = is_image_match(page.screen, one);
      if (!(match.similarity > SIMILARITY_THRESHOLD)) continue;
      ++detected;
      const auto confirmed = confirm_match(page.screen, one, match);
      ASSERT_TRUE(confirmed.has_value());
      EXPECT_TRUE(is_shown(*confirmed, shown));
      EXPECT_TRUE(confirmed->certain) << confirmation_text(*confirmed);
    }
  }
  // The set shows 19 ads; the specified search misses a few shown between its factors.
  EXPECT_GE(detected, 14);
}

// A run searches every creative at once; where a creative the page does not show wins the
// specified search (page 2: a photo creative over a page of photos), the confirmation still
// names a shown one. A page without ads confirms nothing as certain.
TEST(MatchConfirmation, ALookalikeWinningTheSearchIsConfirmedAsTheShownAd) {
  REQUIRE_PICTURES();
  bool lookalike_won = false;
  for (const std::size_t p : {1u, 3u, 7u}) {
    const AdPage& page = ad_set().pages[p];
    SCOPED_TRACE(page.name);
    const MatchResult match = is_image_match(page.screen, ad_set().creatives);
    ASSERT_GT(match.similarity, SIMILARITY_THRESHOLD);
    const auto confirmed = confirm_match(page.screen, ad_set().creatives, match);
    ASSERT_TRUE(confirmed.has_value());
    if (page.shown.empty()) {
      EXPECT_FALSE(confirmed->certain) << confirmation_text(*confirmed);
      continue;
    }
    bool winner_shown = false;
    bool confirmed_shown = false;
    for (const ShownAd& shown : page.shown) {
      winner_shown |= ad_set().creatives[shown.creative].name == match.target_name;
      confirmed_shown |= bool(is_shown(*confirmed, shown));
    }
    lookalike_won |= !winner_shown;
    EXPECT_TRUE(confirmed_shown) << confirmation_text(*confirmed);
    EXPECT_TRUE(confirmed->certain) << confirmation_text(*confirmed);
    EXPECT_EQ(confirmation_differs(*confirmed, match), !winner_shown);
  }
  EXPECT_TRUE(lookalike_won);
}

// The creatives a page does not show, each searched alone: most score above the threshold
// (photos, navigation bars and siblings built on one template), none is certain. Pages 2
// and 4 hold the highest confirmed scores of absent creatives in the benchmark, and the
// siblings of their shown banners; page 8 shows no ad at all.
TEST(MatchConfirmation, NoAbsentCreativeIsCertain) {
  REQUIRE_PICTURES();
  int false_detections = 0;
  for (const std::size_t p : {1u, 3u, 7u}) {
    const AdPage& page = ad_set().pages[p];
    for (std::size_t c = 0; c < ad_set().creatives.size(); ++c) {
      const bool shown = std::any_of(page.shown.begin(), page.shown.end(),
                                     [&](const ShownAd& ad) { return ad.creative == c; });
      if (shown) continue;
      const std::vector<TargetImage> one{ad_set().creatives[c]};
      SCOPED_TRACE(page.name + " " + one[0].name);
      const MatchResult match = is_image_match(page.screen, one);
      if (!(match.similarity > SIMILARITY_THRESHOLD)) continue;
      ++false_detections;
      const auto confirmed = confirm_match(page.screen, one, match);
      ASSERT_TRUE(confirmed.has_value());
      EXPECT_FALSE(confirmed->certain) << confirmation_text(*confirmed);
      EXPECT_LT(confirmed->score, CERTAIN_SCORE) << confirmation_text(*confirmed);
    }
  }
  EXPECT_GE(false_detections, 15);
}

// Nothing to confirm without a detection; the judgement's words; what counts as another
// place.
TEST(MatchConfirmation, NothingWithoutADetectionAndDiffersOnTargetOrPlace) {
  const cv::Mat screen(100, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  EXPECT_FALSE(confirm_match(screen, {}, MatchResult{}).has_value());
  EXPECT_STREQ(judgement_text(true), "확실");
  EXPECT_STREQ(judgement_text(false), "검토 필요");

  MatchResult specified;
  specified.similarity = 0.7;
  specified.location = cv::Point(100, 100);
  specified.size = cv::Size(200, 100);
  specified.target_name = "a.png";
  ConfirmedMatch confirmed{"a.png", 0.99, 0.75, cv::Rect(110, 105, 190, 95), 1.0, true};
  EXPECT_FALSE(confirmation_differs(confirmed, specified));  // the same place, refined
  confirmed.target_name = "b.png";
  EXPECT_TRUE(confirmation_differs(confirmed, specified));
  confirmed.target_name = "a.png";
  confirmed.box = cv::Rect(200, 100, 200, 100);  // half of it overlaps: still the same
  EXPECT_FALSE(confirmation_differs(confirmed, specified));
  confirmed.box = cv::Rect(201, 100, 200, 100);
  EXPECT_TRUE(confirmation_differs(confirmed, specified));
  EXPECT_EQ(confirmation_text(confirmed),
            "타겟: a.png, 점수: 0.9900, 배율: 0.75, 영역: x=201 y=100 w=200 h=100, 대비: 1.00, "
            "판정: 확실");
}

}  // namespace
}  // namespace vantrel::test
