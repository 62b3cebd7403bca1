#include "engine/record/url_domain.h"

namespace vantrel {

namespace {

// Every non-overlapping occurrence, scanning once from the left: text that only forms the
// pattern after a removal stays ("hthttps://tps://" loses one "https://", not two).
std::string remove_all(const std::string& text, const std::string& pattern) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, from)) {
    out.append(text, from, at - from);
    from = at + pattern.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string before_first(const std::string& text, char separator) {
  return text.substr(0, text.find(separator));
}

}  // namespace

std::string get_domain(const std::string& url) {
  std::string text = remove_all(url, "https://");
  text = remove_all(text, "http://");
  text = before_first(text, '/');
  text = remove_all(text, "www.");
  return before_first(text, '.');
}

}  // namespace vantrel
