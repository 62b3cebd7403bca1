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

// Empty when `text` reads as a Korean sentence on one line, with English only in its suffixes
// or in the given paths; otherwise what is wrong with it.
std::string korean_failure_problem(const std::string& text,
                                   const std::vector<std::filesystem::path>& paths = {});

}  // namespace vantrel::test
