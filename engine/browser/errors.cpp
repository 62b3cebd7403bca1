#include "browser/errors.h"

#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::cdp {

std::string browser_error_line(const std::string& tail) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < tail.size()) {
    auto end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    std::string line = tail.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  if (lines.empty()) return {};
  // A fatal line says why the browser stopped; error lines from its crash handler may follow
  // it and say nothing about that.
  std::string chosen = lines.back();
  for (const char* mark : {":ERROR:", ":FATAL:"}) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->find(mark) != std::string::npos) {
        chosen = *it;
        break;
      }
    }
  }
  if (!chosen.empty() && chosen.front() == '[') {
    const auto close = chosen.find("] ");
    if (close != std::string::npos) chosen.erase(0, close + 2);
  }
  return chosen;
}

std::string describe_navigation_error(const std::string& error_text) {
  struct Cause {
    std::string_view code_prefix;
    std::string_view korean;
  };
  static constexpr Cause CAUSES[] = {
      {"net::ERR_NAME_NOT_RESOLVED", "주소의 도메인을 찾을 수 없습니다"},
      {"net::ERR_NAME_RESOLUTION_FAILED", "주소의 도메인을 찾을 수 없습니다"},
      {"net::ERR_CONNECTION_REFUSED", "서버가 연결을 거부했습니다"},
      {"net::ERR_CONNECTION_TIMED_OUT", "서버 연결 시간이 초과되었습니다"},
      {"net::ERR_TIMED_OUT", "서버 연결 시간이 초과되었습니다"},
      {"net::ERR_CONNECTION_RESET", "서버와의 연결이 끊어졌습니다"},
      {"net::ERR_CONNECTION_CLOSED", "서버와의 연결이 끊어졌습니다"},
      {"net::ERR_EMPTY_RESPONSE", "서버가 아무것도 보내지 않았습니다"},
      {"net::ERR_ADDRESS_UNREACHABLE", "서버에 닿을 수 없습니다"},
      {"net::ERR_INTERNET_DISCONNECTED", "인터넷에 연결되어 있지 않습니다"},
      {"net::ERR_CERT_", "서버의 보안 인증서를 신뢰할 수 없습니다"},
      {"net::ERR_SSL_", "보안 연결을 맺을 수 없습니다"},
      {"net::ERR_TOO_MANY_REDIRECTS", "페이지가 너무 여러 번 다른 주소로 넘깁니다"},
      {"net::ERR_INVALID_URL", "올바른 주소가 아닙니다"},
      {"net::ERR_BLOCKED_", "브라우저가 접속을 막았습니다"},
      {"net::ERR_ABORTED", "로딩이 중단되었습니다"},
  };
  for (const Cause& cause : CAUSES) {
    if (std::string_view(error_text).starts_with(cause.code_prefix)) {
      return "페이지를 열 수 없습니다: " + std::string(cause.korean) + " (" + error_text + ")";
    }
  }
  return "페이지를 열 수 없습니다 (" + error_text + ")";
}

}  // namespace vantrel::cdp
