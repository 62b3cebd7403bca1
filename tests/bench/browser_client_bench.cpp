// Compares our DevTools client with Playwright on the same pages, alternating which goes
// first in each round, and prints the ratios ours/Playwright of the medians:
// launch to first page, short page visit (navigate + scroll + full-page screenshot),
// 30000-px page visit, and the client's peak resident memory (the browser not counted).
//
//   browser_client_bench [rounds] [--headless] [--pw-executable PATH]
// PATH: the browser binary Playwright starts (default /usr/bin/chromium, Debian's launcher
// script; our client starts the binary behind it, /usr/lib/chromium/chromium).
// Needs `npm ci` in tests/bench once, a display (xvfb-run) and /usr/bin/chromium.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "page_capture/browser_client.h"
#include "support/listening_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string short_page() {
  std::ostringstream html;
  html << "<!doctype html><html><head><title>short</title><style>body{font:16px "
          "sans-serif;margin:20px}"
          ".ad{width:300px;height:250px;background:#e33;margin:20px 0}</style></head><body>"
          "<h1>Short page</h1>";
  for (int i = 0; i < 12; ++i) {
    html << "<p>Paragraph " << i
         << ": lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
            "incididunt ut labore et dolore magna aliqua.</p>";
    if (i % 4 == 0) html << "<div class=ad></div>";
  }
  html << "</body></html>";
  return html.str();
}

std::string tall_page() {
  std::ostringstream html;
  html << "<!doctype "
          "html><html><head><style>html,body{margin:0}div{height:1000px}</style></head><body>";
  for (int band = 0; band < 30; ++band) {
    html << "<div style=\"background:rgb(" << (band * 53 + 120) % 256 << ','
         << (band * 97 + 80) % 256 << ',' << (band * 151 + 40) % 256 << ")\">band " << band
         << "</div>";
  }
  html << "</body></html>";
  return html.str();
}

// One round with our client, in this process; prints one JSON line like the Node script.
int run_ours(const std::string& base, const std::filesystem::path& out_dir, bool headless) {
  using namespace vantrel::cdp;
  Client client;
  client.start();
  auto t = Clock::now();
  client.launch({std::nullopt, headless, {}});
  PageId page = client.new_page();
  client.set_viewport(page, 1370, 970);
  const double launch = ms_since(t);

  auto visit = [&](const PageId& p, const std::string& url, const char* file) {
    const auto start = Clock::now();
    client.navigate(p, url, std::chrono::milliseconds(30000), "domcontentloaded");
    client.evaluate(p, "window.scrollTo(0, document.body.scrollHeight)");
    client.screenshot_full_page(p, out_dir / file);
    return ms_since(start);
  };
  const double short_visit = visit(page, base + "/short", "ours-short.png");
  client.close_page(page);
  page = client.new_page();
  client.set_viewport(page, 1370, 970);
  const double tall_visit = visit(page, base + "/tall30000", "ours-tall.png");
  client.close_page(page);
  client.close_browser();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::cout << json{{"launch", launch},
                    {"short", short_visit},
                    {"tall", tall_visit},
                    {"rss", static_cast<double>(usage.ru_maxrss) / 1024.0}}
                   .dump()
            << std::endl;
  return 0;
}

json run_child(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  const auto brace = output.rfind('{');
  if (status != 0 || brace == std::string::npos)
    throw std::runtime_error("failed: " + command + "\n" + output);
  return json::parse(output.substr(brace));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--ours") {
    return run_ours(argv[2], argv[3], std::string(argv[4]) == "1");
  }
  int rounds = 3;
  bool headless = false;
  std::string pw_executable;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--headless") {
      headless = true;
    } else if (std::string(argv[i]) == "--pw-executable" && i + 1 < argc) {
      pw_executable = argv[++i];
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  const std::filesystem::path bench_dir = VANTREL_BENCH_DIR;
  if (!std::filesystem::exists(bench_dir / "node_modules" / "playwright-core")) {
    std::cerr << "Install Playwright first: (cd " << bench_dir.string() << " && npm ci)\n";
    return 2;
  }

  httplib::Server server;
  const std::string short_html = short_page(), tall_html = tall_page();
  server.Get("/short", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(short_html, "text/html");
  });
  server.Get("/tall30000", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(tall_html, "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener = vantrel::test::listen_in_background(server);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto out_dir =
      std::filesystem::temp_directory_path() / ("vantrel-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(out_dir);

  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string flag = headless ? "1" : "0";
  const std::string ours_cmd =
      "'" + self + "' --ours " + base + " '" + out_dir.string() + "' " + flag;
  const std::string pw_cmd = "node '" + (bench_dir / "bench_playwright.js").string() + "' " + base +
                             " '" + out_dir.string() + "' " + flag +
                             (pw_executable.empty() ? "" : " '" + pw_executable + "'");

  const char* keys[] = {"launch", "short", "tall", "rss"};
  std::vector<double> ours[4], pw[4];
  int exit_code = 0;
  try {
    for (int round = 0; round < rounds; ++round) {
      json a, b;
      try {
        if (round % 2 == 0) {
          a = run_child(ours_cmd);
          b = run_child(pw_cmd);
        } else {
          b = run_child(pw_cmd);
          a = run_child(ours_cmd);
        }
      } catch (const std::exception& e) {
        // Either side may hit a transient browser error; the round is left out, not the run.
        std::cout << "round " << round + 1 << " left out: " << e.what() << std::endl;
        continue;
      }
      std::cout << "round " << round + 1 << ": ours " << a.dump() << "\n         playwright "
                << b.dump() << std::endl;
      for (int k = 0; k < 4; ++k) {
        ours[k].push_back(a[keys[k]].get<double>());
        pw[k].push_back(b[keys[k]].get<double>());
      }
    }
    const char* names[] = {"launch to first page (ms)", "short page visit (ms)",
                           "30000-px page visit (ms)", "client peak RSS (MB)"};
    const double targets[] = {0.7, 0.6, 1.0, 0.5};
    if (ours[0].empty()) throw std::runtime_error("no round completed");
    std::printf("\n%s, %zu of %d rounds, medians\n", headless ? "headless" : "visible",
                ours[0].size(), rounds);
    std::printf("%-28s %10s %12s %8s %8s\n", "measure", "ours", "playwright", "ratio", "target");
    for (int k = 0; k < 4; ++k) {
      const double o = median(ours[k]), p = median(pw[k]);
      std::printf("%-28s %10.1f %12.1f %8.2f %8.2f%s\n", names[k], o, p, o / p, targets[k],
                  o / p <= targets[k] ? "" : "  (missed)");
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    exit_code = 1;
  }
  server.stop();
  listener.join();
  std::error_code ec;
  std::filesystem::remove_all(out_dir, ec);
  return exit_code;
}
