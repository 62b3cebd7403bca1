#include "engine/record/url_domain.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

TEST(UrlDomain, DomainLabels) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://www.example.com/news", "example"},
      {"www.example.com", "example"},
      {"http://m.shop.example.org", "m"},
      {"example.net/path?q=1", "example"},
      {"https://shop.www.example.com", "shop"},
      {"https://wwwexample.com", "wwwexample"},
      {"HTTPS://WWW.EXAMPLE.COM", "HTTPS:"},
      {"localhost:81/x", "localhost:81"},
      {"http://192.0.2.10/", "192"},
      {"", ""},
      {"/example.com", ""},
      {".example.com", ""},
      {"https://www.www.example.com", "example"},
      {"hthttps://tps://www.example.com", "https:"},  // one pass: the pieces do not rejoin
      {"https://광고.example.kr/", "광고"},
  };
  for (const auto& [url, label] : cases) {
    EXPECT_EQ(vantrel::get_domain(url), label) << url;
  }
}
