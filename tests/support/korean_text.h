#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::test {

// What the operator reads of a failure text apart from its suffixes: the text without its
// parenthesised parts and without the given paths or any path inside them.
std::string outside_suffixes(std::string text, const std::vector<std::filesystem::path>& paths);

// True when text holds two or more English words in a row ("No such file", "unknown error",
// "std::bad_alloc").
bool has_english_run(const std::string& text);

// What a failure text may keep in its parenthesised suffix besides paths and codes.
enum class Suffix {
  codes,        // nothing English: the reason is Korean, with codes and paths
  foreign_text  // also the English text of a library or the browser
};

// Empty when `text` reads as a Korean sentence on one line, with English words only in the
// given paths and, where `suffix` allows, in its suffixes; otherwise what is wrong with it.
std::string korean_failure_problem(const std::string& text,
                                   const std::vector<std::filesystem::path>& paths = {},
                                   Suffix suffix = Suffix::foreign_text);

}  // namespace vantrel::test
