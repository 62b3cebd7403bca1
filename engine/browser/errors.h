#pragma once

#include <string>

namespace vantrel::cdp {

// The line of the browser's stderr `tail` that says why it stopped: the last fatal line, else
// the last error line, else the last line, without Chromium's "[pid:tid:time:LEVEL:file(line)] "
// prefix. Empty when the tail holds no line.
std::string browser_error_line(const std::string& tail);

// Why a navigation failed, for the operator, from the browser's network error text
// ("net::ERR_..."): a Korean account of the commonest causes, the browser's text after it.
std::string describe_navigation_error(const std::string& error_text);

}  // namespace vantrel::cdp
