/*
 * Collects a run's facts through two callbacks and turns them into one PDF that is redrawn as the
 * run goes on. A detection first becomes a tear sheet on disk and an entry in facts_; the next
 * record change takes over the URLs and rows and writes the whole report again, this time with the
 * new entry. Writing derives the site states, measures the table to learn the page count, then
 * draws the cover, the table and the detections into a part file that is committed last. Both
 * callbacks hold mutex_ while they use the shared facts.
 */
#include "report/run_report.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <QFile>
#include <QFontMetrics>
#include <QImageReader>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include "engine/failure_text.h"
#include "engine/matching/image_io.h"
#include "engine/record/url_domain.h"
#include "os/atomic_file.h"
#include "os/error_text.h"
#include "os/fs_util.h"
#include "os/local_time.h"
#include "report/report_text.h"
#include "report/tear_sheet.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;
using report_detail::fitted_text;
using report_detail::qpath;
using report_detail::qs;
using report_detail::text_font;
using report_detail::to_qimage;

// The report is laid out at this resolution: an A4 landscape page less its margins is then
// about 1548 x 1054 units.
constexpr int DPI = 144;
constexpr double MARGIN_MM = 12.0;

const QColor INK{QRgb(0x0F172A)};
const QColor MUTED{QRgb(0x475569)};
const QColor RULE{QRgb(0xCBD5E1)};
const QColor HEADER{QRgb(0xE2E8F0)};
const QColor STRIPE{QRgb(0xF8FAFC)};

// There is no default case, so a compiler that checks switches over enums can point out a status
// added later; until it gets a case, it is drawn in INK.
QColor status_colour(SiteStatus status) {
  switch (status) {
    case SiteStatus::detected_certain:
    case SiteStatus::detected:
      return QColor(QRgb(0x15803D));
    case SiteStatus::detected_review:
      return QColor(QRgb(0xB45309));
    case SiteStatus::load_failed:
    case SiteStatus::failed:
      return QColor(QRgb(0xB91C1C));
    case SiteStatus::not_detected:
    case SiteStatus::not_visited:
      break;
  }
  return INK;
}

struct Column {
  QString title;
  double share;  // of the page's width
};

// The order must match the cells that table_cells returns, and the page loop in write_run_report
// finds the status column by its index, 2. The shares add up to 1.00, so the columns fill the
// width.
const std::vector<Column> TABLE_COLUMNS{
    {QStringLiteral("번호"), 0.05},        {QStringLiteral("주소"), 0.33},
    {QStringLiteral("상태"), 0.25},        {QStringLiteral("방문 횟수"), 0.07},
    {QStringLiteral("마지막 방문"), 0.13}, {QStringLiteral("찾은 대상"), 0.17}};

constexpr int CELL_PAD = 8;
// Wrapping at any character lets a long URL without spaces break inside its cell. Measuring and
// drawing must use the same flags, or the heights from row_height no longer fit the drawn text.
constexpr int TEXT_FLAGS = Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere;

// The report's pages, drawn one after another with a running page number.
class ReportPainter {
 public:
  // Beginning the painter already opens the PDF's first page, which is why new_page asks the
  // writer for another one only from the second call on. `pages` is printed as the total and is
  // not checked against the pages drawn.
  ReportPainter(QPdfWriter& writer, int pages) : writer_(writer), pages_(pages) {
    if (!painter_.begin(&writer_)) throw std::runtime_error("보고서를 그릴 수 없습니다");
    width_ = writer_.width();
    height_ = writer_.height();
  }

  QPainter& painter() { return painter_; }
  int width() const { return width_; }
  // The height left for content above the page number.
  int body_height() const { return height_ - 40; }

  // Has to come before a page's content. It leaves the painter with the footer's small font and
  // muted pen, so whoever draws next sets its own.
  void new_page() {
    if (page_ > 0) writer_.newPage();
    ++page_;
    painter_.setFont(text_font(15));
    painter_.setPen(MUTED);
    painter_.drawText(QRect(0, height_ - 28, width_, 28), Qt::AlignRight | Qt::AlignVCenter,
                      QString::number(page_) + QStringLiteral(" / ") + QString::number(pages_));
    painter_.drawText(QRect(0, height_ - 28, width_, 28), Qt::AlignLeft | Qt::AlignVCenter,
                      QStringLiteral("Vantrel AI " VANTREL_VERSION " · 광고 게재 확인 보고서"));
  }

  void end() { painter_.end(); }

 private:
  QPdfWriter& writer_;
  QPainter painter_;
  int pages_;
  int page_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// The cells of the site table for one site.
std::vector<QString> table_cells(std::size_t number, const SiteState& site) {
  std::string found;
  if (site.detection) {
    found = site.detection->target_name;
  }
  // One cell for each entry of TABLE_COLUMNS, in that order. A site without a last visit gets an
  // empty time; a visit whose `started` is not set shows the recorded text of its start instead.
  return {QString::number(number),
          qs(site.url),
          qs(site_status_text(site)),
          QString::number(site.visits),
          site.last ? qs(site.last->started ? record_time_text(site.last->started)
                                            : site.last->started_at)
                    : QString(),
          qs(found)};
}

// The tallest wrapped cell decides the height. Text is measured in the painter's current font, so
// the caller sets the row font first. The width is cut to whole units as in the drawing loop: at
// 1548 units the address column is 510 wide and leaves 494 for text. The 100000 is just a height
// that no cell should reach.
int row_height(QPainter& painter, const std::vector<QString>& cells, int width) {
  int height = 0;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const int w = static_cast<int>(width * TABLE_COLUMNS[c].share) - 2 * CELL_PAD;
    const QRect box = painter.boundingRect(QRect(0, 0, w, 100000), TEXT_FLAGS, cells[c]);
    height = std::max(height, box.height());
  }
  return height + 2 * CELL_PAD;
}

// The site table split into pages: the index of each page's first row.
std::vector<std::size_t> table_pages(QPainter& painter,
                                     const std::vector<std::vector<QString>>& rows, int width,
                                     int first_top, int top, int bottom, int header_height) {
  // Page one exists even without rows, so an empty table still gets its title and header.
  std::vector<std::size_t> starts{0};
  int y = first_top + header_height;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const int h = row_height(painter, rows[r], width);
    // A page is broken only when it already holds a row. With a title of 56 and a header of 40,
    // rows start at 96 on the first page and at 40 on later ones. A first row 1000 high would pass
    // a bottom of 1014, but y is still 96, so it stays; breaking there would push index 0 twice
    // and leave a page without rows. A row taller than a page thus runs over its bottom.
    if (y + h > bottom && y > (starts.size() == 1 ? first_top : top) + header_height) {
      starts.push_back(r);
      y = top + header_height;
    }
    y += h;
  }
  return starts;
}

// Column widths are cut to whole units and summed just as for the rows, which keeps the titles
// above their cells.
void draw_table_header(QPainter& painter, int width, int y, int height) {
  painter.fillRect(QRect(0, y, width, height), HEADER);
  painter.setFont(text_font(17, true));
  painter.setPen(INK);
  int x = 0;
  for (const Column& column : TABLE_COLUMNS) {
    const int w = static_cast<int>(width * column.share);
    painter.drawText(QRect(x + CELL_PAD, y, w - 2 * CELL_PAD, height),
                     Qt::AlignLeft | Qt::AlignVCenter, column.title);
    x += w;
  }
}

void draw_cover(ReportPainter& out, const ReportFacts& facts,
                const std::vector<SiteState>& states) {
  QPainter& p = out.painter();
  const int width = out.width();
  p.setPen(INK);
  p.setFont(text_font(40, true));
  p.drawText(QRect(0, 0, width, 64), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("광고 게재 확인 보고서"));
  p.setFont(text_font(20));
  p.setPen(MUTED);
  p.drawText(QRect(0, 76, width, 32), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("실행 시작: ") + qs(record_time_with_offset_text(facts.run_start)));
  p.drawText(QRect(0, 110, width, 32), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("마지막 갱신: ") + qs(record_time_with_offset_text(facts.updated_at)));

  // Reading a status that no site has through operator[] adds it with 0, so the figures below need
  // no check for missing keys.
  std::map<SiteStatus, int> counts;
  for (const SiteState& site : states) ++counts[site.status];
  // The sum of three statuses, two of which also have a box of their own, so the boxes do not add
  // up to the number of sites. With 3 certain, 1 to review and 1 plain detection, this one shows
  // 5.
  const int detected = counts[SiteStatus::detected_certain] + counts[SiteStatus::detected_review] +
                       counts[SiteStatus::detected];
  struct Figure {
    QString label;
    int value;
    QColor colour;
  };
  std::vector<Figure> figures{
      {QStringLiteral("사이트"), static_cast<int>(states.size()), INK},
      {QStringLiteral("탐지"), detected, status_colour(SiteStatus::detected)},
      {QStringLiteral("탐지 확실"), counts[SiteStatus::detected_certain],
       status_colour(SiteStatus::detected_certain)},
      {QStringLiteral("탐지 검토 필요"), counts[SiteStatus::detected_review],
       status_colour(SiteStatus::detected_review)},
      {QStringLiteral("미탐지"), counts[SiteStatus::not_detected], INK},
      {QStringLiteral("접속 실패"), counts[SiteStatus::load_failed],
       status_colour(SiteStatus::load_failed)},
      {QStringLiteral("미방문"), counts[SiteStatus::not_visited], MUTED}};
  if (counts[SiteStatus::failed] > 0) {
    figures.push_back({QStringLiteral("처리 실패"), counts[SiteStatus::failed],
                       status_colour(SiteStatus::failed)});
  }
  // Seven boxes on a width of 1548 get 221 units each, eight get 193. The eighth appears only when
  // a site has failed.
  const int box_width = width / static_cast<int>(figures.size());
  int x = 0;
  for (const Figure& figure : figures) {
    const QRect box(x + 4, 170, box_width - 8, 130);
    p.setPen(QPen(RULE, 2));
    p.setBrush(STRIPE);
    p.drawRoundedRect(box, 8, 8);
    p.setPen(figure.colour);
    p.setFont(text_font(48, true));
    // The number takes units 10 to 84 of the box's 130 and the label 84 to 122, so the two areas
    // meet but do not overlap.
    p.drawText(box.adjusted(0, 10, 0, -46), Qt::AlignCenter, QString::number(figure.value));
    p.setFont(text_font(19));
    p.setPen(INK);
    p.drawText(box.adjusted(0, 84, 0, -8), Qt::AlignCenter, figure.label);
    x += box_width;
  }

  p.setPen(INK);
  p.setFont(text_font(24, true));
  p.drawText(QRect(0, 330, width, 40), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("찾는 광고 (") + QString::number(facts.targets.size()) +
                 QStringLiteral("개)"));
  constexpr int CELL = THUMBNAIL_SIZE;
  constexpr int GAP = 24;
  // n cells need n * CELL + (n - 1) * GAP units, hence the one GAP added to the width. If CELL
  // were 200, 1572 / 224 would give 7 cells, which take 1544 of 1548 units. The minimum of 1 keeps
  // the remainder below from dividing by zero.
  const int per_row = std::max(1, (width + GAP) / (CELL + GAP));
  int y = 380;
  for (std::size_t i = 0; i < facts.targets.size(); ++i) {
    const int column = static_cast<int>(i) % per_row;
    if (i > 0 && column == 0) y += CELL + 60;
    // y changes only at the first column, so the list stops at the start of a row and i is the
    // number of targets already drawn. With 20 targets and room for two rows of 7, it stops at i =
    // 14 and the note counts the other 6. The 40 leaves room for the name under the cell.
    if (y + CELL + 40 > out.body_height()) {
      p.setFont(text_font(18));
      p.drawText(QRect(0, y, width, 30), Qt::AlignLeft,
                 QStringLiteral("… 외 ") + QString::number(facts.targets.size() - i) +
                     QStringLiteral("개"));
      break;
    }
    const QRect cell(column * (CELL + GAP), y, CELL, CELL);
    p.setPen(QPen(RULE, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(cell);
    const QImage& image = facts.targets[i].thumbnail;
    // A target whose picture could not be converted has a null thumbnail; its frame and name are
    // still drawn.
    if (!image.isNull()) {
      const QSize size = image.size().scaled(cell.size() - QSize(8, 8), Qt::KeepAspectRatio);
      p.drawImage(QRect(cell.x() + (CELL - size.width()) / 2, cell.y() + (CELL - size.height()) / 2,
                        size.width(), size.height()),
                  image);
    }
    p.setFont(text_font(16));
    p.setPen(INK);
    p.drawText(QRect(cell.x(), cell.bottom() + 6, CELL, 26), Qt::AlignHCenter | Qt::AlignTop,
               fitted_text(qs(facts.targets[i].name), p.font(), p.device(), CELL));
  }
}

// `site` may be null, and the heading then ends after the colon. The status word is that of the
// site over all its rows, not one kept with this detection.
void draw_detection(ReportPainter& out, std::size_t number, const ReportDetection& detection,
                    const SiteState* site) {
  QPainter& p = out.painter();
  const int width = out.width();
  p.setPen(INK);
  p.setFont(text_font(26, true));
  const QString title = QStringLiteral("탐지 ") + QString::number(number) + QStringLiteral(": ") +
                        (site ? qs(site_status_word(site->status)) : QString());
  p.drawText(QRect(0, 0, width, 44), Qt::AlignLeft | Qt::AlignVCenter, title);
  p.setFont(text_font(18));
  p.setPen(MUTED);
  p.drawText(QRect(0, 46, width, 30), Qt::AlignLeft | Qt::AlignVCenter,
             fitted_text(qs(detection.url + "  ·  " + detection.captured_at), p.font(), p.device(),
                         width));

  // Three lines of 28 and a gap of 14 make 98. On a body 1014 high the picture box is then 830
  // high and ends at 915, the names start at 925, and the third line ends at 1009, above the page
  // number.
  const int names_height = 3 * 28 + 14;
  const QRect box(0, 86, width, out.body_height() - 86 - names_height);
  // The tear sheet is read from disk each time the report is written. One that can't be read costs
  // only its picture: a message takes its place and the other pages are drawn as usual.
  QImageReader reader(qpath(detection.tear_sheet));
  const QImage sheet = reader.read();
  if (sheet.isNull()) {
    p.setPen(INK);
    p.drawText(box, Qt::AlignCenter,
               QStringLiteral("증빙 이미지를 읽을 수 없습니다: ") + qs(detection.tear_sheet_name));
  } else {
    const QSize size = sheet.size().scaled(box.size(), Qt::KeepAspectRatio);
    p.drawImage(
        QRect(box.x() + (box.width() - size.width()) / 2, box.y(), size.width(), size.height()),
        sheet);
  }
  p.setFont(text_font(17));
  p.setPen(INK);
  int y = box.bottom() + 10;
  struct Name {
    QString label;
    std::string name;
    std::string sha256;
  };
  const std::vector<Name> names{
      {QStringLiteral("증빙 이미지: "), detection.tear_sheet_name, {}},
      {QStringLiteral("증거 이미지: "), detection.evidence_name, detection.evidence_sha256},
      {QStringLiteral("디버그 이미지: "), detection.debug_name, detection.debug_sha256}};
  for (const Name& name : names) {
    const QString hash =
        name.sha256.empty() ? QString() : QStringLiteral("  SHA-256 ") + qs(name.sha256);
    // The hash gets the width it needs, up to half the line, and the name is shortened to what
    // remains. Without a hash the width is 0 and the name has the whole line. Both are measured in
    // the painter's font, which is set before the loop.
    const int hash_width =
        std::min(width / 2, QFontMetrics(p.font(), p.device()).horizontalAdvance(hash));
    p.drawText(
        QRect(0, y, width - hash_width, 28), Qt::AlignLeft | Qt::AlignVCenter,
        fitted_text(name.label + (name.name.empty() ? QStringLiteral("(없음)") : qs(name.name)),
                    p.font(), p.device(), width - hash_width));
    p.drawText(QRect(width - hash_width, y, hash_width, 28), Qt::AlignRight | Qt::AlignVCenter,
               hash);
    y += 28;
  }
}

}  // namespace

// The name carries the local start time down to the second, so two runs begun in the same second
// get the same path here; the RunReport constructor resolves that.
fs::path run_report_path(const fs::path& save_dir, std::time_t run_start) {
  return save_dir /
         utf8_to_path("보고서_" + format_local_time(run_start, "%Y%m%d_%H%M%S") + ".pdf");
}

// Writes the whole report from `facts` alone, keeping nothing between calls. A failure to open,
// draw or write throws before commit() is reached.
void write_run_report(const fs::path& path, const ReportFacts& facts) {
  const std::vector<SiteState> states = site_states(facts.urls, facts.rows);
  std::map<std::string, const SiteState*> by_url;
  // The map points into `states`, which must therefore not change or move until the last page is
  // drawn. For a repeated URL emplace keeps the first state.
  for (const SiteState& site : states) by_url.emplace(site.url, &site);

  AtomicFile file(path);
  QFile out(qpath(file.part_path()));
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    throw std::runtime_error("보고서 파일을 만들 수 없습니다: " + path_to_utf8(path) + " (" +
                             out.errorString().toStdString() + ")");
  }
  {
    QPdfWriter writer(&out);
    writer.setResolution(DPI);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape,
                                     QMarginsF(MARGIN_MM, MARGIN_MM, MARGIN_MM, MARGIN_MM),
                                     QPageLayout::Millimeter));
    writer.setTitle(QStringLiteral("광고 게재 확인 보고서 ") +
                    qs(record_time_text(facts.run_start)));
    writer.setCreator(QStringLiteral("Vantrel AI " VANTREL_VERSION));

    std::vector<std::vector<QString>> rows;
    for (std::size_t i = 0; i < states.size(); ++i) rows.push_back(table_cells(i + 1, states[i]));

    // The table's pages are counted first, so that every page can say how many there are.
    std::vector<std::size_t> starts;
    constexpr int TABLE_TITLE = 56;
    constexpr int HEADER_HEIGHT = 40;
    {
      QPainter measure;
      // Measuring needs fonts at the writer's resolution: a painter on a scratch image of it.
      QImage scratch(8, 8, QImage::Format_RGB32);
      scratch.setDotsPerMeterX(static_cast<int>(DPI / 0.0254));
      scratch.setDotsPerMeterY(static_cast<int>(DPI / 0.0254));
      measure.begin(&scratch);
      // Must be the font the rows are drawn in below. With another one, rows could wrap
      // differently there and run past the page, or leave it half empty.
      measure.setFont(text_font(16));
      const int width = writer.width();
      // The same 40 units that body_height() keeps for the page number. It can't be asked here,
      // since a ReportPainter needs the page count that is still being worked out.
      const int bottom = writer.height() - 40;
      starts = table_pages(measure, rows, width, TABLE_TITLE, 0, bottom, HEADER_HEIGHT);
      measure.end();
    }
    // The cover, the table's pages and one page per detection: 3 table pages and 5 detections make
    // 9. It has to equal the number of new_page calls below, or the footers show a wrong total.
    const int pages =
        1 + static_cast<int>(starts.size()) + static_cast<int>(facts.detections.size());
    ReportPainter report(writer, pages);
    report.new_page();
    draw_cover(report, facts, states);

    QPainter& p = report.painter();
    const int width = report.width();
    for (std::size_t page = 0; page < starts.size(); ++page) {
      report.new_page();
      int y = 0;
      if (page == 0) {
        p.setPen(INK);
        p.setFont(text_font(26, true));
        p.drawText(QRect(0, 0, width, 44), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("사이트별 결과 (") + QString::number(states.size()) +
                       QStringLiteral("개)"));
        y = TABLE_TITLE;
      }
      draw_table_header(p, width, y, HEADER_HEIGHT);
      y += HEADER_HEIGHT;
      // A page ends where the next one starts, and the last page takes the remaining rows. Without
      // rows both bounds are 0 and only the header is drawn.
      const std::size_t end = page + 1 < starts.size() ? starts[page + 1] : rows.size();
      for (std::size_t r = starts[page]; r < end; ++r) {
        // The header leaves its bold font set, so the row font is restored before the height is
        // measured.
        p.setFont(text_font(16));
        const int h = row_height(p, rows[r], width);
        // r counts through the whole table, so the stripes keep alternating across a page break.
        // The fill comes before the text, which it would otherwise cover.
        if (r % 2 == 1) p.fillRect(QRect(0, y, width, h), STRIPE);
        int x = 0;
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
          const int w = static_cast<int>(width * TABLE_COLUMNS[c].share);
          // rows and states were built in the same order, so r picks the same site in both.
          p.setPen(c == 2 ? status_colour(states[r].status) : INK);
          p.drawText(QRect(x + CELL_PAD, y + CELL_PAD, w - 2 * CELL_PAD, h - 2 * CELL_PAD),
                     TEXT_FLAGS, rows[r][c]);
          x += w;
        }
        p.setPen(QPen(RULE, 1));
        p.drawLine(0, y + h, width, y + h);
        y += h;
      }
    }

    for (std::size_t i = 0; i < facts.detections.size(); ++i) {
      report.new_page();
      const auto site = by_url.find(facts.detections[i].url);
      draw_detection(report, i + 1, facts.detections[i],
                     site == by_url.end() ? nullptr : site->second);
    }
    report.end();
  }
  // The painter and the writer are finished by now, so the PDF is complete. Closing flushes what
  // is still buffered, and a full disk may show only then; the error is therefore checked after it
  // and before the commit.
  out.close();
  if (out.error() != QFileDevice::NoError) {
    throw std::runtime_error("보고서 파일을 쓸 수 없습니다: " + path_to_utf8(path) + " (" +
                             out.errorString().toStdString() + ")");
  }
  file.commit();
}

// path_ is built from the member because the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so save_dir_ has to be declared before path_.
RunReport::RunReport(fs::path save_dir, std::time_t run_start, LogFn log)
    : save_dir_(std::move(save_dir)),
      // A run started within the second of an earlier one's start keeps that one's report.
      path_(unused_file_path(run_report_path(save_dir_, run_start))),
      log_(std::move(log)) {
  facts_.run_start = run_start;
}

// Each callback holds its own shared pointer, so the report lives as long as `env` keeps them.
// Callbacks set earlier in these two places are replaced.
void RunReport::install(RunEnvironment& env, const std::shared_ptr<RunReport>& report) {
  env.on_detection = [report](const DetectionFacts& detection) { report->detected(detection); };
  env.on_record = [report](const RecordFacts& record) { report->record_changed(record); };
}

// Makes and saves the tear sheet but does not write the PDF. Exceptions leave this method, unlike
// those of the PDF in record_changed, and the detection is then not added to the facts.
void RunReport::detected(const DetectionFacts& detection) {
  const std::lock_guard lock(mutex_);
  TearSheetFacts sheet;
  sheet.url = detection.row.url;
  sheet.moved_to = detection.moved_to;
  sheet.captured_at = detection.captured_at;
  sheet.target_name = detection.match.target_name.value_or("");
  // targets_ is filled by the first record change that brings targets; before that no picture is
  // found and sheet.target stays as constructed. If two targets share a name, the later one is
  // taken.
  for (const TargetImage& target : targets_) {
    if (target.name == sheet.target_name) sheet.target = target.image;
  }
  sheet.similarity = detection.match.similarity;
  if (detection.match.location) {
    sheet.match = cv::Rect(detection.match.location->x, detection.match.location->y,
                           detection.match.size.width, detection.match.size.height);
  }
  sheet.confirmed = detection.row.confirmed;
  sheet.evidence_name = path_to_utf8(detection.evidence.filename());
  sheet.evidence_sha256 = file_sha256(detection.evidence);
  // Without a debug image both its name and its hash stay empty, which draw_detection prints as a
  // missing file with no hash.
  if (!detection.debug.empty()) {
    sheet.debug_name = path_to_utf8(detection.debug.filename());
    sheet.debug_sha256 = file_sha256(detection.debug);
  }
  const cv::Mat screenshot = read_image(detection.screenshot);
  if (screenshot.empty()) {
    throw std::runtime_error("증빙 이미지를 만들 스크린샷을 읽을 수 없습니다: " +
                             path_to_utf8(detection.screenshot));
  }
  const fs::path path = tear_sheet_path(detection.evidence);
  save_tear_sheet(draw_tear_sheet(sheet, screenshot), sheet, path);
  // Comes after the save, so that no entry is added for a sheet whose drawing or saving threw. The
  // values follow the field order of ReportDetection; most are strings, so a swapped pair would
  // still compile.
  facts_.detections.push_back({sheet.url, record_time_with_offset_text(sheet.captured_at),
                               sheet.evidence_name, sheet.evidence_sha256, sheet.debug_name,
                               sheet.debug_sha256, path_to_utf8(path.filename()), path});
  log_("증빙 저장 완료: " + path_to_utf8(path));
}

// The lock is held while the PDF is written, so a detection arriving meanwhile waits until it is
// done.
void RunReport::record_changed(const RecordFacts& record) {
  const std::lock_guard lock(mutex_);
  // Targets are taken over once, from the first record that has some; later changes to them have
  // no effect here. targets_ keeps the full images for the tear sheets, facts_ only the thumbnails
  // for the cover.
  if (facts_.targets.empty() && !record.targets.empty()) {
    targets_ = record.targets;
    for (const TargetImage& target : record.targets) {
      QImage image = to_qimage(target.image);
      // Pictures are only made smaller here. One twice as wide as it is high ends up
      // THUMBNAIL_SIZE wide and half as high.
      if (image.width() > THUMBNAIL_SIZE || image.height() > THUMBNAIL_SIZE) {
        image = image.scaled(THUMBNAIL_SIZE, THUMBNAIL_SIZE, Qt::KeepAspectRatio,
                             Qt::SmoothTransformation);
      }
      facts_.targets.push_back({target.name, image});
    }
  }
  facts_.urls = record.urls;
  facts_.rows = record.rows;
  facts_.updated_at = std::time(nullptr);
  std::string failure;
  try {
    write_run_report(path_, facts_);
    reported_ = false;
    return;
  } catch (const std::exception& e) {
    failure = describe_failure(e);
  }
  // Only the first of several failures in a row is logged, and a success arms the message again:
  // after fail, fail, success, fail, the first and the fourth are reported. Nothing is lost by a
  // failure, as facts_ keeps everything for the next attempt.
  if (std::exchange(reported_, true)) return;
  log_("⚠️ 보고서 저장 실패: " + failure +
       " - 실행은 계속되며, 다음 방문 뒤에 다시 저장합니다.");
}

}  // namespace vantrel
