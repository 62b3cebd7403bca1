// Tear sheets and the run's report as a client receives them: PNG files checked by pngcheck and
// decoded, the report read back by poppler (pdfinfo, pdffonts, pdftotext) and rendered
// (pdftoppm), after a run with a scripted browser and the real matcher and evidence writer.

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "capture_run_fixture.h"
#include "engine/matching/image_io.h"
#include "engine/matching/match_confirmation.h"
#include "engine/record/png_text.h"
#include "os/fs_util.h"
#include "report/run_report.h"
#include "report/tear_sheet.h"
#include "report_support.h"
#include "support/image_files.h"
#include "support/pil_png.h"
#include "support/temp_dir.h"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;
using L = TearSheetLayout;

// Drives the tear-sheet drawing, the PDF report and a whole capture run, then judges the files
// left on disk with outside tools as well as the project's own readers. Synthetic pages with a
// known masthead, body colour and ad position let the pixel helpers predict what each panel of a
// sheet must show. The run tests feed those pages through a scripted browser, whose navigation
// count also decides when the first of them stops. The PDF helpers turn the poppler tools' output
// into page counts, font lists and text. One start time is shared by a run and the checks after
// it, because the output paths are derived from it.
const cv::Vec3b HEADER_BGR(40, 160, 230);
const cv::Vec3b BODY_BGR(235, 235, 235);

// A page as a browser captures it: a coloured masthead over a plain body, with `ad` at `at`.
cv::Mat page_with(const cv::Mat& ad, cv::Point at, int height = 2600) {
  // cv::Mat takes rows before columns, so this is 1370 wide and `height` tall. The ad must be
  // CV_8UC3 and lie wholly inside it: OpenCV throws for a rectangle that leaves the image. The
  // 4000-row page exists for an ad at y 3200, which the default height could not hold.
  cv::Mat page(height, 1370, CV_8UC3, cv::Scalar(BODY_BGR[0], BODY_BGR[1], BODY_BGR[2]));
  page(cv::Rect(0, 0, 1370, 120)).setTo(cv::Scalar(HEADER_BGR[0], HEADER_BGR[1], HEADER_BGR[2]));
  // The sub-image shares the page's pixels, so copying into it paints the page itself.
  ad.copyTo(page(cv::Rect(at, ad.size())));
  return page;
}

// Each channel is compared on its own. With tolerance 6, (46, 154, 230) still counts as the
// masthead's (40, 160, 230), but (47, 160, 230) does not.
bool near(const cv::Vec3b& a, const cv::Vec3b& b, int tolerance = 6) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(int(a[c]) - int(b[c])) > tolerance) return false;
  }
  return true;
}

// Turns 0xRRGGBB into OpenCV's blue-first order: 0xF8FAFC becomes (0xFC, 0xFA, 0xF8).
cv::Vec3b bgr(unsigned rgb) { return cv::Vec3b(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF); }

// Reads pixels as Vec3b, so the image must have three 8-bit channels. Tolerance 0 counts exact
// matches only.
int count_near(const cv::Mat& image, const cv::Vec3b& colour, int tolerance = 6) {
  int n = 0;
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) n += near(image.at<cv::Vec3b>(y, x), colour, tolerance);
  }
  return n;
}

// Returns a view into the image, not a copy, and throws if the rectangle leaves it. Width and
// height are used because QRect's right() and bottom() are one less than x plus width and y plus
// height.
cv::Mat part(const cv::Mat& image, const QRect& r) {
  return image(cv::Rect(r.x(), r.y(), r.width(), r.height()));
}

void expect_pngcheck_passes(const fs::path& png) {
  const CommandResult check = run_command("pngcheck -q " + shell_quoted(path_to_utf8(png)));
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST(TearSheet, CaptionBandIsOursAndThePanelsShowTheMastheadAndTheOutlinedAd) {
  ensure_gui();
  // An ad of four flat quarters, which any scaling keeps at their centres.
  const std::vector<cv::Vec3b> quarters{{0, 0, 200}, {0, 180, 0}, {200, 0, 0}, {0, 200, 200}};
  cv::Mat ad(250, 300, CV_8UC3);
  // q % 2 picks the column and q / 2 the row, so q = 3 fills the rectangle at (150, 125), the
  // lower right quarter. The sampling loop further down uses the same numbering.
  for (int q = 0; q < 4; ++q) {
    ad(cv::Rect((q % 2) * 150, (q / 2) * 125, 150, 125))
        .setTo(cv::Scalar(quarters[q][0], quarters[q][1], quarters[q][2]));
  }
  // The same rectangle places the ad in the page and is reported as the match, so the expected
  // panel positions can be computed from it.
  const cv::Rect match(520, 1500, 300, 250);
  const cv::Mat page = page_with(ad, match.tl());

  TearSheetFacts facts;
  facts.url = "https://news.example.kr/article/1";
  // Differs from url on purpose: the Source note checked at the end must hold the address in url,
  // not this one.
  facts.moved_to = "https://news.example.kr/article/1?page=2";
  facts.captured_at = 1799066065;
  facts.target_name = "배너.png";
  facts.target = ad;
  facts.similarity = 0.998;
  facts.match = match;
  facts.confirmed = ConfirmedMatch{"배너.png", 0.9991, 1.0, match, 1.0, true};
  facts.evidence_name = "example_배너_20270104_213425.png";
  facts.evidence_sha256 = std::string(64, 'a');
  facts.debug_name = "debug_example.png";
  facts.debug_sha256 = std::string(64, 'b');

  const TempDir dir;
  const fs::path evidence = dir / utf8_to_path(facts.evidence_name);
  const fs::path path = tear_sheet_path(evidence);
  EXPECT_EQ(path_to_utf8(path.filename()), "example_배너_20270104_213425_증빙.png");
  // The facts go in twice, once for the drawing and once for saving, where the file's text notes
  // checked below are written.
  save_tear_sheet(draw_tear_sheet(facts, page), facts, path);

  expect_pngcheck_passes(path);
  const cv::Mat sheet = read_image(path);
  // These are assertions because the panels are cut at fixed layout positions below, and a cut
  // outside a smaller image would throw.
  ASSERT_EQ(sheet.cols, L::WIDTH);
  ASSERT_EQ(sheet.rows, L::HEIGHT);

  // The band is ours: its colour over its top edge and most of its area, text aside, and none of
  // the page's colours in it (left of the target's thumbnail, which is the ad's own picture).
  const cv::Mat band = part(sheet, L::band());
  // With tolerance 0 every pixel of the top 12 rows must be the band's exact colour, so the count
  // has to equal the full area.
  EXPECT_EQ(count_near(band(cv::Rect(0, 0, band.cols, 12)), bgr(BAND_RGB), 0), band.cols * 12);
  EXPECT_GT(count_near(band, bgr(BAND_RGB), 0), band.cols * band.rows / 2);
  const cv::Mat captions = band(cv::Rect(0, 0, L::WIDTH - L::MARGIN - 240, band.rows));
  EXPECT_EQ(count_near(captions, HEADER_BGR), 0);
  // Hangul and the values were drawn: light text on the band.
  EXPECT_GT(count_near(band, bgr(0xF8FAFC), 40), 2000);

  // The first viewport, scaled to the panel's width: the masthead on top, the body below it.
  const cv::Mat first = part(sheet, L::first_panel());
  const double scale = double(L::PANEL_WIDTH) / 1370;
  // Row 60 of the page is the middle of the 120-row masthead, and row 600 is well below it. Both
  // are multiplied by the panel's scale before sampling.
  EXPECT_TRUE(near(first.at<cv::Vec3b>(int(60 * scale), L::PANEL_WIDTH / 2), HEADER_BGR));
  EXPECT_TRUE(near(first.at<cv::Vec3b>(int(600 * scale), L::PANEL_WIDTH / 2), BODY_BGR));
  // The ad, far below the first viewport, is not in it.
  EXPECT_EQ(count_near(first, bgr(OUTLINE_RGB), 40), 0);

  // The region around the match: the ad at a size where it shows, outlined just outside it.
  const cv::Rect region = match_region(page.size(), match);
  // The intersection equals the match only if the region contains all of it.
  EXPECT_EQ(region & match, match);
  const cv::Mat around = part(sheet, L::match_panel());
  // The smallest of the three factors fits both sides of the region into the panel, and the 1.0
  // keeps a small region from being enlarged.
  const double fit = std::min(
      {1.0, double(L::PANEL_WIDTH) / region.width, double(L::PANEL_HEIGHT) / region.height});
  // The match is 300 wide, so this requires a scale of at least one half.
  EXPECT_GE(match.width * fit, 150);
  // The region is expected to be centred across the panel but to start at its top edge, which is
  // why only x gets an offset.
  const int x0 = (L::PANEL_WIDTH - int(region.width * fit)) / 2;
  const cv::Rect shown(x0 + int((match.x - region.x) * fit), int((match.y - region.y) * fit),
                       int(match.width * fit), int(match.height * fit));
  for (int q = 0; q < 4; ++q) {
    SCOPED_TRACE(q);
    // Gives the points at one and three quarters of each side. For a shown width of 300 these are
    // 75 and 225, the centres of the two columns, far from edges that scaling blurs.
    const cv::Point centre(shown.x + shown.width * (1 + 2 * (q % 2)) / 4,
                           shown.y + shown.height * (1 + 2 * (q / 2)) / 4);
    EXPECT_TRUE(near(around.at<cv::Vec3b>(centre), quarters[q]));
  }
  // Asks for more than the match's perimeter at three pixels thick: a match shown at 300 by 250
  // needs over 3300 outline pixels.
  EXPECT_GT(count_near(around, bgr(OUTLINE_RGB), 40), 2 * (shown.width + shown.height) * 3);
  // The outline lies outside the match: none of it covers the ad's pixels.
  EXPECT_EQ(count_near(around(shown + cv::Size(-4, -4) + cv::Point(2, 2)), bgr(OUTLINE_RGB), 40),
            0);

  // Its notes say where it comes from, in the evidence's terms.
  const PilPng read = read_png_with_pil(path, path);
  EXPECT_EQ(read.text.at("Source"), facts.url);
  EXPECT_EQ(read.text.at("Creation Time"), rfc1123_local_time(facts.captured_at));
}

TEST(TearSheet, MatchRegionHoldsTheMatchWithRoomInsideTheScreenshot) {
  struct Case {
    const char* name;
    cv::Size screen;
    cv::Rect match;
  };
  // The cases press the region against the screenshot's edges: no room above and to the left, none
  // below and to the right, no spare width at all, and a page only 400 rows tall.
  const std::vector<Case> cases = {
      {"in the middle", {1370, 5000}, {500, 2000, 300, 250}},
      {"at the top left", {1370, 5000}, {0, 0, 160, 600}},
      {"at the bottom right", {1370, 3000}, {1210, 2400, 160, 600}},
      {"wider than the panel", {1370, 4000}, {0, 900, 1370, 200}},
      {"on a short page", {1370, 400}, {100, 100, 728, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Rect region = match_region(c.screen, c.match);
    EXPECT_EQ(region & c.match, c.match);
    // The region must not reach outside the screenshot, since it is used to cut pixels from it.
    EXPECT_EQ(region & cv::Rect({0, 0}, c.screen), region);
    // The 240 extra pixels are required in total, not per side, so a match in a corner must get
    // them from the sides that have room. On the short page the width must reach 728 + 240 = 968;
    // for the 1370-wide match the requirement is capped at the screenshot's 1370.
    EXPECT_GE(region.width, std::min(c.screen.width, c.match.width + 240));
    EXPECT_GE(region.height, std::min(c.screen.height, c.match.height + 240));
  }
}

// A browser that shows the picture given for each address and refuses the others; counts the
// addresses it was sent to.
BrowserOps scripted_browser(std::map<std::string, cv::Mat> pages, int& navigations) {
  // The navigate and screenshot callbacks outlive this function and must see the same current
  // address, so they share ownership of it.
  auto current = std::make_shared<std::string>();
  BrowserOps ops;
  ops.start = [] {};
  ops.launch = [](const std::optional<std::string>&) {};
  ops.new_page = [] { return std::string("p"); };
  ops.set_viewport = [](const std::string&, int, int) {};
  // The pictures are captured by copy but the counter by reference, so the caller's counter must
  // outlive the returned operations.
  ops.navigate = [pages, current, &navigations](const std::string&, const std::string& url,
                                                std::chrono::milliseconds, const std::string&) {
    // Counted before the address is looked up, so a refused address counts as well; the run's stop
    // condition relies on that.
    ++navigations;
    if (!pages.contains(url)) {
      throw std::runtime_error("서버가 연결을 거부했습니다 (net::ERR_CONNECTION_REFUSED)");
    }
    *current = url;
  };
  ops.evaluate = [](const std::string&, const std::string&) {};
  // Gives the picture of the last address that loaded. A refused navigation leaves the current
  // address as it was, and at() throws if nothing has loaded yet.
  ops.screenshot = [pages, current](const std::string&, const fs::path& path) {
    if (!test::write_image(path, pages.at(*current))) throw std::runtime_error("screenshot");
    return CaptureFacts{};
  };
  ops.close_page = [](const std::string&) {};
  ops.close_browser = [] {};
  ops.stop = [] {};
  return ops;
}

// Blank lines are kept, but a final line feed adds no empty line at the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Page 0 means the whole document. Page 3 adds "-f 3 -l 3", which limits the output to that page,
// and the closing "-" sends the text to standard output.
std::string pdf_text(const fs::path& pdf, int page = 0) {
  const std::string pages =
      page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : std::string();
  const CommandResult text =
      run_command("pdftotext -enc UTF-8" + pages + " " + shell_quoted(path_to_utf8(pdf)) + " -");
  EXPECT_EQ(text.status, 0) << text.output;
  return text.output;
}

// Every font of the PDF as pdffonts lists it: the name and whether it is embedded.
std::map<std::string, bool> pdf_fonts(const fs::path& pdf) {
  const CommandResult fonts = run_command("pdffonts " + shell_quoted(path_to_utf8(pdf)));
  EXPECT_EQ(fonts.status, 0) << fonts.output;
  const std::vector<std::string> lines = lines_of(fonts.output);
  std::map<std::string, bool> out;
  // name, type (one or two words), encoding, then emb sub uni object ID.
  const std::regex row(R"((\S+)\s+.*\s(yes|no)\s+(yes|no)\s+(yes|no)\s+\d+\s+\d+\s*)");
  // The first two lines are the column titles and the dashes beneath them.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::smatch m;
    // Only digits may follow the three yes/no columns in the pattern, so the second group is
    // always the emb column, even when the type has two words. Lines of another shape are passed
    // over.
    if (std::regex_match(lines[i], m, row)) out[m.str(1)] = m.str(2) == "yes";
  }
  return out;
}

// Returns -1 when pdfinfo prints no page count. The full output is handed over before that search,
// so a caller can show it either way.
int pdf_pages(const fs::path& pdf, std::string* info_text = nullptr) {
  const CommandResult info = run_command("pdfinfo " + shell_quoted(path_to_utf8(pdf)));
  EXPECT_EQ(info.status, 0) << info.output;
  if (info_text) *info_text = info.output;
  std::smatch m;
  if (!std::regex_search(info.output, m, std::regex(R"(Pages:\s+(\d+))"))) return -1;
  return std::stoi(m.str(1));
}

std::string sha256sum(const fs::path& file) {
  const CommandResult sum = run_command("sha256sum " + shell_quoted(path_to_utf8(file)));
  EXPECT_EQ(sum.status, 0) << sum.output;
  // sha256sum prints the 64 hex digits first and the file name after them.
  return sum.output.substr(0, 64);
}

TEST(RunReport, RunLeavesATearSheetPerDetectionAndAReportThatReadsAndPrints) {
  ensure_gui();
  BaseFolder base;
  const cv::Mat banner = noise_image(300, 250, 11);
  const std::string near_top = "https://near-top.test/";
  const std::string deep = "https://deep.test/page";
  const std::string plain = "https://plain.test/";
  const std::string refused = "https://refused.test/";
  base.write_sites({near_top, deep, plain, refused});
  base.write_target("banner.png", banner);
  // The plain page carries a picture of the banner's size made with 99 instead of 11, so it must
  // end up as not detected. The refused address has no entry, which makes its navigation throw.
  std::map<std::string, cv::Mat> pages{{near_top, page_with(banner, {900, 400})},
                                       {deep, page_with(banner, {100, 3200}, 4000)},
                                       {plain, page_with(noise_image(300, 250, 99), {500, 500})}};

  FakeClock clock;
  Recorder rec;
  StopEvent stop;
  int navigations = 0;
  RunEnvironment env =
      test_environment(base, clock, [&] { return scripted_browser(pages, navigations); });
  env.confirm = confirm_match;
  // The run stops in its first pause, after one pass.
  env.sleep = [&](int seconds, const std::function<bool()>&) {
    clock.seconds += seconds;
    // Relies on one navigation per site: three pages and the refused address make four.
    if (navigations == 4) stop.set();
  };
  const std::time_t start = std::time(nullptr);
  auto report = std::make_shared<RunReport>(base.paths.save_dir, start, rec.log());
  // The report has to hook itself into the environment before the run is started with it.
  RunReport::install(env, report);
  run_capture({env, rec.log(), stop, {}, {}, start});

  const fs::path& captures = base.paths.save_dir;
  std::vector<fs::path> evidence;
  std::vector<fs::path> sheets;
  for (const auto& entry : fs::directory_iterator(captures)) {
    const std::string name = path_to_utf8(entry.path().filename());
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    // The sheet's suffix is tested first because a sheet's name is its evidence's name plus that
    // suffix, so it contains "_banner_" too.
    if (name.ends_with("_증빙.png")) {
      sheets.push_back(entry.path());
    } else if (name.find("_banner_") != std::string::npos) {
      evidence.push_back(entry.path());
    }
  }
  // Directory order is unspecified. Sorting both lists puts each sheet at the index of the
  // evidence it is derived from.
  std::sort(evidence.begin(), evidence.end());
  std::sort(sheets.begin(), sheets.end());
  ASSERT_EQ(evidence.size(), 2u) << ::testing::PrintToString(rec.lines());
  ASSERT_EQ(sheets.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(sheets[i]);
    EXPECT_EQ(sheets[i], tear_sheet_path(evidence[i]));
    expect_pngcheck_passes(sheets[i]);
    const cv::Mat sheet = read_image(sheets[i]);
    EXPECT_EQ(sheet.size(), cv::Size(L::WIDTH, L::HEIGHT));
    // The masthead of the page in the first panel.
    const cv::Mat first = part(sheet, L::first_panel());
    EXPECT_TRUE(near(first.at<cv::Vec3b>(20, L::PANEL_WIDTH / 2), HEADER_BGR));
  }
  // The evidence images keep what the evidence writer gives them: the viewport-sized crop.
  for (const fs::path& image : evidence) {
    EXPECT_EQ(read_image(image).size(), cv::Size(1370, 970)) << image;
  }

  const fs::path pdf = report->path();
  ASSERT_EQ(pdf, run_report_path(captures, start));
  EXPECT_TRUE(
      std::regex_match(path_to_utf8(pdf.filename()), std::regex(R"(보고서_\d{8}_\d{6}\.pdf)")));
  std::string info;
  EXPECT_EQ(pdf_pages(pdf, &info), 4);  // cover, site table, two detections
  // A4 on its side is about 841.9 by 595.3 points, so the pattern takes 841 or 842 with optional
  // decimals; an upright page would list 595 first.
  EXPECT_TRUE(std::regex_search(
      info, std::regex(R"(Page size:\s+84[12](\.\d+)? x 595(\.\d+)? pts \(A4\))")))
      << info;
  const std::map<std::string, bool> fonts = pdf_fonts(pdf);
  // Without this, an empty font list would pass the loop below unchecked.
  EXPECT_FALSE(fonts.empty());
  for (const auto& [name, embedded] : fonts) EXPECT_TRUE(embedded) << name;

  const std::string cover = pdf_text(pdf, 1);
  EXPECT_TRUE(std::regex_search(cover, std::regex(R"(1\s*/\s*4)"))) << cover;
  for (const char* text : {"광고 게재 확인 보고서", "실행 시작", "마지막 갱신", "banner.png"}) {
    EXPECT_NE(cover.find(text), std::string::npos) << text << "\n" << cover;
  }
  const std::string table = pdf_text(pdf, 2);
  for (const std::string& text : {near_top, deep, plain, refused, std::string("미탐지"),
                                  std::string("접속 실패: 서버가 연결을 거부했습니다")}) {
    EXPECT_NE(table.find(text), std::string::npos) << text << "\n" << table;
  }
  for (int page = 3; page <= 4; ++page) {
    SCOPED_TRACE(page);
    const std::string text = pdf_text(pdf, page);
    // The report's pages follow the order of the visits, near-top first, while the evidence is
    // sorted by name. If near-top sorted first, page 3 pairs with index 0; otherwise 4 - page
    // gives index 1 for page 3 and index 0 for page 4.
    const fs::path& image = evidence[0].filename().string().find("near-top") != std::string::npos
                                ? evidence[page - 3]
                                : evidence[4 - page];
    EXPECT_NE(text.find(path_to_utf8(image.filename())), std::string::npos) << text;
    // The digest is computed afresh from the file on disk, so the printed one must belong to the
    // image as it was left.
    EXPECT_NE(text.find(sha256sum(image)), std::string::npos) << text;
  }

  // Rendered by poppler: four landscape pages.
  const TempDir out;
  // Writes one PNG per page into a folder of its own, so that counting the files counts the pages.
  const CommandResult render =
      run_command("pdftoppm -r 30 -png " + shell_quoted(path_to_utf8(pdf)) + " " +
                  shell_quoted(path_to_utf8(out / "page")));
  ASSERT_EQ(render.status, 0) << render.output;
  int rendered = 0;
  for (const auto& entry : fs::directory_iterator(out.path())) {
    const cv::Mat image = read_image(entry.path());
    ASSERT_FALSE(image.empty()) << entry.path();
    EXPECT_GT(image.cols, image.rows);
    ++rendered;
  }
  EXPECT_EQ(rendered, 4);
}

TEST(RunReport, HooksThatFailAreLoggedAndTheRunGoesOnWithItsRecord) {
  BaseFolder base;
  const cv::Mat banner = noise_image(300, 250, 11);
  const std::string first = "https://first.test/";
  const std::string second = "https://second.test/";
  base.write_sites({first, second});
  base.write_target("banner.png", banner);
  const std::map<std::string, cv::Mat> pages{{first, page_with(banner, {900, 400})},
                                             {second, page_with(banner, {100, 1200})}};
  FakeClock clock;
  Recorder rec;
  StopEvent stop;
  int navigations = 0;
  RunEnvironment env =
      test_environment(base, clock, [&] { return scripted_browser(pages, navigations); });
  // Throws for both detections, so two log lines are expected later.
  env.on_detection = [](const DetectionFacts&) {
    throw std::runtime_error("증빙을 그릴 수 없습니다");
  };
  int records = 0;
  env.on_record = [&records](const RecordFacts& record) {
    // Call n must carry n rows: none at the start, then one, then two. The counter moves on before
    // the second call throws, so the third call also proves that no row was lost to the failure.
    EXPECT_EQ(record.rows.size(), static_cast<std::size_t>(records));
    if (records++ == 1) throw std::runtime_error("보고서를 쓸 수 없습니다");
  };
  const std::time_t start = std::time(nullptr);
  run_capture({env, rec.log(), stop, {}, {}, start});

  EXPECT_EQ(records, 3);  // at the start and after each visit
  const std::vector<std::string> lines = rec.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "⚠️ 증빙 이미지 저장 실패: 증빙을 그릴 수 없습니다"),
            2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "⚠️ 보고서 갱신 실패: 보고서를 쓸 수 없습니다"),
            1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "\n✅ 모든 사이트 캡쳐 완료"), lines.end());
  const auto visits = sheet_cells(result_workbook_path(base.paths.save_dir, start), VISITS_SHEET);
  // The header row plus one row per visit. Both visits must still read as detected although
  // neither tear sheet could be drawn.
  ASSERT_EQ(visits.size(), 3u);
  EXPECT_EQ(visits[1][4], "탐지");
  EXPECT_EQ(visits[2][4], "탐지");
}

TEST(RunReport, LongSiteTableGoesOnOverPagesWithItsHeaderOnEach) {
  ensure_gui();
  ReportFacts facts;
  facts.run_start = 1799066065;
  facts.updated_at = facts.run_start + 600;
  for (int i = 0; i < 80; ++i) {
    // Every seventh address gets a 150-letter path that has to wrap, which makes the row heights
    // uneven where pages break.
    facts.urls.push_back("https://site-" + std::to_string(i) + ".example.kr/" +
                         std::string(i % 7 == 0 ? 150 : 10, 'a' + i % 26));
  }
  // Only the first 40 of the 80 sites have a visit, so the table must also list sites without one.
  // Every third visit is a load failure with a reason; the others carry a similarity instead.
  for (int i = 0; i < 40; ++i) {
    VisitRow row;
    row.pass = 1;
    row.url = facts.urls[i];
    row.started = facts.run_start + i;
    row.started_at = record_time_text(row.started);
    row.result = i % 3 == 0 ? VisitResult::load_failed : VisitResult::not_detected;
    row.reason = i % 3 == 0 ? "주소의 도메인을 찾을 수 없습니다 (net::ERR_NAME_NOT_RESOLVED)" : "";
    if (row.result == VisitResult::not_detected) row.similarity = 0.1;
    facts.rows.push_back(row);
  }
  const TempDir dir;
  const fs::path pdf = dir / "report.pdf";
  write_run_report(pdf, facts);
  const int pages = pdf_pages(pdf);
  // The cover and at least two table pages; with a single table page the repeated header would go
  // untested.
  ASSERT_GE(pages, 3);
  std::string all;
  for (int page = 2; page <= pages; ++page) {
    SCOPED_TRACE(page);
    const std::string text = pdf_text(pdf, page);
    // This text is a heading of the site table, looked for on each page after the cover.
    EXPECT_NE(text.find("마지막 방문"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex(std::to_string(page) + R"(\s*/\s*)" + std::to_string(pages))));
    all += text;
  }
  // Every site is in the table once; addresses may be wrapped, so their hosts are looked for.
  for (int i = 0; i < 80; ++i) {
    // The dot after the number keeps site-1 from being found inside site-10.
    const std::string host = "site-" + std::to_string(i) + ".example.kr";
    EXPECT_NE(all.find(host), std::string::npos) << host;
  }
}

}  // namespace
}  // namespace vantrel::test
