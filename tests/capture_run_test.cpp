// The capture run with a fake clock and a scripted stand-in for the browser client. The site
// list, target pictures, matcher and evidence writer are the real ones.

#include "engine/capture_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "capture_run_fixture.h"
#include "engine/matching/image_io.h"
#include "engine/matching/template_matcher.h"
#include "engine/record/evidence_writer.h"
#include "engine/record/run_log_file.h"
#include "engine/record/run_record.h"
#include "os/fs_util.h"
#include "support/ad_pages.h"
#include "support/image_files.h"
#include "support/pil_png.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace vantrel::test {
namespace {

const std::string RULE = "====================================";
const std::string SCROLL = "window.scrollTo(0, document.body.scrollHeight)";

// Stands in for one browser-automation client. Every operation is appended to the trace, then
// `before` runs (it may throw, set the stop flag or move the clock), then the operation acts.
// A screenshot writes the picture given for the page's URL, or bytes that are no image.
struct ScriptedBrowser {
  std::vector<std::string>& trace;
  std::filesystem::path screenshot_path;
  std::map<std::string, cv::Mat> pages;
  std::map<std::string, CaptureFacts> facts;  // what a screenshot of the URL found out
  std::function<void(const std::string& op, const std::string& arg)> before = [](auto&, auto&) {};

  int clients_made = 0;
  bool running = false;
  bool browser_open = false;
  std::set<std::string> open_pages;
  std::map<std::string, std::string> page_url;
  int next_page = 1;

  explicit ScriptedBrowser(std::vector<std::string>& t, std::filesystem::path shot)
      : trace(t), screenshot_path(std::move(shot)) {}

  void step(const std::string& entry, const std::string& op, const std::string& arg) {
    trace.push_back(entry);
    before(op, arg);
  }

  bool all_released() const { return !running && !browser_open && open_pages.empty(); }

  std::function<BrowserOps()> factory() {
    return [this] {
      ++clients_made;
      BrowserOps ops;
      ops.start = [this] {
        step("start", "start", "");
        running = true;
      };
      ops.launch = [this](const std::optional<std::string>& channel) {
        step("launch " + channel.value_or("default"), "launch", channel.value_or(""));
        browser_open = true;
      };
      ops.new_page = [this] {
        step("new_page", "new_page", "");
        const std::string id = "p" + std::to_string(next_page++);
        open_pages.insert(id);
        return id;
      };
      ops.set_viewport = [this](const std::string& page, int w, int h) {
        step("viewport " + page + " " + std::to_string(w) + "x" + std::to_string(h), "viewport",
             page);
      };
      ops.navigate = [this](const std::string& page, const std::string& url,
                            std::chrono::milliseconds timeout, const std::string& wait_until) {
        EXPECT_FALSE(std::filesystem::exists(screenshot_path)) << "temp.png kept before " << url;
        step("navigate " + page + " " + url + " " + std::to_string(timeout.count()) + " " +
                 wait_until,
             "navigate", url);
        page_url[page] = url;
      };
      ops.evaluate = [this](const std::string& page, const std::string& expression) {
        step("evaluate " + page + " " + expression, "evaluate", page_url[page]);
      };
      ops.screenshot = [this](const std::string& page, const std::filesystem::path& path) {
        step("screenshot " + page + " " + path_to_utf8(path.filename()), "screenshot",
             page_url[page]);
        const auto it = pages.find(page_url[page]);
        if (it != pages.end()) {
          EXPECT_TRUE(test::write_image(path, it->second));
        } else {
          std::ofstream(path, std::ios::binary) << "this is no picture";
        }
        return facts[page_url[page]];
      };
      ops.close_page = [this](const std::string& page) {
        step("close_page " + page, "close_page", page_url[page]);
        open_pages.erase(page);
      };
      ops.close_browser = [this] {
        step("close_browser", "close_browser", "");
        browser_open = false;
      };
      ops.stop = [this] {
        step("stop", "stop", "");
        running = false;
      };
      return ops;
    };
  }
};

// One run in a temporary base folder with the recorder, fake clock and scripted browser.
struct RunFixture {
  BaseFolder base;
  Recorder rec;
  FakeClock clock;
  ScriptedBrowser browser{rec.trace, base.screenshot_path()};
  StopEvent stop;
  RunEnvironment env;
  int pauses = 0;
  int stop_at_pause = 0;  // sets the stop flag during this pause (1 = the first); 0 = never

  RunFixture() {
    clock.trace = &rec.trace;
    env = test_environment(base, clock, browser.factory());
    auto sleep = env.sleep;
    env.sleep = [this, sleep](int seconds, const std::function<bool()>& stopped) {
      sleep(seconds, stopped);
      // The pause between passes is the only wait without an open page.
      if (browser.open_pages.empty() && ++pauses == stop_at_pause) stop.set();
    };
  }

  void run() { run_capture({env, rec.log(), stop, rec.status(), rec.progress()}); }

  std::vector<std::string> banner(int sites, int targets) const {
    return {"log:" + RULE,
            "log:Vantrel AI 실행",
            "log:사이트 수: " + std::to_string(sites) + "개",
            "log:타겟 이미지 수: " + std::to_string(targets) + "개",
            "log:저장 폴더: " + path_to_utf8(base.paths.save_dir),
            "log:" + RULE};
  }

  // The trace from the first entry after the start banner.
  std::vector<std::string> after_banner() const {
    const auto it = std::find(rec.trace.begin(), rec.trace.end(), "log:" + RULE);
    if (it == rec.trace.end()) return {};
    return {it + 6, rec.trace.end()};
  }

  std::vector<std::string> visit_ops(const std::string& page, const std::string& url) const {
    return {"new_page",
            "viewport " + page + " 1370x970",
            "navigate " + page + " " + url + " 30000 domcontentloaded",
            "sleep 3",
            "evaluate " + page + " " + SCROLL,
            "sleep 5",
            "screenshot " + page + " temp.png"};
  }
};

std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "  " + item + "\n";
  return out;
}

// Entries that begin with "~" are regular expressions for the whole entry.
void expect_trace(const std::vector<std::string>& actual,
                  const std::vector<std::string>& expected) {
  bool same = actual.size() == expected.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i) {
    same = expected[i].rfind('~', 0) == 0
               ? std::regex_match(actual[i], std::regex(expected[i].substr(1)))
               : actual[i] == expected[i];
  }
  EXPECT_TRUE(same) << "actual:\n" << joined(actual) << "expected:\n" << joined(expected);
}

template <class... Parts>
std::vector<std::string> concat(const Parts&... parts) {
  std::vector<std::string> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

std::size_t count(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

const cv::Mat& target_picture() {
  static const cv::Mat picture = noise_image(40, 30, 1);
  return picture;
}

// A 240 x 180 page of noise; with the target pasted at (60, 70) when `showing`.
cv::Mat page_picture(unsigned seed, bool showing) {
  cv::Mat page = noise_image(240, 180, seed);
  if (showing) target_picture().copyTo(page(cv::Rect(60, 70, 40, 30)));
  return page;
}

// A page of one colour: no window of it correlates with anything, its score is exactly 0.
cv::Mat blank_page() { return cv::Mat(180, 240, CV_8UC3, cv::Scalar(128, 128, 128)); }

// A score's text in the log as sheet_cells shows its number cell, which keeps 16 significant
// digits (the text cell beside it keeps the logged form).
std::string number_cell(const std::string& logged) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.16g", std::stod(logged));
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::stod(buffer)).ptr;
  return "n:" + std::string(buffer, end);
}

// One row of the result workbook: pass, a visit time (a date-time cell: days since 1899-12-30),
// the address, its domain, then `rest`.
void expect_visit_row(const std::vector<std::string>& cells, int pass, const std::string& url,
                      const std::vector<std::string>& rest) {
  ASSERT_GE(cells.size(), 4u);
  EXPECT_EQ(cells[0], "n:" + std::to_string(pass));
  EXPECT_TRUE(std::regex_match(cells[1], std::regex(R"(n:[4-7]\d{4}(\.\d+)?)"))) << cells[1];
  EXPECT_EQ(cells[2], url);
  EXPECT_EQ(cells[3], get_domain(url));
  EXPECT_EQ(std::vector<std::string>(cells.begin() + 4, cells.end()), rest);
}

const std::string ALPHA = "https://www.alpha.test/news";
const std::string BETA = "http://beta.test/";

TEST(CaptureRun, EarlyExitsReportBeforeAnyBrowser) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> sites;  // nullopt: no sites.xlsx at all
    bool with_target;
    std::function<std::vector<std::string>(const RunFixture&)> expected;
  };
  const std::string no_sites = "log:❌ 모니터링할 사이트가 없습니다. sites.xlsx를 확인해주세요.";
  const std::vector<Case> cases = {
      {"empty site list", std::vector<std::string>{}, true,
       [&](const RunFixture&) {
         return std::vector<std::string>{"status:0,1,0,대기", "progress:0,0", no_sites};
       }},
      {"no targets", std::vector<std::string>{ALPHA, BETA}, false,
       [&](const RunFixture&) {
         return std::vector<std::string>{"status:2,0,0,대기", "progress:0,2",
                                         "log:❌ targets 폴더에 이미지가 없습니다."};
       }},
      {"neither", std::vector<std::string>{}, false,
       [&](const RunFixture&) {
         return std::vector<std::string>{"status:0,0,0,대기", "progress:0,0", no_sites};
       }},
      {"no workbook: the loader's lines come first", std::nullopt, true,
       [&](const RunFixture& f) {
         return std::vector<std::string>{"log:❌ sites.xlsx 파일이 없습니다.",
                                         "log:위치 확인: " + path_to_utf8(f.base.paths.config_file),
                                         "status:0,1,0,대기", "progress:0,0", no_sites};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    if (c.sites) f.base.write_sites(*c.sites);
    std::filesystem::create_directories(f.base.paths.target_dir);
    if (c.with_target) f.base.write_target("banner.png", target_picture());
    f.run();
    expect_trace(f.rec.trace, c.expected(f));
    EXPECT_EQ(f.browser.clients_made, 0);
    EXPECT_TRUE(std::filesystem::is_directory(f.base.paths.save_dir));
  }
}

TEST(CaptureRun, CapturesFolderThatCannotBeWrittenIsSaidPlainly) {
  // A plain file where the folder should be stands for a folder without write access, which
  // a root user cannot be denied.
  RunFixture f;
  std::ofstream(f.base.paths.save_dir) << "x";
  try {
    f.run();
    ADD_FAILURE() << "the run went on";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("폴더에 쓸 수 없습니다: " + path_to_utf8(f.base.paths.save_dir), 0), 0u)
        << message;
  }
  EXPECT_TRUE(f.rec.trace.empty()) << "nothing was loaded or reported";
  EXPECT_EQ(f.browser.clients_made, 0);
}

TEST(CaptureRun, AbsentCallbacksAreSkipped) {
  RunFixture f;
  f.base.write_sites({ALPHA});
  f.base.write_target("banner.png", target_picture());
  f.browser.pages[ALPHA] = page_picture(7, true);
  run_capture({f.env, f.rec.log(), f.stop});
  const auto lines = f.rec.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), RULE);
  EXPECT_EQ(count(lines, "탐지 성공: 1건"), 1u);
}

// Rows of sites.xlsx whose addresses hold a NUL or a BEL (stored as "_xHHHH_" escapes; the
// literal escape is read as a NUL) are refused as the list is read: the browser never sees
// them, and the log, its file and the workbook know only the clean addresses and the lines
// that name the refused rows.
TEST(CaptureRun, AddressesWithControlCharactersAreRefusedWhenTheListIsRead) {
  RunFixture f;
  f.base.write_sites({ALPHA, "https://nul.test/_x0000_/", "https://bel.test/\a", BETA});
  f.base.write_target("banner.png", target_picture());
  f.browser.pages = {{ALPHA, page_picture(7, true)}, {BETA, blank_page()}};
  f.stop_at_pause = 1;
  f.run();

  expect_trace({f.rec.trace.begin(), f.rec.trace.begin() + 4},
               {"log:⚠️ sites.xlsx 3행: 주소에 제어 문자(U+0000)가 있어 이 행은 "
                "건너뜁니다.",
                "log:⚠️ sites.xlsx 4행: 주소에 제어 문자(U+0007)가 있어 이 행은 "
                "건너뜁니다.",
                "status:2,1,0,대기", "progress:0,2"});
  std::vector<std::string> visited;
  for (const std::string& entry : f.rec.trace) {
    if (entry.rfind("navigate ", 0) == 0) visited.push_back(entry);
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"navigate p1 " + ALPHA + " 30000 domcontentloaded",
                                               "navigate p2 " + BETA + " 30000 domcontentloaded"}));

  const RecordFiles record = record_files(f.base.paths.save_dir);
  EXPECT_EQ(log_file_lines(record.log), f.rec.lines());
  const std::string file = read_text(record.log);
  for (std::size_t i = 0; i < file.size(); ++i) {
    const auto byte = static_cast<unsigned char>(file[i]);
    const bool line_end = (byte == '\r' && i + 1 < file.size() && file[i + 1] == '\n') ||
                          (byte == '\n' && i > 0 && file[i - 1] == '\r');
    const bool c1 = byte == 0xC2 && i + 1 < file.size() &&
                    static_cast<unsigned char>(file[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(file[i + 1]) <= 0x9F;
    EXPECT_FALSE(((byte < 0x20 || byte == 0x7F) && !line_end) || c1) << "at byte " << i;
  }
  for (const std::size_t sheet : {0u, 1u}) {
    SCOPED_TRACE(sheet);
    const auto cells = sheet_cells(record.workbook, sheet);
    std::vector<std::string> addresses;
    for (const auto& row : cells) addresses.push_back(row.at(sheet == VISITS_SHEET ? 2 : 0));
    EXPECT_EQ(addresses, (std::vector<std::string>{"주소", ALPHA, BETA}));
  }
  EXPECT_TRUE(f.browser.all_released());
}

// The disk under captures fills during the third of six visits and empties during the sixth:
// afterwards the log file holds every line the log showed, in order, and the workbook every
// visit. The pages give no picture, so that the full disk costs the visits nothing else; their
// long addresses fill what is left of the log file's last block within the first full visit.
TEST(CaptureRun, LogFileAndWorkbookCatchUpWhenAFullDiskEmpties) {
  RunFixture f;
  std::filesystem::create_directories(f.base.paths.save_dir);
  SmallDisk disk(f.base.paths.save_dir, 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of this test's own: " << std::strerror(errno);
  std::vector<std::string> sites;
  for (int i = 1; i <= 6; ++i) {
    sites.push_back("https://site" + std::to_string(i) + ".test/?q=" + std::string(2000, 'q'));
  }
  f.base.write_sites(sites);
  f.base.write_target("banner.png", target_picture());
  const std::filesystem::path filler = f.base.paths.save_dir / "filler";
  f.browser.before = [&](const std::string& op, const std::string& arg) {
    if (op != "navigate") return;
    if (arg == sites[2]) {
      ASSERT_TRUE(SmallDisk::fill(filler));
    }
    if (arg == sites[5]) std::filesystem::remove(filler);
  };
  f.stop_at_pause = 1;
  f.run();

  const auto lines = f.rec.lines();
  const auto starting = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.starts_with(prefix); });
  };
  EXPECT_EQ(starting("⚠️ 로그 파일 저장 실패: "), 1);
  EXPECT_EQ(starting("✅ 로그 파일 저장 재개: "), 1);
  EXPECT_EQ(starting("⚠️ 결과 파일 저장 실패: "), 1);
  EXPECT_EQ(starting("\n🌐 사이트 체크: "), 6);
  const RecordFiles record = record_files(f.base.paths.save_dir);
  EXPECT_EQ(log_file_lines(record.log), lines);
  EXPECT_EQ(sheet_cells(record.workbook, VISITS_SHEET).size(), 7u);
  EXPECT_TRUE(f.browser.all_released());
}

// Two sites, one showing the target: the detection, the miss, the pause, the second pass that
// visits only the missed site, and a stop during the second pause, entry by entry.
TEST(CaptureRun, TraceOfDetectionMissPausesAndStopDuringPause) {
  RunFixture f;
  f.base.write_sites({ALPHA, BETA});
  f.base.write_target("banner.png", target_picture());
  const cv::Mat alpha = page_picture(7, true);
  const cv::Mat beta = blank_page();
  f.browser.pages = {{ALPHA, alpha}, {BETA, beta}};
  f.stop_at_pause = 2;
  f.run();

  const std::string save_dir = path_to_utf8(f.base.paths.save_dir);
  // The target stands in the page pixel for pixel: a perfect correlation, up to the rounding
  // of single-precision scores.
  const std::vector<std::string> detection = {
      R"(~log:유사도: (1\.0|0\.99999\d*))",
      "log:🔥 발견! (타겟: banner.png)",
      "progress:1,2",
      "status:2,1,1,탐지 완료: alpha",
      "~log:저장 완료: " + regex_escape(save_dir + "/alpha_banner_") + R"(\d{8}_\d{6}\.png)",
      "close_page p1"};
  auto beta_visit = [&](const std::string& page) {
    return concat(std::vector<std::string>{"progress:1,2", "status:2,1,1,체크 중: beta",
                                           "log:\n🌐 사이트 체크: " + BETA},
                  f.visit_ops(page, BETA),
                  std::vector<std::string>{"log:유사도: 0", "log:기준 유사도 미만 → 미저장",
                                           "close_page " + page});
  };
  expect_trace(f.rec.trace,
               concat(std::vector<std::string>{"status:2,1,0,대기", "progress:0,2"}, f.banner(2, 1),
                      std::vector<std::string>{"start", "launch chrome", "progress:0,2",
                                               "status:2,1,0,체크 중: alpha",
                                               "log:\n🌐 사이트 체크: " + ALPHA},
                      f.visit_ops("p1", ALPHA), detection, beta_visit("p2"),
                      std::vector<std::string>{"sleep 5"}, beta_visit("p3"),
                      std::vector<std::string>{"sleep 5", "close_browser", "stop"}));

  // The debug image is the whole screenshot; the evidence image is cut from it.
  const cv::Mat debug = read_image(f.base.paths.save_dir / "debug_alpha.png");
  EXPECT_EQ(debug.size(), alpha.size());
  int evidence_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(f.base.paths.save_dir)) {
    if (entry.path().filename().string().rfind("alpha_banner_", 0) != 0) continue;
    ++evidence_files;
    EXPECT_EQ(read_image(entry.path()).size(), alpha.size());
  }
  EXPECT_EQ(evidence_files, 1);

  // The record: every line in the log file, a row per visit and the summary per site.
  const RecordFiles record = record_files(f.base.paths.save_dir);
  EXPECT_EQ(log_file_lines(record.log), f.rec.lines());
  const auto visits = sheet_cells(record.workbook, VISITS_SHEET);
  ASSERT_EQ(visits.size(), 4u);
  // The scores as the log gave them: alpha's first, then beta's flat page, which scores 0.
  std::string score_alpha;
  for (const std::string& line : f.rec.lines()) {
    if (line.rfind("유사도: ", 0) == 0) {
      score_alpha = line.substr(std::string("유사도: ").size());
      break;
    }
  }
  const std::string score_beta = "0";
  ASSERT_EQ(visits[1].size(), 9u);
  const std::string evidence = visits[1][8];
  EXPECT_TRUE(std::regex_match(evidence, std::regex(R"(alpha_banner_\d{8}_\d{6}\.png)")));
  EXPECT_TRUE(std::filesystem::exists(f.base.paths.save_dir / evidence));
  expect_visit_row(visits[1], 1, ALPHA,
                   {"탐지", "banner.png", number_cell(score_alpha), score_alpha, evidence});
  for (const int pass : {1, 2}) {
    // Nothing scored on the flat page: no target is named.
    expect_visit_row(visits[1 + static_cast<std::size_t>(pass)], pass, BETA,
                     {"미탐지", "", number_cell(score_beta), score_beta});
  }
  const auto summary = sheet_cells(record.workbook, SUMMARY_SHEET);
  ASSERT_EQ(summary.size(), 3u);
  EXPECT_EQ(summary[1][3], visits[1][1]);  // first detection time
  EXPECT_EQ(std::vector<std::string>(summary[1].begin() + 4, summary[1].end()),
            (std::vector<std::string>{"n:1", number_cell(score_alpha), "n:1", evidence}));
  EXPECT_EQ(summary[2], (std::vector<std::string>{BETA, "beta", "미탐지", "", "",
                                                  number_cell(score_beta), "n:2"}));

  // Both images say where they come from; their pixels are those of the screenshot (with the
  // outline on the debug image), as PIL decodes them.
  cv::Mat outlined = alpha.clone();
  cv::rectangle(outlined, cv::Point(60, 70), cv::Point(100, 100), cv::Scalar(0, 255, 0), 3);
  const TempDir references;
  ASSERT_TRUE(test::write_image(references / "evidence.png", alpha));
  ASSERT_TRUE(test::write_image(references / "debug.png", outlined));
  for (const auto& [image, reference] :
       {std::pair{f.base.paths.save_dir / evidence, references / "evidence.png"},
        std::pair{f.base.paths.save_dir / "debug_alpha.png", references / "debug.png"}}) {
    SCOPED_TRACE(image);
    const PilPng read = read_png_with_pil(image, reference);
    EXPECT_TRUE(read.same_pixels);
    ASSERT_EQ(read.text.size(), 4u);
    EXPECT_EQ(read.text.at("Source"), ALPHA);
    // Local time with its offset, the clock reading of the evidence's name.
    std::smatch when;
    ASSERT_TRUE(std::regex_match(
        read.text.at("Creation Time"), when,
        std::regex(
            R"([A-Z][a-z]{2}, (\d\d) [A-Z][a-z]{2} (\d{4}) (\d\d):(\d\d):(\d\d) [+-]\d{4})")))
        << read.text.at("Creation Time");
    const std::string stamp = evidence.substr(evidence.size() - 19, 15);
    EXPECT_EQ(stamp.substr(0, 4), when.str(2)) << stamp;
    EXPECT_EQ(stamp.substr(6, 2), when.str(1)) << stamp;
    EXPECT_EQ(stamp.substr(9), when.str(3) + when.str(4) + when.str(5)) << stamp;
    EXPECT_EQ(read.text.at("Comment"),
              "타겟: banner.png, 유사도: " + score_alpha + ", 검출 영역: x=60 y=70 w=40 h=30");
    EXPECT_TRUE(
        std::regex_match(read.text.at("Software"), std::regex(R"(Vantrel AI \d+\.\d+\.\d+)")));
  }
  // temp.png stays after the run, holding the latest screenshot.
  const cv::Mat last = read_image(f.base.screenshot_path());
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(cv::norm(last, beta, cv::NORM_INF), 0.0);
  EXPECT_EQ(f.browser.clients_made, 1);
  EXPECT_TRUE(f.browser.all_released());
}

// The line that ends a run whose browser does not start names what was found and why it did not
// start; the advice to install Chrome comes only when nothing was found. The status row says the
// browser did not start, except after a stop.
TEST(CaptureRun, BrowserStartFailuresAndStopWhileStarting) {
  struct Case {
    const char* name;
    std::function<void(RunFixture&, const std::string& op, const std::string& arg)> before;
    std::vector<std::string> expected_after_banner;
    const char* last_status;
  };
  const auto launch_fails = [](const char* chrome, const char* own) {
    return [chrome, own](RunFixture&, const std::string& op, const std::string& arg) {
      if (op != "launch") return;
      const char* failure = arg.empty() ? own : chrome;
      if (failure == nullptr) return;
      if (std::string_view(failure).starts_with("missing:")) throw BrowserNotFound(failure);
      throw std::runtime_error(failure);
    };
  };
  const std::vector<Case> cases = {
      {"client does not start",
       [](RunFixture&, const std::string& op, const std::string&) {
         if (op == "start") throw std::runtime_error("pipe failed");
       },
       {"start", "log:❌ 실행 중 오류 발생: pipe failed"},
       "대기"},
      {"no browser at all",
       launch_fails("missing: chrome", "missing: Chromium을 찾을 수 없습니다"),
       {"start", "launch chrome", "launch default", "status:1,1,0,브라우저 시작 실패", "stop",
        "log:❌ 실행 중 오류 발생: missing: Chromium을 찾을 수 없습니다"},
       "브라우저 시작 실패"},
      {"Chrome found and failing, no other browser",
       launch_fails("Google Chrome을 시작할 수 없습니다: 종료",
                    "missing: Chromium을 찾을 수 없습니다"),
       {"start", "launch chrome", "launch default", "status:1,1,0,브라우저 시작 실패", "stop",
        "log:❌ 실행 중 오류 발생: Google Chrome을 시작할 수 없습니다: 종료"},
       "브라우저 시작 실패"},
      {"no Chrome, the other browser failing",
       launch_fails("missing: chrome", "Chromium을 시작할 수 없습니다: 응답 없음"),
       {"start", "launch chrome", "launch default", "status:1,1,0,브라우저 시작 실패", "stop",
        "log:❌ 실행 중 오류 발생: Chromium을 시작할 수 없습니다: 응답 없음"},
       "브라우저 시작 실패"},
      {"both found and failing",
       launch_fails("Google Chrome을 시작할 수 없습니다: 종료",
                    "Chromium을 시작할 수 없습니다: 응답 없음"),
       {"start", "launch chrome", "launch default", "status:1,1,0,브라우저 시작 실패", "stop",
        "log:❌ 실행 중 오류 발생: Google Chrome을 시작할 수 없습니다: 종료 / Chromium을 시작할 수 "
        "없습니다: 응답 없음"},
       "브라우저 시작 실패"},
      {"stop set while the browser starts",
       [](RunFixture& f, const std::string& op, const std::string&) {
         if (op == "launch") f.stop.set();
       },
       {"start", "launch chrome", "close_browser", "stop"},
       "대기"},
      {"stop while a failing Chrome starts: no other browser is tried",
       [](RunFixture& f, const std::string& op, const std::string&) {
         if (op != "launch") return;
         f.stop.set();
         throw std::runtime_error("interrupted");
       },
       {"start", "launch chrome", "stop"},
       "대기"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    f.base.write_sites({ALPHA});
    f.base.write_target("banner.png", target_picture());
    f.browser.before = [&f, &c](const std::string& op, const std::string& arg) {
      c.before(f, op, arg);
    };
    f.run();
    expect_trace(f.after_banner(), c.expected_after_banner);
    std::string last_status;
    for (const std::string& entry : f.rec.trace) {
      if (entry.rfind("status:", 0) == 0) last_status = entry.substr(entry.rfind(',') + 1);
    }
    EXPECT_EQ(last_status, c.last_status);
    EXPECT_TRUE(f.browser.all_released());
  }
}

// The browser that served the run, by name and version, is said once in the log and in every
// visit's row (with only Edge on the computer, that is Edge).
TEST(CaptureRun, TheRecordNamesTheBrowserThatServedTheRun) {
  RunFixture f;
  f.base.write_sites({ALPHA, BETA});
  f.base.write_target("banner.png", target_picture());
  f.browser.pages = {{ALPHA, page_picture(7, true)}, {BETA, page_picture(9, false)}};
  f.stop_at_pause = 1;
  f.env.make_browser = [make = f.env.make_browser] {
    BrowserOps ops = make();
    ops.browser_description = [] { return std::string("Microsoft Edge 120.0.2210.91"); };
    return ops;
  };
  f.run();
  EXPECT_EQ(count(f.rec.lines(), "🧭 브라우저: Microsoft Edge 120.0.2210.91"), 1u);
  const auto visits = sheet_cells(record_files(f.base.paths.save_dir).workbook, VISITS_SHEET);
  ASSERT_EQ(visits.size(), 3u);
  EXPECT_EQ(visits[0].back(), "브라우저");
  for (std::size_t row = 1; row < visits.size(); ++row) {
    ASSERT_EQ(visits[row].size(), 19u);
    EXPECT_EQ(visits[row].back(), "Microsoft Edge 120.0.2210.91");
  }
}

TEST(CaptureRun, FallsBackToOwnChromiumSilently) {
  RunFixture f;
  f.base.write_sites({ALPHA});
  f.base.write_target("banner.png", target_picture());
  f.browser.pages[ALPHA] = page_picture(7, true);
  f.browser.before = [](const std::string& op, const std::string& arg) {
    if (op == "launch" && arg == "chrome")
      throw std::runtime_error("Google Chrome is not installed");
  };
  f.run();
  const auto tail = f.after_banner();
  ASSERT_GE(tail.size(), 4u);
  expect_trace({tail.begin(), tail.begin() + 4},
               {"start", "launch chrome", "launch default", "progress:0,1"});
  EXPECT_EQ(count(f.rec.lines(), "탐지 성공: 1건"), 1u);
  EXPECT_TRUE(f.browser.all_released());
}

// A stop during a visit ends that visit at its next wait, or its search: no evidence, no line of
// its own, the row says "중지"; no other site, no pause, no summary. A stop right after a visit
// leaves that visit's evidence as it was.
TEST(CaptureRun, StopDuringVisitEndsItAndAFinishedVisitKeepsItsEvidence) {
  struct Case {
    const char* op;       // the stop comes just before this operation of the first visit
    const char* reason;   // of the first row
    bool alpha_detected;  // the first visit had ended, with its evidence
  };
  const Case cases[] = {
      {"navigate", "중지 요청으로 방문을 마치지 못했습니다", false},
      {"evaluate", "중지 요청으로 방문을 마치지 못했습니다", false},
      {"screenshot", "중지 요청으로 이미지 검색을 마치지 못했습니다", false},
      {"close_page", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    RunFixture f;
    f.base.write_sites({ALPHA, BETA});
    f.base.write_target("banner.png", target_picture());
    f.browser.pages = {{ALPHA, page_picture(7, true)}, {BETA, page_picture(9, true)}};
    f.browser.before = [&f, &c](const std::string& op, const std::string&) {
      if (op == c.op) f.stop.set();
    };
    f.run();
    const auto tail = f.after_banner();
    ASSERT_GE(tail.size(), 3u);
    expect_trace({tail.end() - 3, tail.end()}, {"close_page p1", "close_browser", "stop"});
    EXPECT_EQ(count(f.rec.trace, "new_page"), 1u);
    for (const std::string& line : f.rec.lines()) {
      EXPECT_EQ(line.find("⚠️"), std::string::npos) << line;
      EXPECT_EQ(line.find("❌"), std::string::npos) << line;
    }
    const auto visits = sheet_cells(record_files(f.base.paths.save_dir).workbook, VISITS_SHEET);
    ASSERT_EQ(visits.size(), 2u) << ::testing::PrintToString(visits);
    ASSERT_GE(visits[1].size(), 9u);
    EXPECT_EQ(visits[1][4], c.alpha_detected ? "탐지" : "중지");
    EXPECT_EQ(visits[1].size() > 9 ? visits[1][9] : "", c.reason);
    const std::string evidence = visits[1][8];
    EXPECT_EQ(!evidence.empty() && std::filesystem::exists(f.base.paths.save_dir / evidence),
              c.alpha_detected);
  }
}

// A stop that finds a long search under way ends it instead of waiting for it; the run says
// nothing of its own about the stop, and the row tells that the visit was cut short.
TEST(CaptureRun, StopEndsALongSearchOfTheProgramsOwnMatcher) {
  RunFixture f;
  f.base.write_sites({ALPHA, BETA});
  f.base.write_target("square.png", noise_image(300, 250, 11));
  f.base.write_target("leaderboard.png", noise_image(728, 90, 12));
  f.base.write_target("skyscraper.png", noise_image(160, 600, 13));
  f.base.write_target("billboard.png", noise_image(970, 250, 15));
  f.base.write_target("half_page.png", noise_image(300, 600, 16));
  f.base.write_target("banner.png", noise_image(468, 60, 17));
  // Seconds of searching even on a fast machine with all its cores free (a 12,000-px page was
  // searched within the second of grace there), and nothing on it resembles a target.
  f.browser.pages = {{ALPHA, noise_image(1370, 36000, 14)}, {BETA, page_picture(9, true)}};
  f.browser.before = [&f](const std::string& op, const std::string&) {
    if (op == "screenshot") f.stop.set();
  };
  f.run();

  const auto lines = f.rec.lines();
  EXPECT_EQ(count(lines, "\n🌐 사이트 체크: " + ALPHA), 1u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("유사도: ", 0), std::string::npos) << "the search ran to its end";
    EXPECT_EQ(line.find("오류"), std::string::npos) << line;
  }
  EXPECT_EQ(count(f.rec.trace, "new_page"), 1u);
  const auto tail = f.after_banner();
  ASSERT_GE(tail.size(), 3u);
  expect_trace({tail.end() - 3, tail.end()}, {"close_page p1", "close_browser", "stop"});

  const auto visits = sheet_cells(record_files(f.base.paths.save_dir).workbook, VISITS_SHEET);
  ASSERT_EQ(visits.size(), 2u) << ::testing::PrintToString(visits);
  ASSERT_GE(visits[1].size(), 10u);
  EXPECT_EQ(visits[1][4], "중지");
  EXPECT_EQ(visits[1][9], "중지 요청으로 이미지 검색을 마치지 못했습니다");
}

TEST(CaptureRun, SummaryFollowsFirstPassAtOnceWithWholeElapsedSeconds) {
  struct Case {
    double elapsed;
    const char* line;
  };
  for (const Case& c : {Case{59.9, "소요 시간: 0분 59초"}, Case{125.9, "소요 시간: 2분 5초"},
                        Case{3725.0, "소요 시간: 62분 5초"}}) {
    SCOPED_TRACE(c.line);
    RunFixture f;
    f.base.write_sites({ALPHA, BETA});
    f.base.write_target("banner.png", target_picture());
    f.browser.pages = {{ALPHA, page_picture(7, true)}, {BETA, page_picture(9, true)}};
    // Two visits wait 8 fake seconds each; the first navigation takes the rest.
    f.browser.before = [&f, &c](const std::string& op, const std::string& arg) {
      if (op == "navigate" && arg == ALPHA) f.clock.seconds += c.elapsed - 16.0;
    };
    f.run();
    const auto lines = f.rec.lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()),
              (std::vector<std::string>{"\n✅ 모든 사이트 캡쳐 완료", RULE, "총 사이트: 2개",
                                        "탐지 성공: 2건", c.line, RULE}));
    const auto tail = f.after_banner();
    expect_trace({tail.end() - 4, tail.end()},
                 {"status:2,1,2,완료", "progress:2,2", "close_browser", "stop"});
    EXPECT_EQ(count(f.rec.trace, "sleep 5"), 2u);  // no pause between pass and summary
  }
}

// A run started within the second of an earlier run's start (or after the clock was set back)
// finds that run's workbook and log under its own names: it keeps them and numbers its own.
TEST(CaptureRun, ARunStartedInTheSecondOfAnEarlierOneKeepsThatOnesRecord) {
  RunFixture f;
  f.base.write_sites({ALPHA});
  f.base.write_target("banner.png", target_picture());
  f.browser.pages = {{ALPHA, page_picture(7, true)}};
  std::filesystem::create_directories(f.base.paths.save_dir);
  const std::time_t now = std::time(nullptr);
  std::vector<std::filesystem::path> earlier;
  for (std::time_t t = now; t < now + 3; ++t) {
    for (const auto& path :
         {result_workbook_path(f.base.paths.save_dir, t), run_log_path(f.base.paths.save_dir, t)}) {
      earlier.push_back(path);
      ASSERT_NO_THROW(write_file_atomically(path, "earlier run", 11));
    }
  }
  f.run();
  for (const auto& path : earlier) EXPECT_EQ(test::read_text(path), "earlier run") << path;
  std::vector<std::string> numbered;
  for (const auto& entry : std::filesystem::directory_iterator(f.base.paths.save_dir)) {
    const std::string name = path_to_utf8(entry.path().filename());
    if (std::regex_match(name, std::regex(R"((결과|log)_\d{8}_\d{6}_2\.(xlsx|txt))"))) {
      numbered.push_back(name.substr(0, name.find('_')));
    }
  }
  std::sort(numbered.begin(), numbered.end());
  EXPECT_EQ(numbered, (std::vector<std::string>{"log", "결과"}));
}

TEST(CaptureRun, SiteThatNeverLoadsFailsInEveryPass) {
  RunFixture f;
  f.base.write_sites({ALPHA, BETA});
  f.base.write_target("banner.png", target_picture());
  f.browser.pages = {{ALPHA, page_picture(7, true)}};
  f.browser.before = [](const std::string& op, const std::string& arg) {
    if (op == "navigate" && arg == BETA) throw std::runtime_error("net::ERR_CONNECTION_REFUSED");
  };
  f.stop_at_pause = 3;
  f.run();
  const auto lines = f.rec.lines();
  EXPECT_EQ(count(lines, "\n🌐 사이트 체크: " + ALPHA), 1u);
  EXPECT_EQ(count(lines, "\n🌐 사이트 체크: " + BETA), 3u);
  EXPECT_EQ(count(lines, "⚠️ 로딩 실패: " + BETA), 3u);
  EXPECT_EQ(count(lines, "사유: net::ERR_CONNECTION_REFUSED"), 3u);
  EXPECT_EQ(count(lines, "\n✅ 모든 사이트 캡쳐 완료"), 0u);
  // A failed load closes its page without scrolling or screenshots.
  expect_trace({f.rec.trace.end() - 7, f.rec.trace.end()},
               {"navigate p4 " + BETA + " 30000 domcontentloaded",
                "log:⚠️ 로딩 실패: " + BETA, "log:사유: net::ERR_CONNECTION_REFUSED",
                "close_page p4", "sleep 5", "close_browser", "stop"});
}

// One visit of one site, then a stop during the first pause: the visit's lines after its headline.
TEST(CaptureRun, VisitOutcomes) {
  struct Case {
    const char* name;
    std::optional<cv::Mat> page;  // nullopt: the screenshot file is no picture
    std::function<void(const std::string& op)> before;
    std::function<MatchResult(const cv::Mat&, const std::vector<TargetImage>&)> match;
    std::vector<std::string> lines;
    std::vector<std::string> row;    // the visit's cells in the result workbook from "결과" on
    bool settle_wait_fails = false;  // the 3-second wait after loading throws
    CaptureFacts facts = {};         // what the screenshot found out
  };
  const std::vector<Case> cases = {
      {"score of exactly 0.6 is no detection",
       page_picture(7, true),
       nullptr,
       [](const cv::Mat&, const std::vector<TargetImage>&) {
         return MatchResult{0.6, cv::Point(60, 70), cv::Size(40, 30), "banner.png"};
       },
       {"유사도: 0.6", "기준 유사도 미만 → 미저장"},
       {"미탐지", "banner.png", "n:0.6", "0.6"}},
      {"no target fits into the screenshot",
       noise_image(20, 15, 3),
       nullptr,
       nullptr,
       {"유사도: 0", "기준 유사도 미만 → 미저장"},
       {"미탐지", "", "n:0", "0"}},
      {"screenshot file is no picture",
       std::nullopt,
       nullptr,
       nullptr,
       {"⚠️ 화면 캡처 이미지를 읽지 못했습니다."},
       {"캡처 읽기 실패"}},
      {"script fails; a multi-line message becomes one line",
       page_picture(7, true),
       [](const std::string& op) {
         if (op == "evaluate") throw std::runtime_error("Uncaught\nTypeError: x\n");
       },
       nullptr,
       {"⚠️ 처리 중 오류 발생: " + ALPHA, "사유: Uncaught TypeError: x"},
       {"처리 오류", "", "", "", "", "Uncaught TypeError: x"}},
      {"the wait after loading fails",
       page_picture(7, true),
       nullptr,
       nullptr,
       {"⚠️ 로딩 실패: " + ALPHA, "사유: sleep interrupted"},
       {"로딩 실패", "", "", "", "", "sleep interrupted"},
       true},
      {"screenshot fails",
       page_picture(7, true),
       [](const std::string& op) {
         if (op == "screenshot") throw std::runtime_error("Unable to capture screenshot");
       },
       nullptr,
       {"⚠️ 처리 중 오류 발생: " + ALPHA, "사유: Unable to capture screenshot"},
       {"처리 오류", "", "", "", "", "Unable to capture screenshot"}},
      {"the page went elsewhere and was cut",
       page_picture(7, true),
       nullptr,
       [](const cv::Mat&, const std::vector<TargetImage>&) {
         return MatchResult{0.5, cv::Point(60, 70), cv::Size(40, 30), "banner.png"};
       },
       {"↪️ 페이지가 열린 뒤 다른 주소로 이동했습니다: "
        "https://gamma.test/landed",
        "✂️ 페이지가 너무 커서 잘라서 캡처했습니다: 페이지 전체 "
        "1370×100000 "
        "px "
        "중 "
        "왼쪽 "
        "위 "
        "1370×60000 px",
        "유사도: 0.5", "기준 유사도 미만 → 미저장"},
       {"미탐지", "banner.png", "n:0.5", "0.5", "", "", "", "", "", "", "", "", "",
        "페이지 이동: https://gamma.test/landed; 캡처 잘림: 페이지 전체 1370×100000 px 중 왼쪽 "
        "위 1370×60000 px"},
       false,
       {"https://gamma.test/landed", 1370, 100000, 1370, 60000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    f.base.write_sites({ALPHA});
    f.base.write_target("banner.png", target_picture());
    if (c.page) f.browser.pages[ALPHA] = *c.page;
    f.browser.facts[ALPHA] = c.facts;
    if (c.before)
      f.browser.before = [&c](const std::string& op, const std::string&) { c.before(op); };
    f.env.match = c.match;
    if (c.settle_wait_fails) {
      auto sleep = f.env.sleep;
      f.env.sleep = [sleep](int seconds, const std::function<bool()>& stopped) {
        if (seconds == 3) throw std::runtime_error("sleep interrupted");
        sleep(seconds, stopped);
      };
    }
    f.stop_at_pause = 1;
    f.run();
    auto lines = f.rec.lines();
    const auto headline = std::find(lines.begin(), lines.end(), "\n🌐 사이트 체크: " + ALPHA);
    ASSERT_NE(headline, lines.end());
    EXPECT_EQ(std::vector<std::string>(headline + 1, lines.end()), c.lines);
    EXPECT_EQ(count(f.rec.trace, "close_page p1"), 1u);
    EXPECT_EQ(f.rec.trace.back(), "stop");
    EXPECT_TRUE(f.browser.all_released());
    // Nothing but the screenshot and the run's record in captures/; the record has the visit.
    const RecordFiles record = record_files(f.base.paths.save_dir);
    for (const auto& entry : std::filesystem::directory_iterator(f.base.paths.save_dir)) {
      const auto& name = entry.path();
      EXPECT_TRUE(name.filename() == "temp.png" || name == record.workbook || name == record.log)
          << name;
    }
    EXPECT_EQ(log_file_lines(record.log), f.rec.lines());
    const auto cells = sheet_cells(record.workbook, VISITS_SHEET);
    ASSERT_EQ(cells.size(), 2u);
    expect_visit_row(cells[1], 1, ALPHA, c.row);
  }
}

TEST(CaptureRun, FailedEvidenceLeavesTheSiteDetected) {
  // The first detection comes without a location, which the evidence writer refuses after the
  // detection has been reported.
  RunFixture f;
  f.base.write_sites({ALPHA, BETA});
  f.base.write_target("banner.png", target_picture());
  f.browser.pages = {{ALPHA, page_picture(7, true)}, {BETA, page_picture(9, true)}};
  int searches = 0;
  f.env.match = [&searches](const cv::Mat& screen, const std::vector<TargetImage>& targets) {
    MatchResult result = is_image_match(screen, targets);
    if (++searches == 1) result.location.reset();
    return result;
  };
  f.run();
  auto lines = f.rec.lines();
  const auto found = std::find(lines.begin(), lines.end(), "🔥 발견! (타겟: banner.png)");
  ASSERT_NE(found, lines.end());
  EXPECT_EQ(*(found + 1), "⚠️ 처리 중 오류 발생: " + ALPHA);
  EXPECT_EQ((found + 2)->rfind("사유: ", 0), 0u);
  EXPECT_EQ(count(f.rec.trace, "status:2,1,1,탐지 완료: alpha"), 1u);
  EXPECT_EQ(count(lines, "\n🌐 사이트 체크: " + ALPHA), 1u);
  EXPECT_EQ(count(lines, "탐지 성공: 2건"), 1u);
  EXPECT_EQ(count(f.rec.trace, "sleep 5"), 2u);
}

TEST(CaptureRun, PageThatCannotOpenEndsTheRun) {
  RunFixture f;
  f.base.write_sites({BETA, ALPHA});
  f.base.write_target("banner.png", target_picture());
  f.browser.pages = {{ALPHA, page_picture(7, true)}, {BETA, page_picture(9, false)}};
  int pages_opened = 0;
  f.browser.before = [&](const std::string& op, const std::string&) {
    if (op == "new_page" && ++pages_opened == 2) throw std::runtime_error("browser has gone");
  };
  f.run();
  const auto tail = f.after_banner();
  expect_trace({tail.end() - 7, tail.end()},
               {"progress:0,2", "status:2,1,0,체크 중: alpha", "log:\n🌐 사이트 체크: " + ALPHA,
                "new_page", "close_browser", "stop", "log:❌ 실행 중 오류 발생: browser has gone"});
  EXPECT_TRUE(f.browser.all_released());
}

TEST(CaptureRun, LogThatFailsOnTheFailureLineStillReleasesTheBrowser) {
  RunFixture f;
  f.base.write_sites({ALPHA});
  f.base.write_target("banner.png", target_picture());
  f.browser.before = [](const std::string& op, const std::string&) {
    if (op == "viewport") throw std::runtime_error("browser has gone");
  };
  const LogFn recording = f.rec.log();
  const LogFn log = [&](const std::string& line) {
    if (line.rfind("❌", 0) == 0) throw std::runtime_error("log closed");
    recording(line);
  };
  EXPECT_THROW(run_capture({f.env, log, f.stop, f.rec.status(), f.rec.progress()}),
               std::runtime_error);
  EXPECT_TRUE(f.browser.all_released());
  expect_trace({f.rec.trace.end() - 3, f.rec.trace.end()},
               {"close_page p1", "close_browser", "stop"});
}

// A callback that throws at its n-th call, for every n of a run with a detection, a miss, two
// passes and a stop: preparation hands the failure to the caller; a failure at the start of a
// visit ends the run with its line; one inside the processing is that visit's failure. The
// page, the browser and the client are released every time.
TEST(CaptureRun, CallbackThatThrowsAtAnyCall) {
  auto prepare = [](RunFixture& f) {
    f.base.write_sites({ALPHA, BETA});
    f.base.write_target("banner.png", target_picture());
    f.browser.pages = {{ALPHA, page_picture(7, true)}, {BETA, page_picture(9, false)}};
    f.stop_at_pause = 2;
  };
  std::vector<std::string> calls;  // the callback entries of an undisturbed run
  {
    RunFixture f;
    prepare(f);
    f.run();
    for (const auto& entry : f.rec.trace) {
      if (entry.rfind("log:", 0) == 0 || entry.rfind("status:", 0) == 0 ||
          entry.rfind("progress:", 0) == 0) {
        calls.push_back(entry);
      }
    }
  }
  ASSERT_GT(calls.size(), 20u);
  ASSERT_EQ(count(calls, "log:\n✅ 모든 사이트 캡쳐 완료"), 0u);  // every other call lies in a visit

  for (std::size_t n = 0; n < calls.size(); ++n) {
    const std::string& call = calls[n];
    SCOPED_TRACE("throwing at call " + std::to_string(n) + ": " + call);
    RunFixture f;
    prepare(f);
    std::size_t made = 0;
    auto trip = [&] {
      if (made++ == n) throw std::runtime_error("sink broke");
    };
    const LogFn log_to = f.rec.log();
    const StatusFn status_to = f.rec.status();
    const ProgressFn progress_to = f.rec.progress();
    bool thrown = false;
    try {
      run_capture({f.env,
                   [&](const std::string& line) {
                     trip();
                     log_to(line);
                   },
                   f.stop,
                   [&](int a, int b, int c, const std::string& t) {
                     trip();
                     status_to(a, b, c, t);
                   },
                   [&](int a, int b) {
                     trip();
                     progress_to(a, b);
                   }});
    } catch (const std::runtime_error& e) {
      thrown = true;
      EXPECT_STREQ(e.what(), "sink broke");
    }
    EXPECT_TRUE(f.browser.all_released());
    const auto lines = f.rec.lines();
    const bool in_preparation = n < 8;
    const bool next_is_visit_status =
        n + 1 < calls.size() && calls[n + 1].find("체크 중") != std::string::npos;
    const bool at_visit_start = call.find("체크 중") != std::string::npos ||
                                call.find("🌐") != std::string::npos ||
                                (call.rfind("progress:", 0) == 0 && next_is_visit_status);
    if (in_preparation) {
      EXPECT_TRUE(thrown);
      EXPECT_EQ(f.browser.clients_made, 0);
    } else if (at_visit_start) {
      EXPECT_FALSE(thrown);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "❌ 실행 중 오류 발생: sink broke");
    } else {
      EXPECT_FALSE(thrown);
      const std::string url =
          f.rec.trace.end() != std::find(f.rec.trace.begin(), f.rec.trace.end(),
                                         "log:⚠️ 처리 중 오류 발생: " + ALPHA)
              ? ALPHA
              : BETA;
      const auto failed =
          std::find(lines.begin(), lines.end(), "⚠️ 처리 중 오류 발생: " + url);
      ASSERT_NE(failed, lines.end());
      ASSERT_NE(failed + 1, lines.end());
      EXPECT_EQ(*(failed + 1), "사유: sink broke");
      EXPECT_EQ(f.rec.trace.back(), "stop");
    }
  }
}

// The lines of the run's log file so far; empty while there is none.
std::vector<std::string> logged_so_far(const std::filesystem::path& save_dir) {
  try {
    return log_file_lines(record_files(save_dir).log);
  } catch (const std::exception&) {
    return {};
  }
}

// A program killed during a run leaves a whole workbook with every visit that ended before the
// kill, in order. The run goes on in a child process with the scripted browser and the fake
// clock, and is killed with SIGKILL: once while its fourth visit hangs in navigation, and once
// while it rewrites the workbook visit after visit at full speed.
TEST(CaptureRun, KilledProgramLeavesWholeWorkbookWithEveryFinishedVisit) {
  struct Case {
    const char* name;
    int hang_at_navigation;  // 0: never
    std::size_t kill_after_visits;
  };
  for (const Case& c :
       {Case{"hanging in the fourth visit", 4, 4}, Case{"rewriting at full speed", 0, 12}}) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    f.base.write_sites({ALPHA, BETA});
    f.base.write_target("banner.png", target_picture());
    f.browser.pages = {{ALPHA, page_picture(7, true)}, {BETA, page_picture(9, false)}};
    int navigations = 0;
    f.browser.before = [&](const std::string& op, const std::string&) {
      if (op == "navigate" && ++navigations == c.hang_at_navigation) {
        for (;;) pause();
      }
    };
    const std::string headline = "\n🌐 사이트 체크: ";
    auto visits_begun = [&](const std::vector<std::string>& lines) {
      return static_cast<std::size_t>(std::count_if(
          lines.begin(), lines.end(), [&](auto& line) { return line.rfind(headline, 0) == 0; }));
    };

    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      f.run();
      _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (visits_begun(logged_so_far(f.base.paths.save_dir)) < c.kill_after_visits &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const RecordFiles record = record_files(f.base.paths.save_dir);
    const std::vector<std::string> lines = log_file_lines(record.log);
    const std::size_t begun = visits_begun(lines);
    ASSERT_GE(begun, c.kill_after_visits);
    const auto rows = sheet_cells(record.workbook, VISITS_SHEET);
    ASSERT_FALSE(rows.empty());
    const std::size_t finished = rows.size() - 1;
    // Only the visit under way may be missing.
    if (c.hang_at_navigation != 0) {
      EXPECT_EQ(finished, begun - 1);
    } else {
      EXPECT_TRUE(finished == begun || finished + 1 == begun) << finished << " of " << begun;
    }
    // Alpha is detected in the first pass; beta is missed in every pass.
    for (std::size_t row = 1; row <= finished; ++row) {
      SCOPED_TRACE(row);
      ASSERT_GE(rows[row].size(), 5u);
      const bool alpha = row == 1;
      expect_visit_row({rows[row].begin(), rows[row].begin() + 5},
                       alpha ? 1 : static_cast<int>(row) - 1, alpha ? ALPHA : BETA,
                       {alpha ? "탐지" : "미탐지"});
    }
  }
}

// With the program's confirmation on a page where a creative the page does not show wins
// the search (a photo creative among photos) while another is shown at 0.65: the log is the
// one of the search alone, line for line, and so are the evidence's pixels; the record
// names the shown creative as certain, the notes carry it, the debug image outlines it and
// a crop of its own, marked "_확인", shows it.
TEST(CaptureRun, ConfirmationGoesIntoTheRecordWithoutChangingTheLog) {
  ASSERT_TRUE(ad_pictures_available())
      << "Debian's pictures are missing: run scripts/install-deps.sh";
  const AdSet set = make_ad_set();
  const AdPage& page = set.pages[1];
  const ShownAd& sky = page.shown[1];
  ASSERT_EQ(set.creatives[sky.creative].name, "sky.png");

  std::map<bool, std::vector<std::string>> logs;
  for (const bool confirming : {false, true}) {
    SCOPED_TRACE(confirming);
    RunFixture f;
    f.base.write_sites({ALPHA});
    for (const TargetImage& creative : set.creatives) {
      f.base.write_target(creative.name, creative.image);
    }
    f.browser.pages[ALPHA] = page.screen;
    if (confirming) f.env.confirm = product_environment(f.base.paths).confirm;
    f.run();
    // The runs differ in their folder and their moment, nothing else.
    const std::regex stamp(R"(\d{8}_\d{6})");
    const std::string folder = path_to_utf8(f.base.paths.save_dir);
    for (std::string line : f.rec.lines()) {
      if (const auto at = line.find(folder); at != std::string::npos) {
        line.replace(at, folder.size(), "SAVE_DIR");
      }
      logs[confirming].push_back(std::regex_replace(line, stamp, "STAMP"));
    }
    const RecordFiles record = record_files(f.base.paths.save_dir);
    const auto visits = sheet_cells(record.workbook, VISITS_SHEET);
    const auto summary = sheet_cells(record.workbook, SUMMARY_SHEET);
    ASSERT_EQ(visits.size(), 2u);
    ASSERT_EQ(summary.size(), 2u);
    ASSERT_GE(visits[1].size(), 9u);
    EXPECT_EQ(visits[1][5], "square.png");  // the specified winner, which the page does not show
    const auto shows = [](const cv::Mat& image, const cv::Mat& expected) {
      return image.size() == expected.size() && cv::norm(image, expected, cv::NORM_INF) == 0;
    };
    const std::filesystem::path save_dir = f.base.paths.save_dir;
    const std::filesystem::path evidence = save_dir / utf8_to_path(visits[1][8]);
    const std::string comment = read_png_with_pil(evidence, evidence).text.at("Comment");
    std::smatch at;
    ASSERT_TRUE(std::regex_search(comment, at, std::regex(R"(검출 영역: x=\d+ y=(\d+))")));
    const int top = std::min(std::stoi(at[1]), page.screen.rows - 970);
    EXPECT_TRUE(shows(read_image(evidence), page.screen(cv::Rect(0, top, 1370, 970))));
    if (!confirming) {
      EXPECT_EQ(visits[1].size(), 9u);
      EXPECT_EQ(summary[1].size(), 8u);
      EXPECT_EQ(comment.find("확인"), std::string::npos);
      continue;
    }
    ASSERT_EQ(visits[1].size(), 17u);
    EXPECT_EQ(std::vector<std::string>(visits[1].begin() + 10, visits[1].begin() + 12),
              (std::vector<std::string>{"확실", "sky.png"}));
    EXPECT_GE(std::stod(visits[1][12].substr(2)), CERTAIN_SCORE);
    EXPECT_EQ(visits[1][13], "n:0.65");
    EXPECT_EQ(visits[1][14], "x=1030 y=900 w=104 h=390");
    const std::string extra = visits[1][16];
    EXPECT_TRUE(std::regex_match(extra, std::regex(R"(alpha_sky_\d{8}_\d{6}_확인\.png)"))) << extra;
    EXPECT_TRUE(shows(read_image(save_dir / utf8_to_path(extra)),
                      page.screen(cv::Rect(0, page.screen.rows - 970, 1370, 970))));
    EXPECT_EQ(std::vector<std::string>(summary[1].begin() + 8, summary[1].end()),
              std::vector<std::string>(visits[1].begin() + 10, visits[1].begin() + 16));
    EXPECT_NE(comment.find(" / 확인: 타겟: sky.png, "), std::string::npos) << comment;
    EXPECT_NE(comment.find(", 판정: 확실"), std::string::npos) << comment;
    const cv::Mat debug = read_image(save_dir / "debug_alpha.png");
    EXPECT_EQ(debug.at<cv::Vec3b>(sky.box.y + 100, sky.box.x), cv::Vec3b(255, 0, 255));
  }
  EXPECT_EQ(logs[true], logs[false]);
}

}  // namespace
}  // namespace vantrel::test
