#include "window/vantrel_gui.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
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
#include <QMetaObject>
#include <QObject>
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
#include "engine/record/run_record.h"
#include "engine/site_list.h"
#include "os/error_text.h"
#include "os/fs_util.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

QString qs(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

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
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  box.exec();
}

void default_open_with_desktop(const fs::path& path) {
  const QUrl url = QUrl::fromLocalFile(qs(path_to_utf8(path)));
  if (!QDesktopServices::openUrl(url)) {
    throw std::runtime_error("기본 프로그램으로 열 수 없습니다: " + path_to_utf8(path));
  }
}

// Stacks `widget` under the previous one with outer margins: `left_right` pixels on both
// sides when it fills the width, centred otherwise.
void stack(QVBoxLayout* layout, QWidget* widget, bool fill, int left_right, int above, int below) {
  if (above > 0) layout->addSpacing(above);
  if (fill) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(left_right, 0, left_right, 0);
    row->setSpacing(0);
    row->addWidget(widget, 1);
    layout->addLayout(row);
  } else {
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
  QWidget* parent = grid->parentWidget();
  auto* btn = new QPushButton(text, parent);
  btn->setFont(font);
  btn->setFixedWidth(char_width(font, chars) + 12);
  if (background != nullptr) {
    btn->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: white; border: 1px solid %1;"
                       " padding: 5px 4px; }"
                       " QPushButton:pressed { border: 2px inset #202020; }"
                       " QPushButton:disabled { color: #A0A0A0; }")
            .arg(QString::fromUtf8(background)));
  }
  auto* cell = new QWidget(parent);
  auto* pad = new QHBoxLayout(cell);
  pad->setContentsMargins(6, 0, 6, 0);
  pad->addWidget(btn);
  grid->addWidget(cell, 0, column);
  return btn;
}

}  // namespace

QString ui_font_family() {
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
  if (label_ != nullptr) label_->setText(text);
}

QString BoundText::get() const { return label_ != nullptr ? label_->text() : QString(); }

// The one way from any thread to the window: a posted action runs on the UI thread, in posting
// order, and only while the window exists. Workers hold it by shared pointer, so it outlives
// the window object they may no longer touch.
struct VantrelGUI::Channel {
  std::mutex mutex;
  QObject* receiver = nullptr;  // guarded by mutex; null once the window is gone
  VantrelGUI* gui = nullptr;    // read and written on the UI thread only

  // Lines waiting for a log file are few (the greeting, a refused or failed start); a bound
  // keeps a window whose runs never get a file from growing without end.
  static constexpr std::size_t MAX_UNFILED_LINES = 10000;
  std::mutex file_mutex;  // guards the two below
  std::shared_ptr<RunLogFile> log_file;
  std::vector<std::pair<std::string, std::time_t>> unfiled;

  bool post(std::function<void(VantrelGUI&)> action) {
    std::lock_guard lock(mutex);
    if (receiver == nullptr) return false;
    // Holding the lock keeps the receiver alive until the event is queued; the window's
    // destructor takes the same lock before it deletes the receiver (and its queued events).
    return QMetaObject::invokeMethod(
        receiver,
        [this, action = std::move(action)] {
          if (gui != nullptr) action(*gui);
        },
        Qt::QueuedConnection);
  }

  void post_log(const std::string& message) {
    post([line = qs(message)](VantrelGUI& window) {
      QPlainTextEdit* box = window.log_box;
      QTextCursor end(box->document());
      end.movePosition(QTextCursor::End);
      end.insertText(line + QLatin1Char('\n'));
      box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
    });
  }

  // The window's own lines (the greeting, Start and Stop, the end of a run): shown, and kept in
  // the current run's log file, or until the next run's file opens.
  void post_own_log(const std::string& message) {
    post_log(message);
    const std::lock_guard lock(file_mutex);
    if (log_file) {
      log_file->add_shown(message, std::time(nullptr));
    } else if (unfiled.size() < MAX_UNFILED_LINES) {
      unfiled.emplace_back(message, std::time(nullptr));
    }
  }

  // A run's log file has opened: the lines since the last one go into it first, with their
  // own times, and the window's later lines follow until the next Start.
  void take_log_file(std::shared_ptr<RunLogFile> file) {
    const std::lock_guard lock(file_mutex);
    log_file = std::move(file);
    for (const auto& [line, when] : unfiled) log_file->add_shown(line, when);
    unfiled.clear();
  }

  // Start: the previous run's file is done with; lines wait for the new run's.
  void end_log_file() {
    const std::lock_guard lock(file_mutex);
    log_file.reset();
  }

  void post_status(int total_sites, int total_targets, int detected_count,
                   const std::string& status_text) {
    const bool posted = post([=, text = qs(status_text)](VantrelGUI& window) {
      window.site_count_var.set(QStringLiteral("사이트: %1개").arg(total_sites));
      window.target_count_var.set(QStringLiteral("타겟 이미지: %1개").arg(total_targets));
      window.detected_var.set(QStringLiteral("탐지 성공: %1건").arg(detected_count));
      window.status_var.set(QStringLiteral("상태: ") + text);
    });
    if (!posted) throw std::runtime_error("창이 닫혀 상태를 표시할 수 없습니다.");
  }

  void post_progress(int current, int total) {
    const bool posted = post([=](VantrelGUI& window) {
      const int maximum = std::max(total, 1);
      window.progress->setMaximum(maximum);
      // QProgressBar ignores values outside its range; show an overshoot as a full bar.
      window.progress->setValue(std::clamp(current, 0, maximum));
      window.progress_label_var.set(
          QStringLiteral("진행률: %1 / %2 사이트").arg(current).arg(total));
    });
    if (!posted) throw std::runtime_error("창이 닫혀 진행률을 표시할 수 없습니다.");
  }
};

VantrelGUI::VantrelGUI(QWidget* root_window, Paths paths, Hooks hooks)
    : root(root_window), paths_(std::move(paths)), hooks_(std::move(hooks)) {
  if (!hooks_.show_message) {
    hooks_.show_message = [window = root](MessageKind kind, const QString& title,
                                          const QString& text) {
      default_show_message(window, kind, title, text);
    };
  }
  if (!hooks_.open_with_desktop) hooks_.open_with_desktop = default_open_with_desktop;

  receiver_ = std::make_unique<QObject>();
  channel_ = std::make_shared<Channel>();
  channel_->receiver = receiver_.get();
  channel_->gui = this;

  if (!hooks_.run) {
    hooks_.run = [paths = paths_, environment = hooks_.environment, channel = channel_](
                     const LogFn& log_fn, const StopEvent& stop, const StatusFn& status_cb,
                     const ProgressFn& progress_cb) {
      RunEnvironment env = environment ? environment(paths) : product_environment(paths);
      env.keep_log_file = [channel](std::shared_ptr<RunLogFile> file) {
        channel->take_log_file(std::move(file));
      };
      run_capture(env, log_fn, stop, status_cb, progress_cb);
    };
  }

  root->setWindowTitle(QStringLiteral("Vantrel AI"));
  root->setFixedSize(900, 700);  // equal minimum and maximum: the window manager offers no resizing

  stop_event = std::make_shared<StopEvent>();
  worker.reset();

  build_widgets();

  try {
    refresh_counts();
  } catch (const std::exception& e) {
    log("⚠️ 등록 현황을 확인하지 못했습니다: " + describe_failure(e));
  }
  log("프로그램 준비 완료");
  log("1) sites.xlsx에 URL 입력");
  log("2) targets 폴더에 광고 이미지 넣기");
  log("3) 실행 버튼 클릭");
}

VantrelGUI::~VantrelGUI() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver = nullptr;
  }
  channel_->gui = nullptr;
  receiver_.reset();
}

void VantrelGUI::build_widgets() {
  auto* layout = new QVBoxLayout(root);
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
  auto* heading = new QLabel(QStringLiteral("Vantrel AI"), root);
  heading->setFont(ui_font(22, true));
  heading->setStyleSheet(QStringLiteral("color: #0B3A82;"));
  stack(layout, heading, false, 0, 16, 4);

  auto* description =
      new QLabel(QStringLiteral("AI 기반 멀티사이트 광고 자동 탐지 및 증빙 캡처 시스템"), root);
  description->setFont(ui_font(11));
  description->setStyleSheet(QStringLiteral("color: #333333;"));
  stack(layout, description, false, 0, 0, 12);

  auto* base_line =
      new QLabel(QStringLiteral("기준 폴더: ") + qs(path_to_utf8(paths_.base_dir)), root);
  base_line->setFont(ui_font(10));
  base_line->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // A long base folder is cut at the right edge instead of widening the fixed window.
  base_line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  stack(layout, base_line, true, 22, 0, 0);
}

// "등록 현황" and the four counts and status texts in one framed row.
void VantrelGUI::add_status_frame(QVBoxLayout* layout) {
  auto* status_frame = new QFrame(root);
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
    status_grid->addWidget(label, 0, column, sticky | Qt::AlignVCenter);
    return label;
  };
  status_label(QStringLiteral("등록 현황"), 0, 12, ui_font(11, true), "#0B3A82", Qt::AlignLeft);
  site_count_var =
      BoundText(status_label(QStringLiteral("사이트: -개"), 1, 14, ui_font(10), nullptr, {}));
  target_count_var =
      BoundText(status_label(QStringLiteral("타겟 이미지: -개"), 2, 14, ui_font(10), nullptr, {}));
  detected_var = BoundText(
      status_label(QStringLiteral("탐지 성공: 0건"), 3, 14, ui_font(10, true), "#00843D", {}));
  status_var = BoundText(status_label(QStringLiteral("상태: 준비 완료"), 4, 14, ui_font(10),
                                      "#333333", Qt::AlignRight));
  // No column has a weight: spare width stays empty at the right.
  status_grid->setColumnStretch(5, 1);
  stack(layout, status_frame, true, 22, 10, 8);
}

// The five buttons in one centred row, wired to the controller.
void VantrelGUI::add_buttons(QVBoxLayout* layout) {
  auto* btn_frame = new QFrame(root);
  auto* btn_grid = new QGridLayout(btn_frame);
  btn_grid->setContentsMargins(0, 0, 0, 0);
  btn_grid->setSpacing(0);
  start_btn = grid_button(btn_grid, QStringLiteral("▶ 실행"), 0, 14, ui_font(12, true), "#0B3A82");
  stop_btn = grid_button(btn_grid, QStringLiteral("■ 중지"), 1, 14, ui_font(12, true), "#B00020");
  QPushButton* open_sites =
      grid_button(btn_grid, QStringLiteral("sites.xlsx 열기"), 2, 16, ui_font(10), nullptr);
  QPushButton* open_targets =
      grid_button(btn_grid, QStringLiteral("targets 폴더"), 3, 16, ui_font(10), nullptr);
  QPushButton* open_captures =
      grid_button(btn_grid, QStringLiteral("captures 폴더"), 4, 16, ui_font(10), nullptr);
  start_btn->setEnabled(true);
  stop_btn->setEnabled(false);
  stack(layout, btn_frame, false, 0, 10, 10);

  QObject* context = receiver_.get();  // connections end with the window object
  QObject::connect(start_btn, &QPushButton::clicked, context, [this] { start(); });
  QObject::connect(stop_btn, &QPushButton::clicked, context, [this] { stop(); });
  QObject::connect(open_sites, &QPushButton::clicked, context,
                   [this] { open_path(paths_.config_file); });
  QObject::connect(open_targets, &QPushButton::clicked, context,
                   [this] { open_path(paths_.target_dir); });
  QObject::connect(open_captures, &QPushButton::clicked, context,
                   [this] { open_path(paths_.save_dir); });
}

// The progress caption above the bar.
void VantrelGUI::add_progress(QVBoxLayout* layout) {
  auto* progress_frame = new QFrame(root);
  auto* progress_stack = new QVBoxLayout(progress_frame);
  progress_stack->setContentsMargins(0, 0, 0, 0);
  progress_stack->setSpacing(0);
  auto* progress_caption = new QLabel(QStringLiteral("진행률: 0 / 0 사이트"), progress_frame);
  progress_caption->setFont(ui_font(10));
  progress_caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  progress_label_var = BoundText(progress_caption);
  progress_stack->addWidget(progress_caption);
  progress_stack->addSpacing(4);
  progress = new QProgressBar(progress_frame);
  progress->setOrientation(Qt::Horizontal);
  progress->setTextVisible(false);
  progress->setRange(0, 100);
  progress->setValue(0);
  progress->setMinimumWidth(0);
  progress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  progress_stack->addWidget(progress);
  stack(layout, progress_frame, true, 22, 2, 8);
}

// The log area, last: it gives up height when the window is too short for everything.
void VantrelGUI::add_log_box(QVBoxLayout* layout) {
  log_box = new QPlainTextEdit(root);
  const QFont mono(log_font_family(), 10);
  log_box->setFont(mono);
  log_box->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background-color: #111111; color: #EAEAEA; }"));
  log_box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log_box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  log_box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  log_box->setWordWrapMode(QTextOption::WrapAnywhere);  // long lines break at any character
  log_box->setUndoRedoEnabled(
      false);  // an undo record of every appended line would double the memory
  log_box->setReadOnly(false);
  const QFontMetrics log_metrics(mono);
  const int frame = 2 * log_box->frameWidth();
  const int text_margin = 2 * static_cast<int>(log_box->document()->documentMargin());
  log_box->setFixedWidth(char_width(mono, 115) + text_margin + frame +
                         log_box->verticalScrollBar()->sizeHint().width());
  const int full_height = log_metrics.lineSpacing() * 25 + text_margin + frame;
  log_box->setFixedHeight(full_height);
  stack(layout, log_box, false, 22, 4, 14);
  layout->addStretch(1);

  // When the fixed window is too short for everything, the last widget gives up height.
  const int overflow = layout->sizeHint().height() - root->height();
  if (overflow > 0)
    log_box->setFixedHeight(std::max(full_height - overflow, log_metrics.lineSpacing() * 3));
}

void VantrelGUI::refresh_counts() {
  const auto total_sites = static_cast<int>(load_urls(paths_.config_file, discard_log).size());
  const auto total_targets = static_cast<int>(load_targets(paths_.target_dir, discard_log).size());
  site_count_var.set(QStringLiteral("사이트: %1개").arg(total_sites));
  target_count_var.set(QStringLiteral("타겟 이미지: %1개").arg(total_targets));
  progress_label_var.set(QStringLiteral("진행률: 0 / %1 사이트").arg(total_sites));
  progress->setMaximum(std::max(total_sites, 1));
  progress->setValue(0);
}

void VantrelGUI::update_status(int total_sites, int total_targets, int detected_count,
                               const std::string& status_text) {
  channel_->post_status(total_sites, total_targets, detected_count, status_text);
}

void VantrelGUI::update_progress(int current, int total) {
  channel_->post_progress(current, total);
}

void VantrelGUI::log(const std::string& message) { channel_->post_own_log(message); }

void VantrelGUI::open_path(const fs::path& path) {
  try {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec && status.type() != fs::file_type::not_found) {
      throw std::runtime_error("위치를 확인할 수 없습니다: " + path_to_utf8(path) + " (" +
                               describe_error(ec) + ")");
    }
    if (!fs::exists(status)) {
      if (path.native() == paths_.save_dir.native() ||
          path.native() == paths_.target_dir.native()) {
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
    hooks_.open_with_desktop(path);
  } catch (const std::exception& e) {
    show_message(MessageKind::error, QStringLiteral("오류"), qs(describe_failure(e)));
  }
}

void VantrelGUI::start() {
  if (worker && worker->is_alive()) {
    show_message(MessageKind::information, QStringLiteral("실행 중"),
                 QStringLiteral("이미 실행 중입니다."));
    return;
  }
  try {
    refresh_counts();
  } catch (const std::exception& e) {
    // A program without a console on Windows: the operator learns it from the window alone.
    const std::string reason =
        "등록 현황을 확인하지 못해 실행하지 않습니다: " + describe_failure(e);
    std::fprintf(stderr, "vantrel: %s\n", reason.c_str());
    log("❌ " + reason);
    show_message(MessageKind::error, QStringLiteral("오류"), qs(reason));
    return;
  }
  channel_->end_log_file();
  stop_event->clear();
  start_btn->setEnabled(false);
  stop_btn->setEnabled(true);
  log("\n▶ 자동 탐지를 시작합니다.");

  auto thread = std::make_shared<WorkerThread>();
  worker = thread;
  try {
    // Detached: the program may end while the run goes on, and the run only reaches the
    // window through the channel, which it shares.
    std::thread(&VantrelGUI::_run_worker, channel_, stop_event, thread, hooks_.run).detach();
  } catch (const std::system_error& e) {
    thread->alive.store(false, std::memory_order_release);
    start_btn->setEnabled(true);
    stop_btn->setEnabled(false);
    show_message(MessageKind::error, QStringLiteral("오류"),
                 qs("작업 스레드를 시작할 수 없습니다: " + describe_failure(e)));
  }
}

void VantrelGUI::_run_worker(const std::shared_ptr<Channel>& channel,
                             const std::shared_ptr<StopEvent>& stop_event,
                             const std::shared_ptr<WorkerThread>& thread, const RunFn& run) {
  // The run's lines reach its log file through the run; the worker's own lines are the window's.
  // The run's log file, which the channel keeps, holds this function: a weak reference keeps
  // the two from holding each other for ever.
  const LogFn run_log = [weak = std::weak_ptr<Channel>(channel)](const std::string& message) {
    if (const auto channel = weak.lock()) channel->post_log(message);
  };
  const LogFn log = [channel](const std::string& message) { channel->post_own_log(message); };
  const StatusFn status_cb = [channel](int total_sites, int total_targets, int detected_count,
                                       const std::string& status_text) {
    channel->post_status(total_sites, total_targets, detected_count, status_text);
  };
  const ProgressFn progress_cb = [channel](int current, int total) {
    channel->post_progress(current, total);
  };
  try {
    run(run_log, *stop_event, status_cb, progress_cb);
  } catch (const std::exception& e) {
    // Also in the log: on Windows the program has no console to show stderr.
    const std::string reason = describe_failure(e);
    std::fprintf(stderr, "vantrel: 실행이 오류로 끝났습니다: %s\n", reason.c_str());
    log("❌ 실행 중 오류 발생: " + reason);
  } catch (...) {
    std::fprintf(stderr, "vantrel: 실행이 알 수 없는 오류로 끝났습니다.\n");
    log("❌ 실행 중 오류 발생: 알 수 없는 오류");
  }
  channel->post([](VantrelGUI& window) { window.start_btn->setEnabled(true); });
  channel->post([](VantrelGUI& window) { window.stop_btn->setEnabled(false); });
  log("실행 종료");
  thread->alive.store(false, std::memory_order_release);
}

void VantrelGUI::stop() {
  log("■ 중지 요청");
  status_var.set(QStringLiteral("상태: 중지 요청"));
  stop_event->set();
}

void VantrelGUI::show_message(MessageKind kind, const QString& title, const QString& text) const {
  hooks_.show_message(kind, title, text);
}

}  // namespace vantrel
