#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/matching/matcher/parts.h"
#include "engine/matching/target_images.h"
#include "engine/matching/template_matcher.h"

// The search as the program uses it: before its first search it tries the fast search on a
// small fixed case against the plain one, and where they disagree it searches plainly from
// then on. Not for other users; is_image_match goes through program_search().
namespace vantrel::matcher_parts {

// Which part of the fast search disagreed with the plain search on the fixed case, if any.
enum class SelfCheck {
  agrees,
  exact_scores,  // scores of part of the screen differ from matchTemplate's on the whole
  bounds,        // a block's bound lies below a score of the plain search there
  answer,        // the fast search's answer differs from the plain search's
};

// Searches the fixed case both ways with `parts` and compares: the exact scores of a few
// blocks with matchTemplate's on the whole screen, every pair's bounds with the plain
// search's score maps block by block, and the answers bit for bit.
SelfCheck check_whole_search(const SearchParts& parts);

// The operator's line for a check that failed: which part, and that the plain search is used
// from then on.
std::string self_check_notice(SelfCheck outcome);

class CheckedSearch {
 public:
  explicit CheckedSearch(SearchParts parts) : parts_(parts) {}

  // The fast search where the check (run at the first call, once) agreed, else the plain
  // search; both ask `stop`.
  MatchResult search(const cv::Mat& screen, const std::vector<TargetImage>& targets,
                     const StopCheck& stop);

  // The check's outcome, running it if no search has yet.
  SelfCheck outcome();

  // The notice of a failed check, the first time it is asked for once the check has run;
  // nothing otherwise (before the check, too: asking never runs it).
  std::optional<std::string> take_notice();

 private:
  SearchParts parts_;
  std::once_flag checked_;
  SelfCheck outcome_ = SelfCheck::agrees;
  std::atomic<bool> settled_{false};
  std::atomic<bool> notice_given_{false};
};

// The one search of the process, with program_parts().
CheckedSearch& program_search();

}  // namespace vantrel::matcher_parts
