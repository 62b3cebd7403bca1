#pragma once

#include <string>

namespace vantrel {

// The short domain label of a URL text ("https://www.example.com/news" -> "example"): the
// scheme and "www." dropped, then what stands before the first "/" and the first ".". It
// names a site in evidence file names and in the result workbook.
std::string get_domain(const std::string& url);

}  // namespace vantrel
