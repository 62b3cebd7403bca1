#include "engine/record/evidence_writer.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine/matching/image_io.h"
#include "os/fs_util.h"
#include "os/local_time.h"
#include "os/platform.h"
#include "support/pil_png.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using vantrel::MatchResult;
using vantrel::test::TempDir;

namespace {

// A screenshot whose every pixel tells its own position: B and G hold the row, R (and the
// alpha of a four-channel shot) the column, so any shift of the crop shows.
cv::Mat position_picture(int width, int height, int channels) {
  cv::Mat image(height, width, CV_8UC(channels));
  for (int y = 0; y < height; ++y) {
    auto* row = image.ptr<uchar>(y);
    for (int x = 0; x < width; ++x) {
      uchar* px = row + x * channels;
      px[0] = static_cast<uchar>(y & 0xFF);
      px[1] = static_cast<uchar>(y >> 8);
      px[2] = static_cast<uchar>(x & 0xFF);
      if (channels == 4) px[3] = static_cast<uchar>(128 + (x >> 8));
    }
  }
  return image;
}

void write_png(const fs::path& path, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(cv::imencode(".png", image, bytes));
  ASSERT_NO_THROW(vantrel::write_file_atomically(path, bytes.data(), bytes.size()));
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

MatchResult match_at(int x, int y, int w, int h, const std::string& target = "banner.png") {
  MatchResult match;
  match.similarity = 0.9;
  match.location = cv::Point(x, y);
  match.size = cv::Size(w, h);
  match.target_name = target;
  return match;
}

std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(vantrel::path_to_utf8(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string now_stamp() { return vantrel::format_local_time(std::time(nullptr), "%Y%m%d_%H%M%S"); }

// A screenshot file in `dir` and the image the run would have decoded from it.
struct Shot {
  fs::path file;
  cv::Mat screen;
};

Shot make_shot(const fs::path& dir, const cv::Mat& pixels) {
  Shot shot{dir / "temp.png", {}};
  write_png(shot.file, pixels);
  shot.screen = vantrel::read_image(shot.file);
  return shot;
}

}  // namespace

TEST(EvidenceWriter, SafeFileNamePartReplacesWhatWindowsForbids) {
  const std::pair<std::string, std::string> cases[] = {
      {"localhost:81", "localhost_81"},
      {"HTTPS:", "HTTPS_"},
      {R"(a\b/c:d*e?f"g<h>i|j)", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("tab\tnl\ncr\rnul") + '\0' + "del\x7f" + "esc\x1b", "tab_nl_cr_nul_del_esc_"},
      {"광고 배너 (1).final", "광고 배너 (1).final"},
      {"", ""},
  };
  for (const auto& [text, safe] : cases) {
    EXPECT_EQ(vantrel::safe_file_name_part(text), safe) << text;
  }
}

// The evidence box for short, narrow, tall and wide screenshots, in the file's own format.
TEST(EvidenceWriter, CropsOneViewportFromTheLeftEdgeAtTheMatchHeight) {
  struct Case {
    const char* what;
    int width, height, channels;
    cv::Point location;
    cv::Rect box;  // x, y, w, h
  };
  const Case cases[] = {
      {"room below the match", 1500, 3000, 3, {40, 500}, {0, 500, 1370, 970}},
      {"match ends exactly at the bottom", 1370, 2000, 3, {0, 1030}, {0, 1030, 1370, 970}},
      {"match near the bottom", 1500, 3000, 3, {40, 2500}, {0, 2030, 1370, 970}},
      {"exactly one viewport", 1370, 970, 3, {40, 600}, {0, 0, 1370, 970}},
      {"short page", 1370, 800, 3, {40, 500}, {0, 0, 1370, 800}},
      {"narrow page", 800, 2000, 4, {10, 100}, {0, 100, 800, 970}},
      {"short and narrow", 300, 200, 4, {5, 5}, {0, 0, 300, 200}},
      {"wide page, match right of the cut", 2000, 1200, 4, {1500, 100}, {0, 100, 1370, 970}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const cv::Mat pixels = position_picture(c.width, c.height, c.channels);
    Shot shot = make_shot(tmp.path(), pixels);
    const fs::path evidence =
        vantrel::save_evidence(shot.screen, shot.file, match_at(c.location.x, c.location.y, 50, 20),
                               "https://www.example.com/", tmp.path())
            .evidence;
    const cv::Mat written = vantrel::read_image(evidence, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(written.channels(), c.channels);
    EXPECT_TRUE(same_pixels(written, pixels(c.box))) << written.size() << " vs " << c.box;
  }
}

TEST(EvidenceWriter, NamesFilesAfterDomainTargetAndTime) {
  struct Case {
    std::string url, target, debug_name, evidence_prefix;
  };
  const Case cases[] = {
      {"https://www.example.com/", "banner.png", "debug_example.png", "example_banner_"},
      {"https://www.example.com/", "summer.sale.JPG", "debug_example.png", "example_summer.sale_"},
      {"https://www.example.com/", ".png", "debug_example.png", "example_.png_"},
      {"https://www.example.com/", "noext", "debug_example.png", "example_noext_"},
      {"localhost:81/x", "a|b.png", "debug_localhost_81.png", "localhost_81_a_b_"},
      {"https://광고.example.kr/", "배너.jpg", "debug_광고.png", "광고_배너_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " on " + c.url);
    TempDir tmp;
    const fs::path save_dir = tmp / "captures";
    fs::create_directory(save_dir);
    Shot shot = make_shot(tmp.path(), position_picture(400, 300, 3));

    const std::string before = now_stamp();
    const fs::path evidence =
        vantrel::save_evidence(shot.screen, shot.file, match_at(10, 20, 30, 40, c.target), c.url,
                               save_dir)
            .evidence;
    const std::string after = now_stamp();

    const std::string name = vantrel::path_to_utf8(evidence.filename());
    EXPECT_EQ(evidence, save_dir / evidence.filename());
    ASSERT_EQ(name.rfind(c.evidence_prefix, 0), 0u) << name;
    const std::string stamp = name.substr(c.evidence_prefix.size());
    ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{8}_\d{6}\.png)"))) << name;
    EXPECT_GE(stamp.substr(0, 15), before);
    EXPECT_LE(stamp.substr(0, 15), after);
    std::vector<std::string> expected = {c.debug_name, name};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(file_names(save_dir), expected);
  }
}

// Two detections on one label within one second (or a clock set back) give one evidence name:
// the later one is numbered, the earlier proof stays as it was. The debug image is replaced.
TEST(EvidenceWriter, AnEvidenceNameThatStandsAlreadyIsNumberedAndTheEarlierProofStays) {
  TempDir tmp;
  const fs::path save_dir = tmp / "captures";
  fs::create_directory(save_dir);
  // The earlier proof under the names of this second and the next two, whichever the save
  // falls in.
  const std::time_t now = std::time(nullptr);
  std::vector<fs::path> earlier;
  for (std::time_t t = now; t < now + 3; ++t) {
    earlier.push_back(
        save_dir / vantrel::utf8_to_path("example_banner_" +
                                         vantrel::format_local_time(t, "%Y%m%d_%H%M%S") + ".png"));
    ASSERT_NO_THROW(vantrel::write_file_atomically(earlier.back(), "earlier proof", 13));
  }
  std::set<std::string> names;
  for (int save = 0; save < 2; ++save) {
    Shot shot = make_shot(tmp.path(), position_picture(400, 300, 3));
    const fs::path evidence =
        vantrel::save_evidence(shot.screen, shot.file, match_at(10, 20, 30, 40, "banner.png"),
                               "https://www.example.com/", save_dir)
            .evidence;
    const std::string name = vantrel::path_to_utf8(evidence.filename());
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(example_banner_\d{8}_\d{6}_[23]\.png)")))
        << name;
    EXPECT_FALSE(vantrel::read_image(evidence).empty());
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 2u);
  for (const fs::path& path : earlier)
    EXPECT_EQ(vantrel::test::read_text(path), "earlier proof") << path;
}

// The outline goes into the debug image and into `screen`, never into the evidence.
TEST(EvidenceWriter, OutlinesTheMatchInGreenOnTheDebugImageOnly) {
  TempDir tmp;
  const cv::Mat pixels = position_picture(400, 300, 3);
  Shot shot = make_shot(tmp.path(), pixels);
  const fs::path evidence =
      vantrel::save_evidence(shot.screen, shot.file, match_at(100, 50, 60, 40), "example.com",
                             tmp.path())
          .evidence;

  const cv::Mat green(1, 1, CV_8UC3, cv::Scalar(0, 255, 0));
  const cv::Mat debug = vantrel::read_image(tmp / "debug_example.png");
  ASSERT_EQ(debug.size(), pixels.size());
  for (const cv::Point corner :
       {cv::Point(100, 50), cv::Point(160, 90), cv::Point(130, 51), cv::Point(101, 70)}) {
    EXPECT_EQ(debug.at<cv::Vec3b>(corner), cv::Vec3b(0, 255, 0)) << corner;
    EXPECT_EQ(shot.screen.at<cv::Vec3b>(corner), cv::Vec3b(0, 255, 0)) << corner;
  }
  EXPECT_EQ(debug.at<cv::Vec3b>(70, 130), pixels.at<cv::Vec3b>(70, 130));  // inside stays
  EXPECT_TRUE(same_pixels(vantrel::read_image(evidence), pixels));
}

TEST(EvidenceWriter, ADebugImageThatCannotBeWrittenIsSkippedSilently) {
  // Both cases fail for every user, root included: no permission bits involved.
  for (const bool as_folder : {true, false}) {
    if (!as_folder && !vantrel::test::CAN_MAKE_LINKS) continue;
    SCOPED_TRACE(as_folder ? "folder in the way" : "link into a path under a plain file");
    TempDir tmp;
    const fs::path debug = tmp / "debug_example.png";
    if (as_folder) {
      fs::create_directory(debug);
    } else {
      std::ofstream(tmp / "blocker") << "old";
      fs::create_symlink(tmp / "blocker" / "debug.png", debug);
    }
    Shot shot = make_shot(tmp.path(), position_picture(200, 100, 3));
    const fs::path evidence = vantrel::save_evidence(shot.screen, shot.file, match_at(1, 2, 3, 4),
                                                     "https://www.example.com/", tmp.path())
                                  .evidence;
    EXPECT_TRUE(same_pixels(vantrel::read_image(evidence), position_picture(200, 100, 3)));
    EXPECT_EQ(fs::is_directory(debug), as_folder);
    if (!as_folder) {
      EXPECT_TRUE(fs::is_symlink(debug));
      std::ifstream in(tmp / "blocker");
      std::string content;
      in >> content;
      EXPECT_EQ(content, "old");
    }
  }
}

TEST(EvidenceWriter, FailuresToReadTheShotOrWriteTheEvidenceReachTheCaller) {
  TempDir tmp;
  cv::Mat screen = position_picture(200, 100, 3);
  const auto expect_failure = [&](const fs::path& shot, const fs::path& save_dir,
                                  const std::string& message_part) {
    try {
      vantrel::save_evidence(screen, shot, match_at(1, 2, 3, 4), "https://www.example.com/",
                             save_dir);
      ADD_FAILURE() << "no exception for " << shot;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(message_part), std::string::npos) << error.what();
    }
  };

  expect_failure(tmp / "missing.png", tmp.path(),
                 "스크린샷 파일을 읽을 수 없습니다: " + vantrel::path_to_utf8(tmp / "missing.png"));
  std::ofstream(tmp / "text.png") << "no picture";
  expect_failure(tmp / "text.png", tmp.path(), "스크린샷 파일을 읽을 수 없습니다");
  EXPECT_EQ(file_names(tmp.path()), std::vector<std::string>{"text.png"});

  // A save folder that is gone: the debug write fails silently, the evidence write loudly.
  write_png(tmp / "temp.png", screen);
  expect_failure(tmp / "temp.png", tmp / "gone", "파일을 쓸 수 없습니다");
  EXPECT_FALSE(fs::exists(tmp / "gone"));

  MatchResult nothing;
  EXPECT_THROW(vantrel::save_evidence(screen, tmp / "temp.png", nothing, "example.com", tmp.path()),
               std::invalid_argument);
}

namespace {

// The UTF-16 length of valid UTF-8 text; -1 when the text is not valid UTF-8.
long utf16_units(const std::string& text) {
  long units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80    ? 1
                               : lead >= 0xF0 ? 4
                               : lead >= 0xE0 ? 3
                               : lead >= 0xC0 ? 2
                                              : 0;
    if (length == 0 || i + length > text.size()) return -1;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return -1;
    }
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

}  // namespace

// An address with a user part of 100 KB makes a domain label of 100 KB: the names are cut to
// what Linux and Windows take (255 bytes, 255 UTF-16 units), stay apart for different
// addresses, and still start with the label.
TEST(EvidenceWriter, NamesFromVeryLongAddressesFitTheFileSystem) {
  const std::string long_a(100 * 1024, 'a');
  std::string korean;
  for (int i = 0; i < 40000; ++i) korean += "광";
  struct Case {
    std::string url, target, evidence_start, target_part;
  };
  const Case cases[] = {
      {"http://" + long_a + "@127.0.0.1/x", "banner.png", "aaaaaaaaaa", "_banner_"},
      // The same but for the last letter of the user part: a name of its own.
      {"http://" + long_a.substr(1) + "b@127.0.0.1/x", "banner.png", "aaaaaaaaaa", "_banner_"},
      {"http://" + korean + "@127.0.0.1/", "배너.png", "광광광", "_배너_"},
      {"https://www.example.com/", std::string(240, 't') + "🔥.png", "example~", "_tttttttttt"},
  };
  TempDir tmp;
  std::vector<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evidence_start + " / " + c.target.substr(0, 10));
    Shot shot = make_shot(tmp.path(), position_picture(400, 300, 3));
    const auto before = file_names(tmp.path());
    fs::path evidence;
    ASSERT_NO_THROW(evidence = vantrel::save_evidence(shot.screen, shot.file,
                                                      match_at(10, 20, 30, 40, c.target), c.url,
                                                      tmp.path())
                                   .evidence);
    EXPECT_TRUE(same_pixels(vantrel::read_image(evidence), position_picture(400, 300, 3)));
    const std::string name = vantrel::path_to_utf8(evidence.filename());
    EXPECT_EQ(name.rfind(c.evidence_start, 0), 0u) << name;
    EXPECT_NE(name.find(c.target_part), std::string::npos) << name;
    EXPECT_TRUE(std::regex_search(name, std::regex(R"(_\d{8}_\d{6}\.png$)"))) << name;
    names.push_back(name);
    for (const auto& file : file_names(tmp.path())) {
      EXPECT_LE(file.size(), 255u) << file;
      EXPECT_GE(utf16_units(file), 0) << "not UTF-8: " << file;
      EXPECT_LE(utf16_units(file), 255) << file;
      EXPECT_EQ(file.find(".part"), std::string::npos) << file;
      if (std::find(before.begin(), before.end(), file) == before.end() &&
          file.rfind("debug_", 0) == 0) {
        EXPECT_NE(file.find(c.evidence_start.substr(0, 3)), std::string::npos) << file;
      }
    }
  }
  // Four evidence images, temp.png, and a debug image for each different label.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(file_names(tmp.path()).size(), 4u + 1u + 4u);
}

// Where the save folder's own path is long, the names shrink so that the whole path stays
// within the platform's limit (PATH_MAX here, MAX_PATH on Windows).
TEST(EvidenceWriter, NamesShrinkToKeepTheWholePathWithinTheLimit) {
  TempDir tmp;
  const std::size_t limit = vantrel::platform::max_path_length();
  // A folder 195 units short of the limit (or 196): parts of 200, then one that makes up
  // the rest. Where the temporary folder is already longer than that (under Wine, whose
  // limit is MAX_PATH, it may be), one short folder in it leaves even less room.
  const std::size_t depth = limit - 195;
  fs::path deep = tmp / "d";
  while (deep.native().size() + 201 < depth) deep /= std::string(200, 'd');
  if (deep.native().size() + 1 < depth) {
    deep /= std::string(depth - deep.native().size() - 1, 'd');
  }
  // The shortest name the writer makes: "debug_", a cut label with its hash, the stamp.
  constexpr std::size_t shortest_name = 48;
  if (deep.native().size() + 1 + shortest_name > limit) {
    GTEST_SKIP() << "the temporary folder leaves no room for a file name within the limit";
  }
  std::error_code error;
  fs::create_directories(deep, error);
  if (error || !fs::is_directory(deep, error)) {
    // Wine reports Windows' long-path limit but keeps to Linux's own underneath.
    GTEST_SKIP() << "this file system holds no folder " << depth << " units long";
  }
  Shot shot = make_shot(tmp.path(), position_picture(100, 80, 3));
  fs::path evidence;
  ASSERT_NO_THROW(
      evidence = vantrel::save_evidence(shot.screen, shot.file, match_at(1, 2, 3, 4, "banner.png"),
                                        "http://" + std::string(5000, 'x') + "@h/", deep)
                     .evidence);
  EXPECT_LE(evidence.native().size(), limit);
  EXPECT_TRUE(fs::exists(evidence));
  EXPECT_EQ(file_names(deep).size(), 2u);  // and the debug image
}

// With a confirmation: the notes carry it after the specified text; a confirmed box that
// is not the specified one is outlined in magenta on the debug image; another target or
// place gets a crop of its own, named after the confirmed target and marked "_확인"; the
// same place refined gets none, and the evidence itself stays as it was.
TEST(EvidenceWriter, ConfirmationGoesIntoNotesOutlineAndAnExtraCropWhenItDiffers) {
  const cv::Mat pixels = position_picture(1500, 3000, 3);
  const MatchResult specified = match_at(100, 2500, 60, 40, "a.png");
  struct Case {
    const char* what;
    vantrel::ConfirmedMatch confirmed;
    const char* extra_prefix;  // nullptr: no extra crop
    int extra_top;
  };
  const Case cases[] = {
      {"same box", {"a.png", 0.99, 0.9, cv::Rect(100, 2500, 60, 40), 1.0, true}, nullptr, 0},
      {"same place, finer",
       {"a.png", 0.97, 0.93, cv::Rect(101, 2501, 58, 39), 1.0, true},
       nullptr,
       0},
      {"another target",
       {"b b.png", 0.95, 0.75, cv::Rect(300, 400, 90, 60), 1.0, true},
       "example_b b_",
       400},
      {"another place",
       {"a.png", 0.62, 0.6, cv::Rect(300, 2900, 36, 24), 0.3, false},
       "example_a_",
       2030},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    Shot shot = make_shot(tmp.path(), pixels);
    const vantrel::EvidenceFiles files = vantrel::save_evidence(
        shot.screen, shot.file, specified, "https://www.example.com/", tmp.path(), "", c.confirmed);
    EXPECT_TRUE(files.confirmed_failure.empty()) << files.confirmed_failure;
    EXPECT_TRUE(
        same_pixels(vantrel::read_image(files.evidence), pixels(cv::Rect(0, 2030, 1370, 970))));

    const std::string comment =
        "타겟: a.png, 유사도: 0.9, 검출 영역: x=100 y=2500 w=60 h=40 / 확인: " +
        vantrel::confirmation_text(c.confirmed);
    std::vector<fs::path> written{files.evidence, tmp / "debug_example.png"};
    if (c.extra_prefix == nullptr) {
      EXPECT_FALSE(files.confirmed.has_value());
    } else {
      ASSERT_TRUE(files.confirmed.has_value());
      const std::string name = vantrel::path_to_utf8(files.confirmed->filename());
      EXPECT_TRUE(std::regex_match(
          name, std::regex(std::string(c.extra_prefix) + R"(\d{8}_\d{6}_확인\.png)")))
          << name;
      EXPECT_TRUE(same_pixels(vantrel::read_image(*files.confirmed),
                              pixels(cv::Rect(0, c.extra_top, 1370, 970))));
      written.push_back(*files.confirmed);
    }
    EXPECT_EQ(file_names(tmp.path()).size(), written.size() + 1);  // and temp.png
    for (const fs::path& image : written) {
      EXPECT_EQ(vantrel::test::read_png_with_pil(image, image).text.at("Comment"), comment);
    }

    const cv::Mat debug = vantrel::read_image(tmp / "debug_example.png");
    EXPECT_EQ(debug.at<cv::Vec3b>(2500, 100), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(debug.at<cv::Vec3b>(2540, 160), cv::Vec3b(0, 255, 0));
    // Magenta where the screenshot is not (some of its own pixels are).
    cv::Mat drawn;
    cv::Mat there;
    cv::inRange(debug, cv::Scalar(255, 0, 255), cv::Scalar(255, 0, 255), drawn);
    cv::inRange(pixels, cv::Scalar(255, 0, 255), cv::Scalar(255, 0, 255), there);
    const cv::Mat magenta = drawn & ~there;
    // Below the specified outline where they meet, beside it elsewhere.
    EXPECT_EQ(cv::countNonZero(magenta) > 0, c.confirmed.box != cv::Rect(100, 2500, 60, 40));
    if (c.extra_prefix != nullptr) {
      EXPECT_EQ(magenta.at<uchar>(c.confirmed.box.tl() + cv::Point(0, 20)), 255);
    }
  }
}
