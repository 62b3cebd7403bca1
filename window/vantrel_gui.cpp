/*
 * Builds the fixed-size main window of the program and connects its buttons to a run controller
 * and to the desktop's file handler. The constructor works in stages that depend on each other: it
 * fills the empty hooks, lays out the widgets, gives the controller callbacks that write into
 * those widgets, and then counts the registered sites and images. A click on Start passes through
 * a fresh count before it reaches the controller, and the run's reports come back through the
 * callbacks into the labels, the progress bar and the log area. The widgets belong to the root
 * widget, so this object holds plain pointers to them. Helper functions signal trouble with
 * exceptions, which the constructor and the button handlers turn into log lines or message boxes.
 */
#include "window/vantrel_gui.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <QDesktopServices>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QObject>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextOption>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include "engine/failure_text.h"
#include "engine/matching/target_images.h"
#include "engine/site_list.h"
#include "os/error_text.h"
#include "os/fs_util.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// The explicit length keeps text after an embedded NUL, which a conversion from c_str() would cut
// off.
QString qs(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// The order of `families` is the order of preference. The match ignores case and returns the name
// as spelled in the list. When no listed family is installed, the family of the system font
// `fallback` is used, so the result does not depend on one of the names being present.
QString first_installed(std::initializer_list<const char*> families,
                        QFontDatabase::SystemFont fallback) {
  const QStringList installed = QFontDatabase::families();
  for (const char* family : families) {
    const QString name = QString::fromUtf8(family);
    if (installed.contains(name, Qt::CaseInsensitive)) return name;
  }
  return QFontDatabase::systemFont(fallback).family();
}

QFont ui_font(int points, bool bold = false) {
  QFont font(ui_font_family(), points);
  font.setBold(bold);
  return font;
}

void default_show_message(QWidget* parent, MessageKind kind, const QString& title,
                          const QString& text) {
  const QMessageBox::Icon icon = kind == MessageKind::information ? QMessageBox::Information
                                 : kind == MessageKind::warning   ? QMessageBox::Warning
                                                                  : QMessageBox::Critical;
  // exec() runs its own event loop until the box is closed, so the caller waits here while the UI
  // thread goes on delivering other events.
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  box.exec();
}

void default_open_with_desktop(const fs::path& path) {
  // fromLocalFile takes the text as a path, so characters such as '#' or '%' in a folder name are
  // not read as URL syntax.
  const QUrl url = QUrl::fromLocalFile(qs(path_to_utf8(path)));
  // openUrl reports failure only by its result. Throwing lets open_path handle it in the same
  // catch block as its file system errors.
  if (!QDesktopServices::openUrl(url)) {
    throw std::runtime_error("기본 프로그램으로 열 수 없습니다: " + path_to_utf8(path));
  }
}

// Stacks `widget` under the previous one with outer margins: `left_right` pixels on both
// sides when it fills the width, centred otherwise.
void stack(QVBoxLayout* layout, QWidget* widget, bool fill, int left_right, int above, int below) {
  // The window's layout has zero spacing of its own, so these spacers make all the vertical gaps
  // between stacked widgets.
  if (above > 0) layout->addSpacing(above);
  if (fill) {
    // The side margins need a row layout of their own, because margins set on `layout` would apply
    // to every widget in it.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(left_right, 0, left_right, 0);
    row->setSpacing(0);
    row->addWidget(widget, 1);
    layout->addLayout(row);
  } else {
    // The alignment keeps the widget at its preferred width instead of stretching it; `left_right`
    // plays no part in this branch.
    layout->addWidget(widget, 0, Qt::AlignHCenter);
  }
  if (below > 0) layout->addSpacing(below);
}

// A widget "N characters wide" counts the width of "0" in its own font.
int char_width(const QFont& font, int chars) {
  return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * chars;
}

// A button in column `column` of `grid`, `chars` characters wide, with white text on
// `background` unless that is null.
QPushButton* grid_button(QGridLayout* grid, const QString& text, int column, int chars,
                         const QFont& font, const char* background) {
  // The grid must already be installed on a widget, since that widget becomes the parent of the
  // button and its cell.
  QWidget* parent = grid->parentWidget();
  auto* btn = new QPushButton(text, parent);
  btn->setFont(font);
  // If "0" is 10 pixels wide in `font`, a 14-character button is 14 * 10 + 12 = 152 pixels wide.
  // Because the width is fixed, the caption's length does not change it.
  btn->setFixedWidth(char_width(font, chars) + 12);
  if (background != nullptr) {
    // One arg() call fills both places of %1, so border and background share the colour. The
    // disabled rule is needed because the white text would otherwise stay white on a button that
    // cannot be pressed.
    btn->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: white; border: 1px solid %1;"
                       " padding: 5px 4px; }"
                       " QPushButton:pressed { border: 2px inset #202020; }"
                       " QPushButton:disabled { color: #A0A0A0; }")
            .arg(QString::fromUtf8(background)));
  }
  // The wrapper carries the padding: 6 pixels on each side leave 12 between neighbouring buttons
  // in a grid with zero spacing. Adding the button to the wrapper's layout also makes the wrapper
  // its parent.
  auto* cell = new QWidget(parent);
  auto* pad = new QHBoxLayout(cell);
  pad->setContentsMargins(6, 0, 6, 0);
  pad->addWidget(btn);
  grid->addWidget(cell, 0, column);
  return btn;
}

}  // namespace

QString ui_font_family() {
  // The lookup runs once, at the first call, and the result is kept for the life of the process.
  // That first call needs a running GUI application, because the font database depends on it.
  static const QString family =
      first_installed({"Malgun Gothic", "Noto Sans CJK KR"}, QFontDatabase::GeneralFont);
  return family;
}

QString log_font_family() {
  static const QString family = first_installed(
      {"Consolas", "Noto Sans Mono CJK KR", "DejaVu Sans Mono"}, QFontDatabase::FixedFont);
  return family;
}

void BoundText::set(const QString& text) {
  // A BoundText that was default-constructed has no label yet, and setting it does nothing.
  if (label_ != nullptr) label_->setText(text);
}

QString BoundText::get() const { return label_ != nullptr ? label_->text() : QString(); }

// The members initialised here must be ready before the body runs: the default run is built from
// `paths_`, and the button connections use `context_`.
VantrelGUI::VantrelGUI(QWidget* root, Paths paths, Hooks hooks)
    : root_(root),
      paths_(std::move(paths)),
      hooks_(std::move(hooks)),
      context_(std::make_unique<QObject>()) {
  if (!hooks_.show_message) {
    // Captures the root widget rather than `this`, so the box gets the window as its parent
    // without depending on this object.
    hooks_.show_message = [window = root_](MessageKind kind, const QString& title,
                                           const QString& text) {
      default_show_message(window, kind, title, text);
    };
  }
  if (!hooks_.open_with_desktop) hooks_.open_with_desktop = default_open_with_desktop;
  if (!hooks_.run) hooks_.run = program_run(paths_, hooks_.environment);

  root_->setWindowTitle(QStringLiteral("Vantrel AI"));
  root_->setFixedSize(900,
                      700);  // equal minimum and maximum: the window manager offers no resizing

  // Must come after setFixedSize, because add_log_box compares the layout with the root's height.
  // It must also come before refresh_counts, which uses `progress_` without a null check.
  build_widgets();

  // These callbacks capture `this` and write straight to widgets, so they may run only on the UI
  // thread and while this object lives.
  RunView view;
  view.add_line = [this](const std::string& line) { add_log_line(line); };
  view.show_status = [this](int total_sites, int total_targets, int detected_count,
                            const std::string& status_text) {
    update_status(total_sites, total_targets, detected_count, status_text);
  };
  view.show_progress = [this](int current, int total) { update_progress(current, total); };
  view.show_running = [this](bool running) { show_running(running); };
  controller_ = std::make_unique<RunController>(paths_.save_dir, hooks_.run, std::move(view));

  // A failed count does not stop the window from opening. Its warning is put in the list first, so
  // the operator sees it above the four usual lines.
  std::vector<std::string> greeting;
  try {
    refresh_counts();
  } catch (const std::exception& e) {
    greeting.push_back("⚠️ 등록 현황을 확인하지 못했습니다: " +
                       describe_failure(e));
  }
  greeting.insert(greeting.end(), {"프로그램 준비 완료", "1) sites.xlsx에 URL 입력",
                                   "2) targets 폴더에 광고 이미지 넣기", "3) 실행 버튼 클릭"});
  controller_->greet(greeting);
}

// Defined here because the header only declares QObject, and destroying `context_` needs the full
// type. Members go in reverse order of declaration: the controller first, then `context_`, which
// cuts the button connections.
VantrelGUI::~VantrelGUI() = default;

// The calls run from top to bottom of the window. add_log_box has to stay last, because it
// measures the finished layout to decide how much height is left for the log.
void VantrelGUI::build_widgets() {
  auto* layout = new QVBoxLayout(root_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  add_heading(layout);
  add_status_frame(layout);
  add_buttons(layout);
  add_progress(layout);
  add_log_box(layout);
}

// The title, the one-line description and the base folder.
void VantrelGUI::add_heading(QVBoxLayout* layout) {
  auto* heading = new QLabel(QStringLiteral("Vantrel AI"), root_);
  heading->setFont(ui_font(22, true));
  heading->setStyleSheet(QStringLiteral("color: #0B3A82;"));
  stack(layout, heading, false, 0, 16, 4);

  auto* description =
      new QLabel(QStringLiteral("AI 기반 멀티사이트 광고 자동 탐지 및 증빙 캡처 시스템"), root_);
  description->setFont(ui_font(11));
  description->setStyleSheet(QStringLiteral("color: #333333;"));
  stack(layout, description, false, 0, 0, 12);

  auto* base_line =
      new QLabel(QStringLiteral("기준 폴더: ") + qs(path_to_utf8(paths_.base_dir)), root_);
  base_line->setFont(ui_font(10));
  base_line->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // A long base folder is cut at the right edge instead of widening the fixed window.
  base_line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  stack(layout, base_line, true, 22, 0, 0);
}

// "등록 현황" and the four counts and status texts in one framed row.
void VantrelGUI::add_status_frame(QVBoxLayout* layout) {
  auto* status_frame = new QFrame(root_);
  // The name limits the style rule to this frame. QLabel derives from QFrame, so a plain QFrame
  // selector would match the labels inside as well.
  status_frame->setObjectName(QStringLiteral("status_frame"));
  status_frame->setStyleSheet(QStringLiteral(
      "QFrame#status_frame { background-color: #F4F7FB; border: 1px solid #8C8F93; }"));
  auto* status_grid = new QGridLayout(status_frame);
  status_grid->setContentsMargins(1, 1, 1, 1);
  status_grid->setSpacing(0);
  // The cell padding lies outside each label; the labels share the frame's background, so
  // padding inside them looks the same.
  auto status_label = [&](const QString& text, int column, int pad_x, const QFont& font,
                          const char* colour, Qt::Alignment sticky) {
    auto* label = new QLabel(text, status_frame);
    label->setFont(font);
    label->setContentsMargins(pad_x, 8, pad_x, 8);
    QString style = QStringLiteral("background-color: #F4F7FB; border: none;");
    if (colour != nullptr) style += QStringLiteral(" color: %1;").arg(QString::fromUtf8(colour));
    label->setStyleSheet(style);
    // With an empty `sticky` only the vertical alignment remains, and the label fills the width of
    // its column.
    status_grid->addWidget(label, 0, column, sticky | Qt::AlignVCenter);
    return label;
  };
  status_label(QStringLiteral("등록 현황"), 0, 12, ui_font(11, true), "#0B3A82", Qt::AlignLeft);
  // The dash stands until a count succeeds, so a failed first count is not shown as zero sites.
  site_count_var_ =
      BoundText(status_label(QStringLiteral("사이트: -개"), 1, 14, ui_font(10), nullptr, {}));
  target_count_var_ =
      BoundText(status_label(QStringLiteral("타겟 이미지: -개"), 2, 14, ui_font(10), nullptr, {}));
  detected_var_ = BoundText(
      status_label(QStringLiteral("탐지 성공: 0건"), 3, 14, ui_font(10, true), "#00843D", {}));
  status_var_ = BoundText(status_label(QStringLiteral("상태: 준비 완료"), 4, 14, ui_font(10),
                                       "#333333", Qt::AlignRight));
  // The labels keep their own widths: an empty column after them takes the spare width.
  status_grid->setColumnStretch(5, 1);
  stack(layout, status_frame, true, 22, 10, 8);
}

// The five buttons in one centred row, wired to the controller.
void VantrelGUI::add_buttons(QVBoxLayout* layout) {
  auto* btn_frame = new QFrame(root_);
  auto* btn_grid = new QGridLayout(btn_frame);
  btn_grid->setContentsMargins(0, 0, 0, 0);
  btn_grid->setSpacing(0);
  start_btn_ = grid_button(btn_grid, QStringLiteral("▶ 실행"), 0, 14, ui_font(12, true), "#0B3A82");
  stop_btn_ = grid_button(btn_grid, QStringLiteral("■ 중지"), 1, 14, ui_font(12, true), "#B00020");
  QPushButton* open_sites =
      grid_button(btn_grid, QStringLiteral("sites.xlsx 열기"), 2, 16, ui_font(10), nullptr);
  QPushButton* open_targets =
      grid_button(btn_grid, QStringLiteral("targets 폴더"), 3, 16, ui_font(10), nullptr);
  QPushButton* open_captures =
      grid_button(btn_grid, QStringLiteral("captures 폴더"), 4, 16, ui_font(10), nullptr);
  // The same state that show_running(false) sets: exactly one of the two buttons is enabled at a
  // time.
  start_btn_->setEnabled(true);
  stop_btn_->setEnabled(false);
  stack(layout, btn_frame, false, 0, 10, 10);

  // The buttons belong to `root_` and can outlive this object. With `context_` as the receiver, Qt
  // drops the connections when it is destroyed, so no click calls a lambda whose `this` is gone.
  QObject* context = context_.get();
  QObject::connect(start_btn_, &QPushButton::clicked, context, [this] { start(); });
  QObject::connect(stop_btn_, &QPushButton::clicked, context, [this] { stop(); });
  QObject::connect(open_sites, &QPushButton::clicked, context,
                   [this] { open_path(paths_.config_file); });
  QObject::connect(open_targets, &QPushButton::clicked, context,
                   [this] { open_path(paths_.target_dir); });
  QObject::connect(open_captures, &QPushButton::clicked, context,
                   [this] { open_path(paths_.save_dir); });
}

// The progress caption above the bar.
void VantrelGUI::add_progress(QVBoxLayout* layout) {
  auto* progress_frame = new QFrame(root_);
  auto* progress_stack = new QVBoxLayout(progress_frame);
  progress_stack->setContentsMargins(0, 0, 0, 0);
  progress_stack->setSpacing(0);
  auto* progress_caption = new QLabel(QStringLiteral("진행률: 0 / 0 사이트"), progress_frame);
  progress_caption->setFont(ui_font(10));
  progress_caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  progress_label_var_ = BoundText(progress_caption);
  progress_stack->addWidget(progress_caption);
  progress_stack->addSpacing(4);
  progress_ = new QProgressBar(progress_frame);
  progress_->setOrientation(Qt::Horizontal);
  progress_->setTextVisible(false);
  // A provisional range. refresh_counts and update_progress replace the maximum with a number of
  // sites, after which one step is one site.
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setMinimumWidth(0);
  progress_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  progress_stack->addWidget(progress_);
  stack(layout, progress_frame, true, 22, 2, 8);
}

// The log area, last: it gives up height when the window is too short for everything.
void VantrelGUI::add_log_box(QVBoxLayout* layout) {
  log_box_ = new QPlainTextEdit(root_);
  const QFont mono(log_font_family(), 10);
  log_box_->setFont(mono);
  // Dark text area by palette: the Windows platform leaves a style sheet's background unpainted
  // behind the text area's viewport.
  QPalette log_colours = log_box_->palette();
  // Setting all three groups keeps the colours the same when the window loses focus or the box is
  // disabled.
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    log_colours.setColor(group, QPalette::Base, QColor(0x11, 0x11, 0x11));
    log_colours.setColor(group, QPalette::Text, QColor(0xEA, 0xEA, 0xEA));
  }
  log_box_->setPalette(log_colours);
  log_box_->viewport()->setAutoFillBackground(true);
  log_box_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log_box_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  log_box_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  log_box_->setWordWrapMode(QTextOption::WrapAnywhere);  // long lines break at any character
  log_box_->setUndoRedoEnabled(
      false);  // an undo record of every appended line would double the memory
  // The operator can type in the log area, so add_log_line must not rely on where the visible
  // caret stands.
  log_box_->setReadOnly(false);
  const QFontMetrics log_metrics(mono);
  const int frame = 2 * log_box_->frameWidth();
  const int text_margin = 2 * static_cast<int>(log_box_->document()->documentMargin());
  // The width holds 115 digits per line plus everything around the text. With 7-pixel digits the
  // text takes 805 pixels; the scroll bar is always shown, so its width is reserved from the
  // start.
  log_box_->setFixedWidth(char_width(mono, 115) + text_margin + frame +
                          log_box_->verticalScrollBar()->sizeHint().width());
  const int full_height = log_metrics.lineSpacing() * 25 + text_margin + frame;
  log_box_->setFixedHeight(full_height);
  stack(layout, log_box_, false, 22, 4, 14);
  layout->addStretch(1);

  // When the fixed window is too short for everything, the last widget gives up height.
  const int overflow = layout->sizeHint().height() - root_->height();
  // Only the log shrinks, and never below three lines. With 15-pixel lines and a full height of
  // 385, an overflow of 60 gives 325; an overflow of 360 would leave 25, so the floor of 45
  // applies.
  if (overflow > 0)
    log_box_->setFixedHeight(std::max(full_height - overflow, log_metrics.lineSpacing() * 3));
}

void VantrelGUI::refresh_counts() {
  // Both loads finish before any widget changes, so an exception from either leaves the previous
  // counts and progress on display.
  const auto total_sites = static_cast<int>(load_urls(paths_.config_file, discard_log).size());
  const auto total_targets = static_cast<int>(load_targets(paths_.target_dir, discard_log).size());
  site_count_var_.set(QStringLiteral("사이트: %1개").arg(total_sites));
  target_count_var_.set(QStringLiteral("타겟 이미지: %1개").arg(total_targets));
  progress_label_var_.set(QStringLiteral("진행률: 0 / %1 사이트").arg(total_sites));
  // A range of 0 to 0 would switch QProgressBar to its busy animation, so an empty site list still
  // gets a maximum of 1.
  progress_->setMaximum(std::max(total_sites, 1));
  progress_->setValue(0);
}

void VantrelGUI::update_status(int total_sites, int total_targets, int detected_count,
                               const std::string& status_text) {
  site_count_var_.set(QStringLiteral("사이트: %1개").arg(total_sites));
  target_count_var_.set(QStringLiteral("타겟 이미지: %1개").arg(total_targets));
  detected_var_.set(QStringLiteral("탐지 성공: %1건").arg(detected_count));
  status_var_.set(QStringLiteral("상태: ") + qs(status_text));
}

void VantrelGUI::update_progress(int current, int total) {
  const int maximum = std::max(total, 1);
  // The maximum is set before the value, because a value above the old maximum would be ignored.
  // For current 7 and total 5 the bar shows 5 of 5, while the caption keeps the reported "7 / 5".
  progress_->setMaximum(maximum);
  // QProgressBar ignores values outside its range; show an overshoot as a full bar.
  progress_->setValue(std::clamp(current, 0, maximum));
  progress_label_var_.set(QStringLiteral("진행률: %1 / %2 사이트").arg(current).arg(total));
}

// Goes through the controller instead of writing to the widget, which is what allows calls from
// other threads; it needs `controller_` to exist.
void VantrelGUI::log(const std::string& message) { controller_->log(message); }

void VantrelGUI::add_log_line(const std::string& line) {
  // A separate cursor inserts at the end of the document without moving the operator's caret or
  // selection.
  QTextCursor end(log_box_->document());
  end.movePosition(QTextCursor::End);
  end.insertText(qs(line) + QLatin1Char('\n'));
  // Read after the insertion, since the new line can raise the maximum. The view jumps to the
  // bottom even if the operator had scrolled up.
  log_box_->verticalScrollBar()->setValue(log_box_->verticalScrollBar()->maximum());
}

void VantrelGUI::show_running(bool running) {
  start_btn_->setEnabled(!running);
  stop_btn_->setEnabled(running);
}

void VantrelGUI::open_path(const fs::path& path) {
  try {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A missing path may also set `ec`, so not_found is let through to the creation step below.
    // Other errors, such as denied access, stop here.
    if (ec && status.type() != fs::file_type::not_found) {
      throw std::runtime_error("위치를 확인할 수 없습니다: " + path_to_utf8(path) + " (" +
                               describe_error(ec) + ")");
    }
    if (!fs::exists(status)) {
      // Only the two folders are created; another missing path gets the warning. The comparison is
      // by exact spelling, which holds for the buttons because they pass these same members.
      if (path.native() == paths_.save_dir.native() ||
          path.native() == paths_.target_dir.native()) {
        // Creates missing parent folders too, and overwrites the `ec` left by the status call.
        fs::create_directories(path, ec);
        if (ec)
          throw std::runtime_error("폴더를 만들 수 없습니다: " + path_to_utf8(path) + " (" +
                                   describe_error(ec) + ")");
      } else {
        show_message(MessageKind::warning, QStringLiteral("확인 필요"),
                     QStringLiteral("sites.xlsx 파일이 없습니다."));
        return;
      }
    }
    // Reached only when the path exists or its folder has just been created. An exception from the
    // hook ends in the error box below.
    hooks_.open_with_desktop(path);
  } catch (const std::exception& e) {
    show_message(MessageKind::error, QStringLiteral("오류"), qs(describe_failure(e)));
  }
}

void VantrelGUI::start() {
  // Checked before refresh_counts, which would otherwise reset the progress bar of the run in
  // progress.
  if (controller_->running()) {
    show_message(MessageKind::information, QStringLiteral("실행 중"),
                 QStringLiteral("이미 실행 중입니다."));
    return;
  }
  try {
    // Counts again so that edits to the workbook or the image folder since the last count are
    // shown. If the count fails, no run begins.
    refresh_counts();
  } catch (const std::exception& e) {
    // A program without a console on Windows: the operator learns it from the window alone.
    const std::string reason =
        "등록 현황을 확인하지 못해 실행하지 않습니다: " + describe_failure(e);
    std::fprintf(stderr, "vantrel: %s\n", reason.c_str());
    // Logged before the box opens, because the default show_message returns only after the
    // operator closes it.
    log("❌ " + reason);
    show_message(MessageKind::error, QStringLiteral("오류"), qs(reason));
    return;
  }
  controller_->start();
}

void VantrelGUI::stop() {
  log("■ 중지 요청");
  // Shows the request at once; the next update_status replaces this text. The buttons are left
  // alone here and change only through show_running.
  status_var_.set(QStringLiteral("상태: 중지 요청"));
  controller_->stop();
}

void VantrelGUI::show_message(MessageKind kind, const QString& title, const QString& text) const {
  // The constructor has filled an empty hook, so the call needs no check; calling an empty
  // std::function would throw.
  hooks_.show_message(kind, title, text);
}

}  // namespace vantrel
