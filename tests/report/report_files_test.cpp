// The tear sheet and the report written where a Windows user keeps them: a folder with a Korean
// name (under Wine also inside the Korean-named temporary folder), Korean texts with their
// fonts embedded as text, not drawn as outlines. Runs on every platform; the Linux tests read
// the same files back with poppler, and the Windows stage does so with what this test leaves
// in VANTREL_REPORT_SAMPLES when that is set.

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <zlib.h>

#include "engine/matching/image_io.h"
#include "engine/matching/match_confirmation.h"
#include "engine/record/run_record.h"
#include "gui_app.h"
#include "os/fs_util.h"
#include "report/run_report.h"
#include "report/tear_sheet.h"
#include "support/image_files.h"
#include "support/temp_dir.h"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;
using L = TearSheetLayout;

// The content of every stream of a PDF file, inflated where it is compressed.
std::vector<std::string> pdf_streams(const std::string& pdf) {
  std::vector<std::string> streams;
  for (std::size_t at = pdf.find("stream"); at != std::string::npos;
       at = pdf.find("stream", at + 6)) {
    std::size_t start = at + 6;
    if (pdf.compare(start, 2, "\r\n") == 0) {
      start += 2;
    } else if (pdf[start] == '\n') {
      ++start;
    } else {
      continue;  // "endstream"
    }
    const std::size_t end = pdf.find("endstream", start);
    if (end == std::string::npos) break;
    std::string out(std::size_t{1} << 22, '\0');
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                   reinterpret_cast<const Bytef*>(pdf.data() + start),
                   static_cast<uLong>(end - start)) == Z_OK) {
      out.resize(size);
      streams.push_back(out);
    } else {
      streams.push_back(pdf.substr(start, end - start));
    }
    at = end;
  }
  return streams;
}

TEST(ReportFiles, TearSheetAndReportInAKoreanNamedFolderCarryKoreanText) {
  ensure_gui();
  const TempDir base;
  const fs::path folder = base / utf8_to_path("증빙 보고서");
  fs::create_directories(folder);

  cv::Mat page(2000, 1370, CV_8UC3, cv::Scalar(240, 240, 240));
  page(cv::Rect(0, 0, 1370, 100)).setTo(cv::Scalar(30, 90, 200));
  cv::Mat ad(250, 300, CV_8UC3);
  cv::randu(ad, 0, 255);
  ad.copyTo(page(cv::Rect(700, 900, 300, 250)));
  const fs::path evidence = folder / utf8_to_path("광고_여름_배너_20270104_213425.png");
  ASSERT_TRUE(test::write_image(evidence, page(cv::Rect(0, 900, 1370, 970))));

  TearSheetFacts facts;
  facts.url = "https://광고.한국/기사/1";
  facts.captured_at = 1799066065;
  facts.target_name = "여름_배너.png";
  facts.target = ad;
  facts.similarity = 0.99;
  facts.match = cv::Rect(700, 900, 300, 250);
  facts.confirmed = ConfirmedMatch{"여름_배너.png", 0.97, 1.0, facts.match, 1.0, true};
  facts.evidence_name = path_to_utf8(evidence.filename());
  facts.evidence_sha256 = file_sha256(evidence);
  EXPECT_EQ(facts.evidence_sha256.size(), 64u);
  const fs::path sheet = tear_sheet_path(evidence);
  save_tear_sheet(draw_tear_sheet(facts, page), facts, sheet);
  const cv::Mat drawn = read_image(sheet);
  ASSERT_EQ(drawn.size(), cv::Size(L::WIDTH, L::HEIGHT));
  const cv::Vec3b band = drawn.at<cv::Vec3b>(4, 4);
  EXPECT_EQ(band, cv::Vec3b(BAND_RGB & 0xFF, (BAND_RGB >> 8) & 0xFF, BAND_RGB >> 16));

  ReportFacts report;
  report.run_start = facts.captured_at - 60;
  report.updated_at = facts.captured_at;
  report.urls = {facts.url, "https://없는.한국/"};
  VisitRow found;
  found.pass = 1;
  found.url = facts.url;
  found.started = facts.captured_at;
  found.started_at = record_time_text(found.started);
  found.result = VisitResult::detected;
  found.target_name = facts.target_name;
  found.similarity = facts.similarity;
  found.confirmed = facts.confirmed;
  VisitRow refused = found;
  refused.url = report.urls[1];
  refused.result = VisitResult::load_failed;
  refused.similarity.reset();
  refused.confirmed.reset();
  refused.reason = "주소의 도메인을 찾을 수 없습니다 (net::ERR_NAME_NOT_RESOLVED)";
  report.rows = {found, refused};
  report.targets.push_back({facts.target_name, QImage(120, 100, QImage::Format_RGB32)});
  report.detections.push_back({facts.url, record_time_with_offset_text(facts.captured_at),
                               facts.evidence_name, facts.evidence_sha256, "", "",
                               path_to_utf8(sheet.filename()), sheet});
  const fs::path pdf = folder / utf8_to_path("보고서_20270104_213325.pdf");
  write_run_report(pdf, report);

  const std::string bytes = read_text(pdf);
  ASSERT_EQ(bytes.rfind("%PDF-", 0), 0u);
  EXPECT_NE(bytes.find("%%EOF", bytes.size() - 16), std::string::npos);
  EXPECT_EQ(bytes.find("/Type3"), std::string::npos) << "fonts drawn as outlines";
  EXPECT_NE(bytes.find("/FontFile2"), std::string::npos) << "no embedded font";
  // The text layer maps the glyphs back to Hangul: "광" of the title, "접" of 접속 실패.
  bool title = false;
  bool failure = false;
  for (const std::string& stream : pdf_streams(bytes)) {
    if (stream.find("begincmap") == std::string::npos) continue;
    title = title || stream.find("<AD11>") != std::string::npos;
    failure = failure || stream.find("<C811>") != std::string::npos;
  }
  EXPECT_TRUE(title);
  EXPECT_TRUE(failure);

  if (const char* samples = std::getenv("VANTREL_REPORT_SAMPLES"); samples && *samples) {
    const fs::path out = utf8_to_path(samples);
    fs::create_directories(out);
    fs::copy_file(pdf, out / "report.pdf", fs::copy_options::overwrite_existing);
    fs::copy_file(sheet, out / "tear_sheet.png", fs::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace vantrel::test
