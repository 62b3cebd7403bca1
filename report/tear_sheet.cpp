/*
 * Draws the picture that documents one detection and stores it as a PNG carrying text notes.
 * draw_tear_sheet paints a 1400 by 948 px image from top to bottom with one shared painter: the
 * band with the facts and the judgement, two panels cut from the screenshot, and the footer with
 * image names and hashes. The rectangle that draw_fitted returns goes on to mapped, which is how
 * the outline lands on the match in a scaled panel. Names and hashes are printed as given, so the
 * facts must be complete before drawing. save_tear_sheet is a separate step that does the encoding
 * and the writing.
 */
#include "report/tear_sheet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QCryptographicHash>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>

#include "engine/matching/match_confirmation.h"
#include "engine/matching/similarity_text.h"
#include "engine/record/png_text.h"
#include "engine/record/run_record.h"
#include "os/fs_util.h"
#include "report/report_text.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;
using report_detail::fitted_text;
using report_detail::mono_font;
using report_detail::qs;
using report_detail::text_font;
using report_detail::to_qimage;
using L = TearSheetLayout;

// A QColor made from a QRgb ignores the alpha byte and is opaque, so six hex digits are enough
// here. The band and outline colours come from the header's constants, which keeps the drawing in
// step with what the header publishes.
const QColor BAND{QRgb(BAND_RGB)};
const QColor BAND_TEXT{QRgb(0xF8FAFC)};
const QColor BAND_MUTED{QRgb(0xCBD5E1)};
const QColor CERTAIN{QRgb(0x15803D)};
const QColor REVIEW{QRgb(0xB45309)};
const QColor UNJUDGED{QRgb(0x475569)};
const QColor OUTLINE{QRgb(OUTLINE_RGB)};
const QColor PAPER{QRgb(0xFFFFFF)};
const QColor FOOTER{QRgb(0xF1F5F9)};
const QColor INK{QRgb(0x0F172A)};
const QColor FRAME{QRgb(0x94A3B8)};

// Fixed-point text with `digits` decimals, so 0.91234 with 4 digits gives "0.9123". snprintf cuts
// anything longer than the buffer instead of overrunning it.
std::string fixed(double value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

// `image` drawn into `box`, scaled down to fit (never up) and centred at the box's top; returns
// where it went.
QRect draw_fitted(QPainter& painter, const QImage& image, const QRect& box) {
  // The target picture may be empty; the empty rectangle then tells the caller that nothing was
  // drawn.
  if (image.isNull()) return {};
  // The smallest ratio wins, so both sides fit and the proportions hold. A 1370x970 viewport in a
  // 670x474 panel gets min(1, 0.4891, 0.4887) and is drawn 669x474.
  const double scale =
      std::min({1.0, double(box.width()) / image.width(), double(box.height()) / image.height()});
  // A very thin image could round to 0 px on one side; at least one pixel is kept.
  const int w = std::max(1, static_cast<int>(std::lround(image.width() * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(image.height() * scale)));
  const QRect target(box.x() + (box.width() - w) / 2, box.y(), w, h);
  painter.drawImage(target, image);
  return target;
}

// `r` (in the pixels of a picture drawn from `source` into `drawn`) in the drawn picture's place.
QRectF mapped(const cv::Rect& r, const cv::Rect& source, const QRect& drawn) {
  // The scale is taken from the rounded size that was really drawn, not from draw_fitted's exact
  // factor, so the outline follows the picture to its edges. With source (593, 250, 777x550) drawn
  // at (710, 304, 670x474), a match at x 1000 lands at 710 + 407 * 670 / 777, about 1061.
  const double sx = double(drawn.width()) / source.width;
  const double sy = double(drawn.height()) / source.height;
  return {drawn.x() + (r.x - source.x) * sx, drawn.y() + (r.y - source.y) * sy, r.width * sx,
          r.height * sy};
}

void outline(QPainter& painter, const QRectF& box, const QColor& colour, double width) {
  // Just outside the box, so that none of the match's own pixels is covered.
  painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  painter.setBrush(Qt::NoBrush);
  // The pen is centred on the line it draws, so half its width plus 1 px moves the stroke clear of
  // the box. A width of 4 gives d = 3, and the stroke covers 1 to 5 px outside the match.
  const double d = width / 2 + 1;
  painter.drawRect(box.adjusted(-d, -d, d, d));
}

struct Judgement {
  QString word;
  QColor colour;
  QString detail;
};

// Picks the badge's word and colour and the detail for the last line of the band. Without a
// confirmation there is only the similarity to show; with one, the score and the scale come first,
// and the confirmed target's name is added only when it differs from the target named in the
// facts.
Judgement judgement_of(const TearSheetFacts& facts) {
  if (!facts.confirmed) {
    return {QStringLiteral("판정 없음"), UNJUDGED,
            qs("유사도 " + format_similarity(facts.similarity))};
  }
  const ConfirmedMatch& c = *facts.confirmed;
  return {qs(judgement_text(c.certain)), c.certain ? CERTAIN : REVIEW,
          qs("확인 점수 " + fixed(c.score, 4) + " · 배율 " + fixed(c.scale, 2) +
             (c.target_name != facts.target_name ? " · 확인 대상 " + c.target_name : "") +
             " · 유사도 " + fixed(facts.similarity, 4))};
}

void draw_band(QPainter& painter, const TearSheetFacts& facts) {
  painter.fillRect(L::band(), BAND);
  // The thumbnail of the target at the right, on white, as the client knows the creative.
  const QRect thumb_box(L::WIDTH - L::MARGIN - 230, 24, 230, 150);
  painter.fillRect(thumb_box, PAPER);
  draw_fitted(painter, to_qimage(facts.target), thumb_box.adjusted(4, 4, -4, -4));
  painter.setFont(text_font(15));
  painter.setPen(BAND_MUTED);
  painter.drawText(QRect(thumb_box.x(), thumb_box.bottom() + 6, thumb_box.width(), 24),
                   Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("대상 광고"));

  const int left = L::MARGIN + 4;
  // The text column ends 24 px before the thumbnail: 1150 - 24 - 24 = 1102 px. The badge is
  // aligned to its right end, on the same row as the title.
  const int text_width = thumb_box.x() - left - 24;
  painter.setPen(BAND_TEXT);
  painter.setFont(text_font(28, true));
  painter.drawText(QRect(left, 18, text_width, 40), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("광고 게재 증빙"));

  const Judgement j = judgement_of(facts);
  painter.setFont(text_font(22, true));
  // The metrics need the badge's font already set on the painter and use the painter's own device,
  // so the measured width agrees with the drawn text. The extra 28 px leave 14 on each side of the
  // word.
  const QFontMetrics badge_metrics(painter.font(), painter.device());
  const int badge_width = badge_metrics.horizontalAdvance(j.word) + 28;
  const QRect badge(left + text_width - badge_width, 20, badge_width, 38);
  painter.setPen(Qt::NoPen);
  painter.setBrush(j.colour);
  painter.drawRoundedRect(badge, 6, 6);
  painter.setPen(BAND_TEXT);
  painter.drawText(badge, Qt::AlignCenter, j.word);

  struct Line {
    QString label;
    QString text;
  };
  std::vector<Line> lines{{QStringLiteral("방문 주소"), qs(facts.url)}};
  if (!facts.moved_to.empty()) lines.push_back({QStringLiteral("최종 주소"), qs(facts.moved_to)});
  lines.push_back(
      {QStringLiteral("캡처 시각"), qs(record_time_with_offset_text(facts.captured_at))});
  lines.push_back({QStringLiteral("대상 파일"), qs(facts.target_name)});
  lines.push_back({QStringLiteral("판정"), j.word + QStringLiteral(" · ") + j.detail});
  const int label_width = 110;
  // The address after a move adds a fifth line, so the lines get lower to stay above the note at y
  // 220: four lines of 32 px end at 200, five of 28 px at 212.
  const int line_height = facts.moved_to.empty() ? 32 : 28;
  int y = 72;
  for (const Line& line : lines) {
    painter.setFont(text_font(17, true));
    painter.setPen(BAND_MUTED);
    painter.drawText(QRect(left, y, label_width, line_height), Qt::AlignLeft | Qt::AlignVCenter,
                     line.label);
    painter.setFont(text_font(19));
    painter.setPen(BAND_TEXT);
    const int width = text_width - label_width;
    // The text is fitted with the font that was just set; setting the font after this call would
    // make the measured width wrong.
    painter.drawText(QRect(left + label_width, y, width, line_height),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     fitted_text(line.text, painter.font(), painter.device(), width));
    y += line_height;
  }
  painter.setFont(text_font(14));
  painter.setPen(BAND_MUTED);
  painter.drawText(QRect(L::MARGIN, L::BAND_HEIGHT - 30, L::WIDTH - 2 * L::MARGIN, 24),
                   Qt::AlignRight | Qt::AlignVCenter,
                   QStringLiteral("Vantrel AI " VANTREL_VERSION " 작성 · 이 띠는 프로그램이 "
                                  "그린 것이며 페이지의 일부가 아닙니다"));
}

void draw_panels(QPainter& painter, const TearSheetFacts& facts, const cv::Mat& screenshot) {
  const int label_y = L::BAND_HEIGHT + L::MARGIN;
  painter.setFont(text_font(18, true));
  painter.setPen(INK);
  painter.drawText(QRect(L::first_panel().x(), label_y, L::PANEL_WIDTH, L::LABEL_HEIGHT - 6),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("페이지 첫 화면 (사이트 상단)"));
  painter.drawText(QRect(L::match_panel().x(), label_y, L::PANEL_WIDTH, L::LABEL_HEIGHT - 6),
                   Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("광고 주변 (탐지 영역 표시)"));

  const cv::Rect whole(0, 0, screenshot.cols, screenshot.rows);
  // The intersection keeps the cut inside a screenshot smaller than the viewport; a cut beyond the
  // matrix would make OpenCV throw.
  const cv::Rect top = cv::Rect(0, 0, 1370, 970) & whole;
  const cv::Rect region = match_region(screenshot.size(), facts.match);
  for (const auto& [panel, source] :
       {std::pair{L::first_panel(), top}, std::pair{L::match_panel(), region}}) {
    // An empty screenshot leaves its panel blank, and skipping it also avoids dividing by a zero
    // source size in mapped.
    if (source.area() == 0) continue;
    const QRect drawn = draw_fitted(painter, to_qimage(screenshot(source)), panel);
    painter.setPen(QPen(FRAME, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(drawn.adjusted(-1, -1, 0, 0));
    // The first viewport gets an outline only if part of the match lies in it; a match further
    // down the page is marked in the region panel alone.
    const cv::Rect shown = facts.match & source;
    if (shown.area() > 0) {
      // The region panel is the one that shows the match, so its outline is 4 px wide against 2 px
      // in the first viewport.
      const bool main = source == region;
      outline(painter, mapped(facts.match, source, drawn), OUTLINE, main ? 4 : 2);
    }
  }
}

void draw_footer(QPainter& painter, const TearSheetFacts& facts) {
  const QRect footer = L::footer();
  painter.fillRect(footer, FOOTER);
  painter.setPen(QPen(FRAME, 1));
  painter.drawLine(footer.topLeft(), footer.topRight());
  struct Line {
    QString label;
    std::string name;
    std::string hash;
  };
  const std::vector<Line> lines{
      {QStringLiteral("증거 이미지"), facts.evidence_name, facts.evidence_sha256},
      {QStringLiteral("전체 화면 이미지"), facts.debug_name, facts.debug_sha256}};
  int y = footer.y() + 14;
  for (const Line& line : lines) {
    painter.setPen(INK);
    painter.setFont(text_font(16, true));
    painter.drawText(QRect(L::MARGIN, y, 150, 26), Qt::AlignLeft | Qt::AlignVCenter, line.label);
    painter.setFont(text_font(16));
    painter.drawText(
        QRect(L::MARGIN + 150, y, L::WIDTH - 2 * L::MARGIN - 150, 26),
        Qt::AlignLeft | Qt::AlignVCenter,
        fitted_text(line.name.empty() ? QStringLiteral("(저장되지 않음)") : qs(line.name),
                    painter.font(), painter.device(), L::WIDTH - 2 * L::MARGIN - 150));
    y += 26;
    if (!line.hash.empty()) {
      painter.setFont(mono_font(16));
      painter.drawText(QRect(L::MARGIN + 150, y, L::WIDTH - 2 * L::MARGIN - 150, 24),
                       Qt::AlignLeft | Qt::AlignVCenter, qs("SHA-256 " + line.hash));
    }
    // The step is taken even when there is no hash, so the second image keeps its place at y 868.
    y += 30;
  }
}

}  // namespace

// Example: a 300x250 match at (1000, 400) on a 1370x2000 screenshot gets pad 150, so 600x550. That
// is narrower than the panel's 670:474, so the width grows to 777. Centred, x would be 761, but
// the right edge limits it to 1370 - 777 = 593, and the result is (593, 250, 777x550).
cv::Rect match_region(cv::Size screen_size, const cv::Rect& match) {
  const cv::Rect whole(0, 0, screen_size.width, screen_size.height);
  // Room of half the match's longer side around it, at least 120 px, then widened to the
  // panel's proportions.
  const int pad = std::max(120, std::max(match.width, match.height) / 2);
  double w = match.width + 2.0 * pad;
  double h = match.height + 2.0 * pad;
  const double aspect = double(L::PANEL_WIDTH) / L::PANEL_HEIGHT;
  if (w / h < aspect) {
    w = h * aspect;
  } else {
    h = w / aspect;
  }
  // A screenshot smaller than the wanted region caps each side on its own, so the panel's
  // proportions can be lost here; draw_fitted then centres the narrower picture.
  w = std::min<double>(w, screen_size.width);
  h = std::min<double>(h, screen_size.height);
  const double cx = match.x + match.width / 2.0;
  const double cy = match.y + match.height / 2.0;
  int x = static_cast<int>(std::lround(cx - w / 2));
  int y = static_cast<int>(std::lround(cy - h / 2));
  // Near an edge the region slides back inside instead of being cut, so it keeps its size and the
  // match is simply off centre.
  x = std::clamp(x, 0, std::max(0, screen_size.width - static_cast<int>(w)));
  y = std::clamp(y, 0, std::max(0, screen_size.height - static_cast<int>(h)));
  return cv::Rect(x, y, static_cast<int>(w), static_cast<int>(h)) & whole;
}

// The three parts share one painter and leave their pen, brush and font behind, so each part sets
// what it needs before it draws.
QImage draw_tear_sheet(const TearSheetFacts& facts, const cv::Mat& screenshot) {
  QImage sheet(L::WIDTH, L::HEIGHT, QImage::Format_RGB32);
  // A new QImage has undefined pixels, and the gaps around the panels are never painted by the
  // parts, so the whole sheet is filled first.
  sheet.fill(PAPER);
  QPainter painter(&sheet);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  draw_band(painter, facts);
  draw_panels(painter, facts, screenshot);
  draw_footer(painter, facts);
  // The painter must let go of the image before the sheet is returned, because it is still alive
  // at the return statement.
  painter.end();
  return sheet;
}

// Only the last extension is dropped and the folder stays: "a/b.c.png" becomes "a/b.c_증빙.png".
fs::path tear_sheet_path(const fs::path& evidence) {
  fs::path sheet = evidence;
  sheet.replace_filename(utf8_to_path(path_to_utf8(evidence.stem()) + "_증빙.png"));
  return sheet;
}

std::string file_sha256(const fs::path& path) {
  std::vector<unsigned char> bytes;
  // Whatever the read throws is replaced by one message that names the file. The whole file is
  // held in memory while it is hashed.
  try {
    bytes = read_file_bytes(path);
  } catch (const std::exception&) {
    throw std::runtime_error("해시를 계산할 파일을 읽을 수 없습니다: " + path_to_utf8(path));
  }
  const QByteArray digest =
      QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size())),
                               QCryptographicHash::Sha256);
  return digest.toHex().toStdString();
}

// The PNG is finished in memory, notes included, before the path is touched, so a failed encoding
// leaves an existing file there as it was.
void save_tear_sheet(const QImage& sheet, const TearSheetFacts& facts, const fs::path& path) {
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  if (!sheet.save(&buffer, "PNG")) {
    throw std::runtime_error("증빙 이미지를 PNG로 만들 수 없습니다: " + path_to_utf8(path));
  }
  const std::vector<unsigned char> png(encoded.begin(), encoded.end());
  const std::vector<PngText> notes{{"Title", "광고 게재 증빙: " + facts.target_name},
                                   {"Source", facts.url},
                                   {"Creation Time", rfc1123_local_time(facts.captured_at)},
                                   {"Software", "Vantrel AI " VANTREL_VERSION}};
  const std::vector<unsigned char> with_notes = add_png_text(png, notes);
  write_file_atomically(path, with_notes.data(), with_notes.size());
}

}  // namespace vantrel
