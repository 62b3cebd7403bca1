/*
 * Supplies one fixed set of visits and the cells a workbook written from it should read back as.
 * The small builders fill rows and confirmations, sample_rows puts them together, and the two
 * expected tables spell out the visit sheet and the per-site summary. Inputs and tables are kept
 * in step by hand, so a change to a sample row needs the same change in the visit table and often
 * in the summary. In the tables "n:" marks a number cell, and a row ends at its last filled cell.
 */
#pragma once

// The sample rows of a result workbook that the record tests write and read back: two passes
// over five sites with every kind of result, and the cells our reader should find.

#include <optional>
#include <string>
#include <vector>

#include "engine/record/evidence_writer.h"
#include "engine/record/run_record.h"

namespace vantrel::test {

using Cells = std::vector<std::vector<std::string>>;

// Holds non-ASCII characters in UTF-8, so it has to go through utf8_to_path before it is used as a
// file name.
inline const std::string kEvidence = "example_배너_20260314_090520.png";
inline const std::string kSiteA = "https://www.example.com/news";
inline const std::string kSiteB = "http://127.0.0.1:9/";
inline const std::string kSiteC = "https://shop.test/";
inline const std::string kSiteD = "https://광고.한국/";
inline const std::string kSiteE = "https://never.test/";

// A missing similarity differs from 0.0: the first leaves both similarity cells blank, the second
// gives "n:0" and "0".
inline VisitRow visit(int pass, const std::string& url, VisitResult result,
                      std::optional<double> similarity = std::nullopt,
                      const std::string& target = "", const std::string& evidence = "",
                      const std::string& reason = "") {
  VisitRow r;
  r.pass = pass;
  // The pass number becomes the last digit of the minute, so pass 2 starts at 09:02:00. This holds
  // for single-digit passes only.
  r.started_at = "2026-03-14 09:0" + std::to_string(pass) + ":00";
  r.url = url;
  r.domain = get_domain(url);
  r.result = result;
  r.target_name = target;
  r.similarity = similarity;
  r.evidence_name = evidence;
  r.reason = reason;
  return r;
}

// Two passes over five sites with every kind of result; the fifth site is never visited.
inline std::vector<std::string> sample_sites() { return {kSiteA, kSiteB, kSiteC, kSiteD, kSiteE}; }

// A confirmation as a run records it after a detection.
inline ConfirmedMatch confirmation(const std::string& target, double score, bool certain) {
  // Scale 0.75, the rectangle and contrast 0.98 are the same for every confirmation, so the
  // expected rows differ only in target, score and verdict.
  return {target, score, 0.75, cv::Rect(1030, 420, 225, 188), 0.98, certain};
}

// Takes the row by value and returns the changed copy, so it can wrap a visit() call inside the
// list.
inline VisitRow confirmed(VisitRow row, const ConfirmedMatch& confirmed) {
  row.confirmed = confirmed;
  return row;
}

// Rows stand in the order of the visit table, one below its header. The first is built apart
// because visit() has no parameters for note and browser.
inline std::vector<VisitRow> sample_rows() {
  using R = VisitResult;
  VisitRow moved = visit(1, kSiteA, R::detected, 0.987654321, "배너.png", kEvidence);
  moved.note = "페이지 이동: https://www.example.com/elsewhere";
  moved.browser = "Google Chrome 120.0.6099.71";
  return {
      confirmed(moved, confirmation("배너.png", 0.9987, true)),
      visit(1, kSiteB, R::load_failed, std::nullopt, "", "", "net::ERR_CONNECTION_REFUSED"),
      visit(1, kSiteC, R::not_detected, 0.0, "banner.png"),
      // A message in a foreign code page and a control character must not spoil the XML.
      visit(1, kSiteD, R::processing_error, std::nullopt, "", "", "스크롤 실패\x01\xff끝"),
      visit(2, kSiteB, R::capture_unreadable),
      visit(2, kSiteC, R::not_detected, 0.55, "banner.png"),
      // Detected, but the evidence could not be saved.
      confirmed(visit(2, kSiteD, R::detected, 0.7, "banner.png", "", "증거 저장 실패"),
                confirmation("other.png", 0.81, false)),
  };
}

// Built on the first call and shared afterwards. In the processing error row the control character
// is expected as a space and the stray byte 0xFF as U+FFFD. Similarity appears twice, as a number
// and as the log's text.
inline const Cells& expected_visits() {
  static const Cells cells = {
      {"회차", "방문 시각", "주소", "도메인", "결과", "대상 파일", "유사도", "유사도(로그)",
       "증거 파일", "사유", "판정", "확인 대상", "확인 점수", "확인 배율", "확인 영역", "대비",
       "확인 증거 파일", "비고", "브라우저"},
      {"n:1", "2026-03-14 09:01:00", kSiteA, "example", "탐지", "배너.png", "n:0.987654321",
       "0.987654321", kEvidence, "", "확실", "배너.png", "n:0.9987", "n:0.75",
       "x=1030 y=420 w=225 h=188", "n:0.98", "", "페이지 이동: https://www.example.com/elsewhere",
       "Google Chrome 120.0.6099.71"},
      {"n:1", "2026-03-14 09:01:00", kSiteB, "127", "로딩 실패", "", "", "", "",
       "net::ERR_CONNECTION_REFUSED"},
      {"n:1", "2026-03-14 09:01:00", kSiteC, "shop", "미탐지", "banner.png", "n:0", "0"},
      {"n:1", "2026-03-14 09:01:00", kSiteD, "광고", "처리 오류", "", "", "", "",
       "스크롤 실패 \xEF\xBF\xBD끝"},
      {"n:2", "2026-03-14 09:02:00", kSiteB, "127", "캡처 읽기 실패"},
      {"n:2", "2026-03-14 09:02:00", kSiteC, "shop", "미탐지", "banner.png", "n:0.55", "0.55"},
      {"n:2", "2026-03-14 09:02:00", kSiteD, "광고", "탐지", "banner.png", "n:0.7", "0.7", "",
       "증거 저장 실패", "검토 필요", "other.png", "n:0.81", "n:0.75", "x=1030 y=420 w=225 h=188",
       "n:0.98"},
  };
  return cells;
}

// One row per site in the order of sample_sites, the unvisited one included. Site B failed in both
// passes and shows the later failure. Site C shows 0.55, the higher of 0 and 0.55. Site D failed
// in pass 1, but its detection in pass 2 decides the state, with the time and pass taken from that
// visit.
inline const Cells& expected_summary() {
  static const Cells cells = {
      {"주소", "도메인", "상태", "첫 탐지 시각", "탐지까지 회차", "최고 유사도", "방문 횟수",
       "증거 파일", "판정", "확인 대상", "확인 점수", "확인 배율", "확인 영역", "대비"},
      {kSiteA, "example", "탐지 확실", "2026-03-14 09:01:00", "n:1", "n:0.987654321", "n:1",
       kEvidence, "확실", "배너.png", "n:0.9987", "n:0.75", "x=1030 y=420 w=225 h=188", "n:0.98"},
      {kSiteB, "127", "처리 실패: 캡처 읽기 실패", "", "", "", "n:2"},
      {kSiteC, "shop", "미탐지", "", "", "n:0.55", "n:2"},
      {kSiteD, "광고", "탐지 검토 필요", "2026-03-14 09:02:00", "n:2", "n:0.7", "n:2", "",
       "검토 필요", "other.png", "n:0.81", "n:0.75", "x=1030 y=420 w=225 h=188", "n:0.98"},
      {kSiteE, "never", "미방문", "", "", "", "n:0"},
  };
  return cells;
}

}  // namespace vantrel::test
