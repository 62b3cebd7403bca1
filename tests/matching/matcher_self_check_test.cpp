#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "engine/matching/matcher/parts.h"
#include "engine/matching/matcher/self_check.h"
#include "engine/matching/template_matcher.h"

namespace vantrel::matcher_parts {
namespace {

bool same(const MatchResult& a, const MatchResult& b) {
  return std::memcmp(&a.similarity, &b.similarity, sizeof a.similarity) == 0 &&
         a.location == b.location && a.size == b.size && a.target_name == b.target_name;
}

// Rounds of another build of the search, each off in one way that the plain search would
// show. A bound round whose bounds come out low for high scores: the shown creative's
// comparisons are then ranked with its lookalike's and lose to it.
void bounds_low_near_one(const cv::Mat& screen, std::vector<Pair>& pairs, const StopCheck& stop) {
  bound_pairs(screen, pairs, stop);
  for (Pair& pair : pairs) {
    pair.upper = std::min(pair.upper, 0.9);
    for (double& b : pair.blocks) b = std::min(b, 0.9);
  }
}

// Exact scores one unit in the last place above matchTemplate's, as another rounding gives.
ScoreRegion scores_one_unit_high(const cv::Mat& screen, const cv::Mat& templ, cv::Rect wanted) {
  ScoreRegion region = exact_scores_around(screen, templ, wanted);
  region.scores.forEach<float>(
      [](float& score, const int*) { score = std::nextafter(score, 2.0f); });
  return region;
}

// Exact scores a little low, but only for templates larger than the small screen check's:
// only the answer shows it.
ScoreRegion large_templates_low(const cv::Mat& screen, const cv::Mat& templ, cv::Rect wanted) {
  ScoreRegion region = exact_scores_around(screen, templ, wanted);
  if (templ.rows > 16) region.scores *= 0.999;
  return region;
}

// A page of blurred noise showing a creative at its own size, and before it in the list a
// lookalike of the creative (a corner bluer) that scores a few hundredths lower.
struct Page {
  cv::Mat screen;
  std::vector<TargetImage> targets;
};

Page page_with_lookalike() {
  cv::RNG rng(31);
  Page page;
  page.screen.create(420, 380, CV_8UC3);
  rng.fill(page.screen, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(page.screen, page.screen, cv::Size(0, 0), 2.0);
  cv::Mat creative(70, 90, CV_8UC3);
  rng.fill(creative, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(creative, creative, cv::Size(0, 0), 1.5);
  creative.copyTo(page.screen(cv::Rect(cv::Point(150, 260), creative.size())));
  cv::Mat lookalike = creative.clone();
  lookalike(cv::Rect(0, 0, 20, 15)) += cv::Scalar(30, 0, 0);
  page.targets = {{"lookalike.png", lookalike}, {"creative.png", creative}};
  return page;
}

TEST(MatcherSelfCheck, TheProgramsSearchAgreesWithThePlainSearch) {
  EXPECT_EQ(check_whole_search(program_parts()), SelfCheck::agrees);
  EXPECT_EQ(program_search().outcome(), SelfCheck::agrees);
  EXPECT_FALSE(program_search().take_notice().has_value());
  EXPECT_FALSE(take_matcher_notice().has_value());
}

// Each kind of disagreement is found before the first search; that search and every later
// one answer as the plain search does although the fast search with those rounds would not,
// and the operator is told once.
TEST(MatcherSelfCheck, ADisagreementTurnsEverySearchPlainAndIsToldOnce) {
  const SearchParts program = program_parts();
  struct Case {
    const char* what;
    SearchParts parts;
    SelfCheck found;
    const char* named;
  };
  const Case cases[] = {
      {"bounds low near 1",
       {bounds_low_near_one, program.exact_scores},
       SelfCheck::bounds,
       "상한 계산"},
      {"scores one unit high",
       {program.bound_round, scores_one_unit_high},
       SelfCheck::exact_scores,
       "부분 점수"},
      {"large templates low",
       {program.bound_round, large_templates_low},
       SelfCheck::answer,
       "검색 결과"},
  };
  const Page page = page_with_lookalike();
  const std::function<bool()> never;
  const StopCheck no_stop{never};
  const MatchResult plain = plain_image_match(page.screen, page.targets);
  ASSERT_EQ(plain.target_name, "creative.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(same(two_round_search(c.parts, page.screen, page.targets, no_stop), plain))
        << "the fault would change this page's answer";
    CheckedSearch search(c.parts);
    EXPECT_FALSE(search.take_notice().has_value()) << "nothing to tell before the check";
    EXPECT_TRUE(same(search.search(page.screen, page.targets, no_stop), plain));
    EXPECT_EQ(search.outcome(), c.found);
    const std::optional<std::string> notice = search.take_notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_NE(notice->find(c.named), std::string::npos) << *notice;
    EXPECT_NE(notice->find("느린 기본 검색"), std::string::npos) << *notice;
    EXPECT_FALSE(search.take_notice().has_value()) << "told once";
    EXPECT_TRUE(same(search.search(page.screen, page.targets, no_stop), plain));
    EXPECT_FALSE(search.take_notice().has_value());
  }
}

}  // namespace
}  // namespace vantrel::matcher_parts
