#include "support/korean_text.h"

#include <algorithm>
#include <regex>
#include <utility>

#include "os/error_text.h"
#include "os/fs_util.h"

namespace vantrel::test {

namespace {

std::string without_paths(std::string text, const std::vector<std::filesystem::path>& paths) {
  for (const std::filesystem::path& path : paths) {
    const std::string shown = path_to_utf8(path);
    if (shown.empty()) continue;
    // A path inside the given one runs on to the next " (", ": ", ", " or the end.
    for (auto at = text.find(shown); at != std::string::npos; at = text.find(shown)) {
      std::size_t end = at + shown.size();
      if (end < text.size() && (text[end] == '/' || text[end] == '\\')) {
        std::size_t stop_at = text.size();
        for (const char* stop : {" (", ": ", ", "}) {
          stop_at = std::min(stop_at, text.find(stop, end));
        }
        end = stop_at;
      }
      text.erase(at, end - at);
    }
  }
  return text;
}

}  // namespace

std::string outside_suffixes(std::string text, const std::vector<std::filesystem::path>& paths) {
  text = without_paths(std::move(text), paths);
  std::string kept;
  int depth = 0;
  for (const char c : text) {
    if (c == '(') ++depth;
    if (depth == 0) kept += c;
    if (c == ')' && depth > 0) --depth;
  }
  return kept;
}

bool has_english_run(const std::string& text) {
  // Words of one letter ("Not a directory") may stand between the two.
  static const std::regex run(
      "[A-Za-z]{2,}(?:[ \\t:;,._'/-]+[A-Za-z]+)*[ \\t:;,._'/-]+[A-Za-z]{2,}");
  return std::regex_search(text, run);
}

std::string korean_failure_problem(const std::string& text,
                                   const std::vector<std::filesystem::path>& paths, Suffix suffix) {
  const std::string read = outside_suffixes(text, paths);
  if (!has_hangul(read)) return "no Korean outside the suffix: " + text;
  if (has_english_run(read)) return "English words outside the suffix: " + text;
  if (suffix == Suffix::codes) {
    // Only the paths go: what stays in the parentheses must be Korean or a code.
    if (has_english_run(without_paths(text, paths))) {
      return "English words in the suffix: " + text;
    }
  }
  if (text.find_first_of("\r\n") != std::string::npos) return "more than one line: " + text;
  return {};
}

}  // namespace vantrel::test
