// The search's self-check: the fast search tried once per process on a small fixed case
// against the plain search, on this program's OpenCV, before the first search relies on it.

#include "engine/matching/matcher/self_check.h"

#include <cstring>
#include <limits>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace vantrel::matcher_parts {

namespace {

// A screen of two blocks each way with noise, a flat band and a nearly flat one; the
// exact scores of a block inside and of a short last block must be those of the whole.
bool exact_scores_agree(const SearchParts& parts) {
  cv::RNG rng(0x5eed);
  cv::Mat screen(290, 300, CV_8UC3);
  rng.fill(screen, cv::RNG::UNIFORM, 0, 256);
  screen.rowRange(100, 140).setTo(cv::Scalar(30, 200, 90));
  screen.rowRange(180, 230).setTo(cv::Scalar::all(250));
  for (int i = 0; i < 6; ++i) screen.at<cv::Vec3b>(185 + 7 * i, 40 * i + 3)[i % 3] = 251;
  cv::Mat templ(10, 12, CV_8UC3);
  rng.fill(templ, cv::RNG::UNIFORM, 0, 256);
  templ.rowRange(0, 5).setTo(cv::Scalar::all(250));
  cv::Mat whole;
  cv::matchTemplate(screen, templ, whole, cv::TM_CCOEFF_NORMED);
  for (const cv::Rect wanted :
       {cv::Rect(100, 170, 5, 5), cv::Rect(whole.cols - 1, whole.rows - 1, 1, 1)}) {
    const ScoreRegion region = parts.exact_scores(screen, templ, wanted);
    if ((region.windows & cv::Rect(cv::Point(), whole.size())) != region.windows ||
        region.scores.size() != region.windows.size() || region.scores.type() != CV_32F) {
      return false;
    }
    const cv::Mat expected = whole(region.windows);
    for (int y = 0; y < expected.rows; ++y) {
      if (std::memcmp(region.scores.ptr(y), expected.ptr(y),
                      static_cast<std::size_t>(expected.cols) * sizeof(float)) != 0) {
        return false;
      }
    }
  }
  return true;
}

// A small page of the kinds the search meets: photo-like texture, a band of text-like
// marks, a flat band and a nearly flat one. Its targets: a picture shown at 0.8, a
// lookalike of it (a corner changed) that comes within a few hundredths of it, a picture
// not shown, and a nearly flat one; several blocks of score map each way.
struct FixedCase {
  cv::Mat screen;
  std::vector<TargetImage> targets;
};

FixedCase fixed_case() {
  cv::RNG rng(0xc4ec);
  FixedCase c;
  c.screen.create(400, 280, CV_8UC3);
  rng.fill(c.screen, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(c.screen, c.screen, cv::Size(0, 0), 2.5);
  c.screen.rowRange(60, 130).setTo(cv::Scalar::all(255));
  for (int i = 0; i < 300; ++i) {
    c.screen.at<cv::Vec3b>(rng.uniform(64, 126), rng.uniform(0, 280)) = cv::Vec3b(30, 30, 30);
  }
  c.screen.rowRange(150, 200).setTo(cv::Scalar(40, 180, 220));
  c.screen.rowRange(220, 250).setTo(cv::Scalar::all(248));
  c.screen.at<cv::Vec3b>(231, 77) = cv::Vec3b(248, 249, 248);

  cv::Mat shown(48, 60, CV_8UC3);
  rng.fill(shown, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(shown, shown, cv::Size(0, 0), 1.5);
  cv::putText(shown, "AD", {8, 34}, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar::all(255), 2);
  cv::Mat lookalike = shown.clone();
  lookalike(cv::Rect(0, 0, 12, 10)).setTo(cv::Scalar(0, 0, 255));
  cv::Mat absent(36, 44, CV_8UC3);
  rng.fill(absent, cv::RNG::UNIFORM, 0, 256);
  cv::Mat nearly_flat(20, 30, CV_8UC3, cv::Scalar::all(248));
  nearly_flat.at<cv::Vec3b>(4, 4) = cv::Vec3b(249, 248, 248);

  cv::Mat scaled;
  cv::resize(shown, scaled, cv::Size(), 0.8, 0.8, cv::INTER_LINEAR);
  scaled.copyTo(c.screen(cv::Rect(cv::Point(190, 300), scaled.size())));
  c.targets = {{"lookalike.png", lookalike},
               {"shown.png", shown},
               {"absent.png", absent},
               {"flat.png", nearly_flat}};
  return c;
}

// The plain search's score maps of every pair of the case, in search order, computed on the
// workers, and its answer from them, as plain_image_match takes it.
struct PlainMaps {
  std::vector<Pair> pairs;  // the resized targets that fit, unbounded
  std::vector<cv::Mat> maps;
  MatchResult answer;
};

PlainMaps plain_maps(const FixedCase& c) {
  PlainMaps plain;
  for (std::size_t t = 0; t < c.targets.size(); ++t) {
    for (const double factor : {0.6, 0.7, 0.8, 0.9, 1.0}) {
      Pair pair;
      pair.target = t;
      pair.factor = factor;
      cv::resize(c.targets[t].image, pair.scaled, cv::Size(), factor, factor, cv::INTER_LINEAR);
      pair.size = pair.scaled.size();
      if (pair.size.width <= c.screen.cols && pair.size.height <= c.screen.rows) {
        plain.pairs.push_back(std::move(pair));
      }
    }
  }
  plain.maps.resize(plain.pairs.size());
  run_spread(plain.pairs.size(), logical_cores(), [&](std::size_t i, int) {
    plain.maps[i] = scores_on_whole_screen(c.screen, plain.pairs[i].scaled);
  });
  for (std::size_t i = 0; i < plain.pairs.size(); ++i) {
    double value = 0.0;
    cv::Point where;
    cv::minMaxLoc(plain.maps[i], nullptr, &value, nullptr, &where);
    if (value > plain.answer.similarity) {
      plain.answer = {value, where, plain.pairs[i].size, c.targets[plain.pairs[i].target].name};
    }
  }
  return plain;
}

// Every bound at or above the plain search's scores of its pair, over the whole map and
// block by block; a pair that the bound round scored has the plain search's best score.
bool bounds_hold(const SearchParts& parts, const FixedCase& c, const PlainMaps& plain) {
  std::vector<Pair> pairs;
  for (const Pair& p : plain.pairs) {
    Pair pair = p;
    pair.scaled = p.scaled.clone();
    pairs.push_back(std::move(pair));
  }
  const std::function<bool()> never;
  parts.bound_round(c.screen, pairs, StopCheck{never});
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Pair& pair = pairs[i];
    if (pair.exact_only) continue;
    const cv::Mat& map = plain.maps[i];
    double largest = 0.0;
    cv::minMaxLoc(map, nullptr, &largest);
    if (pair.scored) {
      if (pair.value != largest) return false;
      continue;
    }
    if (!(largest <= pair.upper)) return false;
    const cv::Size block = score_block_size(c.screen.size(), pair.size);
    const int across = (map.cols + block.width - 1) / block.width;
    const int down = (map.rows + block.height - 1) / block.height;
    if (pair.blocks.size() != static_cast<std::size_t>(across) * static_cast<std::size_t>(down)) {
      return false;
    }
    for (int b = 0; b < across * down; ++b) {
      const cv::Rect part =
          cv::Rect(cv::Point(b % across * block.width, b / across * block.height), block) &
          cv::Rect(cv::Point(), map.size());
      cv::minMaxLoc(map(part), nullptr, &largest);
      if (!(largest <= pair.blocks[static_cast<std::size_t>(b)])) return false;
    }
  }
  return true;
}

bool same_answer(const MatchResult& a, const MatchResult& b) {
  return std::memcmp(&a.similarity, &b.similarity, sizeof a.similarity) == 0 &&
         a.location == b.location && a.size == b.size && a.target_name == b.target_name;
}

}  // namespace

SelfCheck check_whole_search(const SearchParts& parts) {
  if (!exact_scores_agree(parts)) return SelfCheck::exact_scores;
  const FixedCase c = fixed_case();
  const PlainMaps plain = plain_maps(c);
  if (!bounds_hold(parts, c, plain)) return SelfCheck::bounds;
  const std::function<bool()> never;
  if (!same_answer(two_round_search(parts, c.screen, c.targets, StopCheck{never}), plain.answer)) {
    return SelfCheck::answer;
  }
  return SelfCheck::agrees;
}

std::string self_check_notice(SelfCheck outcome) {
  const char* part = outcome == SelfCheck::exact_scores ? "부분 점수"
                     : outcome == SelfCheck::bounds     ? "상한 계산"
                                                        : "검색 결과";
  return std::string(
             "⚠️ 이미지 검색 자체 점검에서 빠른 검색이 기본 검색과 "
             "일치하지 "
             "않았습니다(") +
         part + "). 프로그램을 끝낼 때까지 느린 기본 검색으로 찾습니다.";
}

SelfCheck CheckedSearch::outcome() {
  std::call_once(checked_, [this] {
    outcome_ = check_whole_search(parts_);
    settled_ = true;
  });
  return outcome_;
}

MatchResult CheckedSearch::search(const cv::Mat& screen, const std::vector<TargetImage>& targets,
                                  const StopCheck& stop) {
  if (outcome() != SelfCheck::agrees) return plain_search(screen, targets, stop);
  return two_round_search(parts_, screen, targets, stop);
}

std::optional<std::string> CheckedSearch::take_notice() {
  if (!settled_) return std::nullopt;
  const SelfCheck result = outcome();
  if (result == SelfCheck::agrees || notice_given_.exchange(true)) return std::nullopt;
  return self_check_notice(result);
}

}  // namespace vantrel::matcher_parts

namespace vantrel {

bool exact_scores_agree_with_opencv() {
  static const bool agree = matcher_parts::exact_scores_agree(matcher_parts::program_parts());
  return agree;
}

std::optional<std::string> take_matcher_notice() {
  return matcher_parts::program_search().take_notice();
}

}  // namespace vantrel

namespace vantrel::matcher_parts {

CheckedSearch& program_search() {
  static CheckedSearch search(program_parts());
  return search;
}

}  // namespace vantrel::matcher_parts
