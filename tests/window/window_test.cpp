#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextLayout>
#include <QWidget>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <xlsxwriter.h>

#include "engine/matching/image_io.h"
#include "engine/settings.h"
#include "os/fs_util.h"
#include "support/image_files.h"
#include "support/temp_dir.h"
#include "window/run_controller.h"
#include "window/vantrel_gui.h"

// LeakSanitizer: the desktop libraries under Qt (D-Bus, fontconfig) keep caches for the life of
// the process that they never free; those are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its C name, hence the extern "C". Each rule stands on
  // its own line and hides a leak when the library's name matches a frame of the allocation's
  // stack.
  return "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}

// Readable failure messages for Qt texts.
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
// These overloads stand in the global namespace beside Qt's own types, because GoogleTest finds
// PrintTo by argument-dependent lookup. The bar between the entries keeps an empty one visible:
// "a", "" and "b" print as [a||b].
void PrintTo(const QStringList& texts, std::ostream* os) {
  *os << '[' << texts.join(QStringLiteral("|")).toStdString() << ']';
}

namespace fs = std::filesystem;
using vantrel::MessageKind;
using vantrel::VantrelGUI;
using vantrel::test::TempDir;

namespace {

// Four lines, so they take indexes 0 to 3 of log_lines and the first line a run adds is at index
// 4. The closing line break belongs to the text, as whole-log comparisons use it unchanged.
const QString GREETING = QStringLiteral(
    "프로그램 준비 완료\n1) sites.xlsx에 URL 입력\n2) targets 폴더에 광고 이미지 넣기\n3) 실행 "
    "버튼 클릭\n");

void ensure_qt() {
  static int argc = 1;
  static char name[] = "window_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Without a display the window is drawn off screen; under Xvfb it is a real X window.
    auto unset = [](const char* name) {
      const char* value = std::getenv(name);
      return value == nullptr || *value == '\0';
    };
    if (unset("QT_QPA_PLATFORM") && unset("DISPLAY")) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    return new QApplication(argc, argv);
  }();
  (void)app;
}

// Runs the event loop until `done` holds or a minute has passed (a busy machine is slow).
bool pump_until(const std::function<bool()>& done) {
  // The condition is tested before the clock, so one that already holds succeeds without any wait.
  // False means the minute ran out; callers that depend on the result wrap the call in
  // ASSERT_TRUE.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents returns at once when nothing is queued. The short sleep keeps the loop from
    // taking a full core away from the worker it is waiting for.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One more turn delivers what was posted between the last turn and the moment the condition came
  // true.
  QCoreApplication::processEvents();
  return true;
}

// Several turns, so that work queued while handling one event, such as a repaint after a text
// change, gets its turn as well.
void pump() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// The window's parts as the operator finds them: a button or label by its text, the bar and
// the log area as the only ones of their kind.
QPushButton* button(const QWidget& root, const QString& text) {
  for (QPushButton* b : root.findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  ADD_FAILURE() << "no button " << text.toStdString();
  return nullptr;
}
QPushButton* start_button(const QWidget& root) { return button(root, QStringLiteral("▶ 실행")); }
QPushButton* stop_button(const QWidget& root) { return button(root, QStringLiteral("■ 중지")); }

// The one label whose text begins with `prefix`.
QLabel* label(const QWidget& root, const QString& prefix) {
  QLabel* found = nullptr;
  for (QLabel* l : root.findChildren<QLabel*>()) {
    if (!l->text().startsWith(prefix)) continue;
    EXPECT_EQ(found, nullptr) << "two labels begin with " << prefix.toStdString();
    found = l;
  }
  EXPECT_NE(found, nullptr) << "no label begins with " << prefix.toStdString();
  return found;
}
QString label_text(const QWidget& root, const char16_t* prefix) {
  QLabel* found = label(root, QString::fromUtf16(prefix));
  return found != nullptr ? found->text() : QString();
}

QProgressBar* progress_bar(const QWidget& root) {
  const auto bars = root.findChildren<QProgressBar*>();
  EXPECT_EQ(bars.size(), 1);
  return bars.value(0);
}
QPlainTextEdit* log_area(const QWidget& root) {
  const auto areas = root.findChildren<QPlainTextEdit*>();
  EXPECT_EQ(areas.size(), 1);
  return areas.value(0);
}

// The log's lines as the operator sees them (the area ends with a line break).
QStringList log_lines(const QWidget& root) {
  QStringList lines = log_area(root)->toPlainText().split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
  return lines;
}

// Waits until the window shows the end of the run: Start enabled again, Stop not, and
// "실행 종료" as the last line.
void wait_for_run_end(const QWidget& root) {
  ASSERT_TRUE(pump_until([&] {
    const QStringList lines = log_lines(root);
    return start_button(root)->isEnabled() && !stop_button(root)->isEnabled() && !lines.isEmpty() &&
           lines.back() == QStringLiteral("실행 종료");
  }));
  pump();
}

// True when every character of `text` is drawn with a real glyph (from the font or a fallback
// font), none as the missing-glyph box.
bool draws_every_glyph(const QFont& font, const QString& text) {
  // Glyph runs exist only after a layout has been done. The single line gets no width, so it takes
  // the whole text without wrapping and no character is left out of the check.
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (const quint32 glyph : run.glyphIndexes()) {
      // Index 0 is the missing-glyph box in TrueType and OpenType fonts. Indexes belong to the
      // font of their own run, so the test also holds for runs drawn with a fallback font.
      if (glyph == 0) return false;
    }
  }
  return true;
}

// Writes the header in row 0 and the given pairs from row 1 on. With no pairs the result is a
// valid workbook that holds the header only.
void write_workbook(const fs::path& path,
                    const std::vector<std::pair<std::string, std::string>>& rows) {
  lxw_workbook* book = workbook_new(vantrel::path_to_utf8(path).c_str());
  ASSERT_NE(book, nullptr);
  lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
  worksheet_write_string(sheet, 0, 0, "사이트 주소", nullptr);
  worksheet_write_string(sheet, 0, 1, "사용 여부 (Y/N)", nullptr);
  lxw_row_t row = 1;
  for (const auto& [url, flag] : rows) {
    worksheet_write_string(sheet, row, 0, url.c_str(), nullptr);
    // An empty flag leaves the cell out altogether instead of writing an empty string, which is
    // how a row looks when the operator never filled in that column.
    if (!flag.empty()) worksheet_write_string(sheet, row, 1, flag.c_str(), nullptr);
    ++row;
  }
  // libxlsxwriter writes the file only on close, and this call also frees the book. The workbook
  // cannot be read before it.
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
}

void write_target(const fs::path& path) {
  cv::Mat image(40, 60, CV_8UC3, cv::Scalar(30, 160, 220));
  ASSERT_TRUE(vantrel::test::write_image(path, image));
}

// The run log files in `folder`, in the order of their names (which is that of their stamps),
// and their lines one after the other without their times, as the window shows them.
struct LogFiles {
  std::size_t count = 0;
  QStringList lines;
};
LogFiles log_files(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("log_", 0) == 0) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  LogFiles result{files.size(), {}};
  const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  for (const fs::path& file : files) {
    const std::string text = vantrel::test::read_text(file);
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u) << file;
    std::size_t at = 3;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      result.lines.push_back(
          QString::fromStdString(std::regex_replace(text.substr(at, end - at), stamp, "")));
    }
    EXPECT_EQ(at, text.size()) << file << " ends inside a line";
  }
  return result;
}

struct Message {
  MessageKind kind;
  QString title;
  QString text;
};

// A window on a temporary base folder, with message boxes and the desktop's open action
// recorded instead of shown.
class Window : public ::testing::Test {
 protected:
  std::unique_ptr<VantrelGUI> make(vantrel::RunFn run = {},
                                   std::function<void(const fs::path&)> open = {}) {
    return make_on(vantrel::Paths::under(base.path()), std::move(run), std::move(open));
  }

  std::unique_ptr<VantrelGUI> make_on(const vantrel::Paths& paths, vantrel::RunFn run = {},
                                      std::function<void(const fs::path&)> open = {}) {
    // An empty `run` is passed on as it is, and the window then does the program's own run.
    // RunThatEndsAtOnceRestoresTheButtons depends on that.
    vantrel::Hooks hooks;
    hooks.show_message = [this](MessageKind kind, const QString& title, const QString& text) {
      messages.push_back({kind, title, text});
    };
    hooks.open_with_desktop =
        open ? std::move(open) : [this](const fs::path& path) { opened.push_back(path); };
    hooks.run = std::move(run);
    // The window object works on the fixture's `root` through a plain pointer. Tests keep the
    // result in a local, so it goes before `root` does.
    return std::make_unique<VantrelGUI>(&root, paths, std::move(hooks));
  }

  // Members are built in the order of their declaration, so this one has to stay above `root`: a
  // QWidget made without a QApplication aborts the process.
  struct QtReady {
    QtReady() { ensure_qt(); }
  } qt_ready;  // before the first widget
  TempDir base{"vantrel-window"};
  QWidget root;
  std::vector<Message> messages;
  std::vector<fs::path> opened;
};

// A run that blocks until the test lets it go, so that the test can act while it lives.
struct HeldRun {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool released = false;
  int runs = 0;                              // how many runs began
  int finished = 0;                          // how many runs returned
  const vantrel::StopEvent* stop = nullptr;  // the flag the runs were given
  std::function<void(const vantrel::LogFn&, const vantrel::StatusFn&, const vantrel::ProgressFn&)>
      before;
  std::function<void(const vantrel::LogFn&, const vantrel::StatusFn&, const vantrel::ProgressFn&)>
      after;

  vantrel::RunFn fn() {
    return [this](const vantrel::RunContext& run) {
      {
        std::lock_guard lock(mutex);
        ++runs;
        stop = &run.stop_event;
      }
      if (before) before(run.log, run.status_cb, run.progress_cb);
      {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
      }
      if (after) after(run.log, run.status_cb, run.progress_cb);
      std::lock_guard lock(mutex);
      ++finished;
    };
  }
  bool has_started() {
    std::lock_guard lock(mutex);
    return started;
  }
  int begun() {
    std::lock_guard lock(mutex);
    return runs;
  }
  bool has_finished() {
    std::lock_guard lock(mutex);
    return finished > 0;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

}  // namespace

TEST_F(Window, WidgetTreeAndInitialState) {
  auto gui = make();
  EXPECT_EQ(root.windowTitle(), QStringLiteral("Vantrel AI"));
  EXPECT_EQ(root.minimumSize(), QSize(900, 700));
  EXPECT_EQ(root.maximumSize(), QSize(900, 700));

  // The labels in the order of creation, with their first texts and fonts.
  QStringList texts;
  for (QLabel* l : root.findChildren<QLabel*>()) texts << l->text();
  const QString base_line =
      QStringLiteral("기준 폴더: ") + QString::fromStdString(vantrel::path_to_utf8(base.path()));
  EXPECT_EQ(texts, (QStringList{
                       QStringLiteral("Vantrel AI"),
                       QStringLiteral("AI 기반 멀티사이트 광고 자동 탐지 및 증빙 캡처 시스템"),
                       base_line, QStringLiteral("등록 현황"), QStringLiteral("사이트: 0개"),
                       QStringLiteral("타겟 이미지: 0개"), QStringLiteral("탐지 성공: 0건"),
                       QStringLiteral("상태: 준비 완료"), QStringLiteral("진행률: 0 / 0 사이트")}));
  QStringList buttons;
  for (QPushButton* b : root.findChildren<QPushButton*>()) buttons << b->text();
  EXPECT_EQ(buttons, (QStringList{QStringLiteral("▶ 실행"), QStringLiteral("■ 중지"),
                                  QStringLiteral("sites.xlsx 열기"), QStringLiteral("targets 폴더"),
                                  QStringLiteral("captures 폴더")}));
  EXPECT_TRUE(start_button(root)->isEnabled());
  EXPECT_FALSE(stop_button(root)->isEnabled());
  EXPECT_EQ(progress_bar(root)->maximum(), 1);
  EXPECT_EQ(progress_bar(root)->value(), 0);
  EXPECT_FALSE(log_area(root)->isReadOnly());

  // Korean text and the log's marks must not show as boxes.
  for (const QString& family : {vantrel::ui_font_family(), vantrel::log_font_family()}) {
    EXPECT_TRUE(QFontMetrics(QFont(family, 10)).inFont(QChar(u'실'))) << family.toStdString();
  }
  EXPECT_TRUE(draws_every_glyph(start_button(root)->font(),
                                QStringLiteral("▶ 실행 ■ 중지 탐지 성공: 0건")));
  EXPECT_TRUE(draws_every_glyph(
      log_area(root)->font(), QStringLiteral("❌ ⚠️ 🌐 🔥 ✅ ▶ ■ 한글 로그 =")));
  const QFontMetrics log_metrics(log_area(root)->font());
  EXPECT_EQ(log_metrics.horizontalAdvance(QLatin1Char('i')),
            log_metrics.horizontalAdvance(QLatin1Char('M')))
      << "the log font is monospaced";

  // The greeting lines were posted before any event loop ran, and show once it runs.
  EXPECT_TRUE(log_area(root)->toPlainText().isEmpty());
  pump();
  EXPECT_EQ(log_area(root)->toPlainText(), GREETING);
}

TEST_F(Window, CountsFromTheBaseFolder) {
  struct Case {
    const char* name;
    bool workbook;
    bool targets;
    const char* sites;
    const char* images;
    int maximum;
    const char* caption;
  };
  for (const Case& c :
       {Case{"nothing", false, false, "사이트: 0개", "타겟 이미지: 0개", 1, "진행률: 0 / 0 사이트"},
        Case{"both", true, true, "사이트: 2개", "타겟 이미지: 2개", 2, "진행률: 0 / 2 사이트"},
        Case{"targets only", false, true, "사이트: 0개", "타겟 이미지: 2개", 1,
             "진행률: 0 / 0 사이트"}}) {
    SCOPED_TRACE(c.name);
    TempDir folder("vantrel-window-counts");
    const auto paths = vantrel::Paths::under(folder.path());
    if (c.workbook) {
      write_workbook(paths.config_file, {{"https://a.example/", ""},
                                         {"https://b.example/", "N"},
                                         {"https://c.example/", "Y"},
                                         {"https://a.example/", ""}});
    }
    if (c.targets) {
      fs::create_directory(paths.target_dir);
      write_target(paths.target_dir / "ad1.png");
      write_target(paths.target_dir / "광고 2.jpg");
      std::ofstream(paths.target_dir / "notes.txt") << "not a picture";
    }
    QWidget window;
    vantrel::Hooks hooks;
    VantrelGUI gui(&window, paths, hooks);
    EXPECT_EQ(label_text(window, u"사이트: "), QString::fromUtf8(c.sites));
    EXPECT_EQ(label_text(window, u"타겟 이미지: "), QString::fromUtf8(c.images));
    EXPECT_EQ(label_text(window, u"탐지 성공: "), QStringLiteral("탐지 성공: 0건"));
    EXPECT_EQ(label_text(window, u"상태: "), QStringLiteral("상태: 준비 완료"));
    EXPECT_EQ(label_text(window, u"진행률: "), QString::fromUtf8(c.caption));
    EXPECT_EQ(progress_bar(window)->maximum(), c.maximum);
    EXPECT_EQ(progress_bar(window)->value(), 0);
    pump();
    // The loads were silent: only the greeting is in the log.
    EXPECT_EQ(log_area(window)->toPlainText(), GREETING);
    EXPECT_FALSE(fs::exists(paths.save_dir)) << "counting creates nothing";
  }
}

TEST_F(Window, RunThatEndsAtOnceRestoresTheButtons) {
  // The program's own run on the window's base folder, which holds no sites.xlsx: the run
  // finds nothing to do and ends. It works there, not beside the executable.
  const fs::path program_captures = vantrel::app_paths().save_dir;
  const bool had_save_dir = fs::exists(program_captures);
  auto gui = make();
  pump();
  start_button(root)->click();
  EXPECT_FALSE(start_button(root)->isEnabled());
  EXPECT_TRUE(stop_button(root)->isEnabled());
  wait_for_run_end(root);
  EXPECT_TRUE(start_button(root)->isEnabled());
  EXPECT_FALSE(stop_button(root)->isEnabled());
  const QStringList lines = log_lines(root);
  ASSERT_GE(lines.size(), 7);
  EXPECT_EQ(lines[4], QString());
  EXPECT_EQ(lines[5], QStringLiteral("▶ 자동 탐지를 시작합니다."));
  EXPECT_EQ(lines.back(), QStringLiteral("실행 종료"));
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(fs::is_directory(base / "captures"));
  if (!had_save_dir) {
    EXPECT_FALSE(fs::exists(program_captures)) << "the run wrote beside the executable";
  }
}

TEST_F(Window, RunLogFileHoldsEveryLineTheWindowShows) {
  // The program's own run, with a browser that cannot be made until the test has pressed Stop:
  // the greeting, Start, the run's lines, Stop and the end of the run all reach the file.
  write_workbook(base / "sites.xlsx", {{"https://www.example.com/", "Y"}});
  fs::create_directories(base / "targets");
  write_target(base / "targets" / "ad.png");
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool released = false;
  vantrel::Hooks hooks;
  hooks.show_message = [this](MessageKind kind, const QString& title, const QString& text) {
    messages.push_back({kind, title, text});
  };
  hooks.environment = [&](const vantrel::Paths& paths) {
    vantrel::RunEnvironment env = vantrel::product_environment(paths);
    env.sleep = [](int, const std::function<bool()>&) {};
    env.make_browser = [&]() -> vantrel::BrowserOps {
      std::unique_lock lock(mutex);
      asked = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      throw std::runtime_error("브라우저를 열 수 없습니다");
    };
    return env;
  };
  VantrelGUI gui(&root, vantrel::Paths::under(base.path()), hooks);
  gui.start();
  ASSERT_TRUE(pump_until([&] {
    const std::lock_guard lock(mutex);
    return asked;
  }));
  gui.stop();
  {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  wait_for_run_end(root);

  const LogFiles filed = log_files(base / "captures");
  ASSERT_EQ(filed.count, 1u);
  const QStringList shown = log_lines(root);
  EXPECT_EQ(filed.lines, shown);
  EXPECT_EQ(shown.front(), QStringLiteral("프로그램 준비 완료"));
  EXPECT_TRUE(shown.contains(QStringLiteral("▶ 자동 탐지를 시작합니다.")));
  EXPECT_TRUE(shown.contains(QStringLiteral("Vantrel AI 실행")));
  EXPECT_TRUE(shown.contains(QStringLiteral("■ 중지 요청")));
  EXPECT_EQ(shown.back(), QStringLiteral("실행 종료"));
  EXPECT_TRUE(messages.empty());
}

TEST_F(Window, EveryLineShownOverTwoRunsIsFiledOnceInOrder) {
  // The program's own run twice; it finds no sites.xlsx and ends at once. The window's line
  // between the runs belongs to the first run's file, which stays the current one until the
  // next Start; the greeting is filed once, at the head of the first. A run started within
  // the second of the first gets a numbered file, so the files are read one after the other.
  auto gui = make();
  for (int round = 0; round < 2; ++round) {
    start_button(root)->click();
    wait_for_run_end(root);
    if (round == 0) gui->log("두 실행 사이의 줄");
  }
  pump();
  const LogFiles filed = log_files(base / "captures");
  EXPECT_GE(filed.count, 1u);
  const QStringList shown = log_lines(root);
  EXPECT_EQ(filed.lines, shown);
  EXPECT_EQ(shown.count(QStringLiteral("프로그램 준비 완료")), 1);
  EXPECT_EQ(shown.count(QStringLiteral("▶ 자동 탐지를 시작합니다.")), 2);
  EXPECT_EQ(shown.count(QStringLiteral("❌ sites.xlsx 파일이 없습니다.")), 2);
  EXPECT_TRUE(messages.empty());
}

TEST_F(Window, EndOfRunRestoresButtonsWhetherTheRunReturnsOrFails) {
  struct Case {
    const char* name;
    vantrel::RunFn run;
  };
  const Case cases[] = {
      {"returns",
       [](const vantrel::RunContext& run) {
         run.status_cb(0, 0, 0, "대기");
         run.log("❌ sites.xlsx 파일이 없습니다.");
       }},
      {"fails",
       [](const vantrel::RunContext& run) {
         run.log("마지막 줄");
         throw std::runtime_error("captures 폴더를 만들 수 없습니다");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    vantrel::Hooks hooks;
    hooks.show_message = [this](MessageKind kind, const QString& title, const QString& text) {
      messages.push_back({kind, title, text});
    };
    hooks.run = c.run;
    VantrelGUI gui(&window, vantrel::Paths::under(base.path()), hooks);
    for (int round = 0; round < 2; ++round) {  // the window keeps working for the next Start
      gui.start();
      wait_for_run_end(window);
      EXPECT_TRUE(start_button(window)->isEnabled());
      EXPECT_FALSE(stop_button(window)->isEnabled());
      const QStringList lines = log_lines(window);
      ASSERT_GE(lines.size(), 2);
      EXPECT_NE(lines[lines.size() - 2], QStringLiteral("실행 종료"));
      EXPECT_EQ(lines.back(), QStringLiteral("실행 종료"));
      if (std::string(c.name) == "fails") {
        // Said in the window: on Windows the program has no console for stderr.
        EXPECT_EQ(lines[lines.size() - 2],
                  QStringLiteral("❌ 실행 중 오류 발생: captures 폴더를 만들 수 없습니다"));
      }
    }
    if (std::string(c.name) == "returns") {
      EXPECT_EQ(label_text(window, u"상태: "), QStringLiteral("상태: 대기"));
    }
    EXPECT_TRUE(messages.empty());
  }
}

// A browser that was found and did not start: the window's log says which and why, and its
// status row says that the browser did not start, not "대기".
TEST_F(Window, ABrowserThatDoesNotStartIsSaidInTheLogAndTheStatusRow) {
  write_workbook(base / "sites.xlsx", {{"https://www.example.com/", "Y"}});
  fs::create_directories(base / "targets");
  write_target(base / "targets" / "ad.png");
  const std::string failure =
      "Chromium을 시작할 수 없습니다: 30초 동안 응답 없음 (C:\\vantrel\\chromium\\chrome.exe)";
  vantrel::Hooks hooks;
  hooks.show_message = [this](MessageKind kind, const QString& title, const QString& text) {
    messages.push_back({kind, title, text});
  };
  hooks.environment = [&](const vantrel::Paths& paths) {
    vantrel::RunEnvironment env = vantrel::product_environment(paths);
    env.make_browser = [&] {
      vantrel::BrowserOps ops;
      ops.start = [] {};
      ops.launch = [&](const std::optional<std::string>& channel) {
        if (channel) throw vantrel::BrowserNotFound("Google Chrome이 설치되어 있지 않습니다");
        throw std::runtime_error(failure);
      };
      ops.close_browser = [] {};
      ops.stop = [] {};
      return ops;
    };
    return env;
  };
  VantrelGUI gui(&root, vantrel::Paths::under(base.path()), hooks);
  gui.start();
  wait_for_run_end(root);
  const QStringList lines = log_lines(root);
  ASSERT_GE(lines.size(), 2);
  EXPECT_EQ(lines[lines.size() - 2], QString::fromStdString("❌ 실행 중 오류 발생: " + failure));
  EXPECT_EQ(label_text(root, u"상태: "), QStringLiteral("상태: 브라우저 시작 실패"));
  EXPECT_TRUE(messages.empty());
}

TEST_F(Window, CapturesFolderThatCannotTakeTheLogFileEndsTheRunAtOnce) {
  // A plain file where the captures folder should be: the run's log file has nowhere to go.
  // The run ends before it begins, as a failing run ends, and the window stays usable.
  std::ofstream(base / "captures") << "not a folder";
  bool ran = false;
  auto gui = make([&ran](const vantrel::RunContext&) { ran = true; });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    start_button(root)->click();
    wait_for_run_end(root);
    const QStringList lines = log_lines(root);
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[lines.size() - 3], QStringLiteral("▶ 자동 탐지를 시작합니다."));
    // The whole line: the cause is the file in the folder's place, and the advice is to move
    // that file, not the program.
    const std::string captures = vantrel::path_to_utf8(base / "captures");
    EXPECT_EQ(lines[lines.size() - 2].toStdString(),
              "❌ 실행 중 오류 발생: 폴더에 쓸 수 없습니다: " + captures +
                  " (폴더가 있어야 할 자리에 파일이 있습니다: " + captures +
                  "). 그 파일의 이름을 바꾸거나 다른 곳으로 옮긴 뒤 다시 실행해 주세요.");
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(messages.empty());
}

TEST_F(Window, AStartWithNoThreadToGiveEndsAsAFailingRunEnds) {
  // The system refuses the worker thread (what std::thread throws then): the run ends at
  // once, with its reason and "실행 종료" in the view and in the run's log file.
  std::vector<std::string> shown;
  bool ran = false;
  vantrel::RunController controller(
      base / "captures", [&ran](const vantrel::RunContext&) { ran = true; },
      {[&shown](const std::string& line) { shown.push_back(line); }, {}, {}, [](bool) {}},
      [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "Resource temporarily unavailable");
      });
  controller.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (controller.running() && std::chrono::steady_clock::now() < deadline) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  EXPECT_FALSE(controller.running());
  EXPECT_FALSE(ran);
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown[shown.size() - 3], "\n▶ 자동 탐지를 시작합니다.");
  EXPECT_EQ(shown[shown.size() - 2].rfind("❌ 실행 중 오류 발생: 시스템 작업에 실패했습니다: ", 0),
            0u)
      << shown[shown.size() - 2];
  EXPECT_EQ(shown.back(), "실행 종료");
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(base / "captures")) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  const std::string file = vantrel::test::read_text(logs[0]);
  EXPECT_NE(file.find("] 실행 종료\r\n"), std::string::npos) << file;
  EXPECT_TRUE(messages.empty());
}

TEST_F(Window, StartRefusedWhenTargetsCannotBeListedSaysWhy) {
  // A plain file where the targets folder should be: the counts cannot be taken.
  std::ofstream(base / "targets") << "not a folder";
  bool ran = false;
  auto gui = make([&ran](const vantrel::RunContext&) { ran = true; });
  messages.clear();
  gui->start();
  pump();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(start_button(root)->isEnabled());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].kind, MessageKind::error);
  EXPECT_TRUE(
      messages[0].text.startsWith(QStringLiteral("등록 현황을 확인하지 못해 실행하지 않습니다: ")))
      << messages[0].text.toStdString();
  EXPECT_TRUE(log_lines(root).back().startsWith(
      QStringLiteral("❌ 등록 현황을 확인하지 못해 실행하지 않습니다: ")));
}

TEST_F(Window, StartRefusedWhileWorkerLivesAndStopTwice) {
  HeldRun held;
  held.before = [](const vantrel::LogFn& log, const vantrel::StatusFn& status,
                   const vantrel::ProgressFn& progress) {
    log("\n====================================");
    status(3, 2, 0, "체크 중: news");
    progress(1, 3);
  };
  held.after = [](const vantrel::LogFn& log, const vantrel::StatusFn& status,
                  const vantrel::ProgressFn& progress) {
    status(3, 2, 1, "탐지 완료: news");
    progress(0, 0);
    log("run's last line");
  };
  write_workbook(base / "sites.xlsx", {{"https://a.example/", ""}});
  auto gui = make(held.fn());
  start_button(root)->click();
  ASSERT_TRUE(pump_until([&] { return held.has_started(); }));
  pump();
  EXPECT_EQ(label_text(root, u"상태: "), QStringLiteral("상태: 체크 중: news"));
  EXPECT_EQ(label_text(root, u"사이트: "), QStringLiteral("사이트: 3개"));
  EXPECT_EQ(label_text(root, u"타겟 이미지: "), QStringLiteral("타겟 이미지: 2개"));
  EXPECT_EQ(progress_bar(root)->maximum(), 3);
  EXPECT_EQ(progress_bar(root)->value(), 1);
  EXPECT_EQ(label_text(root, u"진행률: "), QStringLiteral("진행률: 1 / 3 사이트"));

  gui->start();  // the button is disabled; the operation refuses as well
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].kind, MessageKind::information);
  EXPECT_EQ(messages[0].title, QStringLiteral("실행 중"));
  EXPECT_EQ(messages[0].text, QStringLiteral("이미 실행 중입니다."));
  EXPECT_EQ(held.begun(), 1);

  stop_button(root)->click();
  EXPECT_EQ(label_text(root, u"상태: "), QStringLiteral("상태: 중지 요청"));
  stop_button(root)->click();
  EXPECT_TRUE(held.stop->is_set());
  EXPECT_TRUE(stop_button(root)->isEnabled());
  EXPECT_FALSE(start_button(root)->isEnabled());

  held.release();
  wait_for_run_end(root);
  EXPECT_TRUE(start_button(root)->isEnabled());
  EXPECT_FALSE(stop_button(root)->isEnabled());
  EXPECT_TRUE(held.stop->is_set()) << "the flag stays set until the next Start";
  EXPECT_EQ(label_text(root, u"상태: "), QStringLiteral("상태: 탐지 완료: news"));
  EXPECT_EQ(label_text(root, u"탐지 성공: "), QStringLiteral("탐지 성공: 1건"));
  EXPECT_EQ(progress_bar(root)->maximum(), 1);
  EXPECT_EQ(progress_bar(root)->value(), 0);
  EXPECT_EQ(label_text(root, u"진행률: "), QStringLiteral("진행률: 0 / 0 사이트"));
  const QStringList lines = log_lines(root);
  EXPECT_EQ(lines.mid(4),
            (QStringList{QString(), QStringLiteral("▶ 자동 탐지를 시작합니다."), QString(),
                         QStringLiteral("===================================="),
                         QStringLiteral("■ 중지 요청"), QStringLiteral("■ 중지 요청"),
                         QStringLiteral("run's last line"), QStringLiteral("실행 종료")}));

  // A second Start refreshes the counts and empties the bar at once, keeps the last run's
  // detection count and state until the new run reports, and clears the flag.
  gui->start();  // the held run is released now, so this one goes straight through
  EXPECT_EQ(label_text(root, u"사이트: "), QStringLiteral("사이트: 1개"));
  EXPECT_EQ(progress_bar(root)->maximum(), 1);
  EXPECT_EQ(progress_bar(root)->value(), 0);
  EXPECT_EQ(label_text(root, u"진행률: "), QStringLiteral("진행률: 0 / 1 사이트"));
  EXPECT_EQ(label_text(root, u"탐지 성공: "), QStringLiteral("탐지 성공: 1건"));
  EXPECT_EQ(label_text(root, u"상태: "), QStringLiteral("상태: 탐지 완료: news"));
  EXPECT_FALSE(held.stop->is_set());
  wait_for_run_end(root);
  EXPECT_EQ(held.begun(), 2);
}

TEST_F(Window, ReportsAfterTheWindowIsGoneAreDropped) {
  HeldRun held;
  std::string status_error;
  bool logged_after = false;
  held.after = [&](const vantrel::LogFn& log, const vantrel::StatusFn& status,
                   const vantrel::ProgressFn&) {
    log("dropped");
    logged_after = true;
    try {
      status(1, 1, 1, "x");
    } catch (const std::runtime_error& e) {
      status_error = e.what();
    }
  };
  auto gui = make(held.fn());
  gui->start();
  ASSERT_TRUE(pump_until([&] { return held.has_started(); }));
  gui.reset();  // the window object goes while its run still holds the callbacks
  held.release();
  ASSERT_TRUE(pump_until([&] { return held.has_finished(); }));
  pump();
  EXPECT_TRUE(logged_after);
  EXPECT_FALSE(status_error.empty()) << "a status report to a closed window ends the run";
}

TEST_F(Window, LogAppendsAtTheEndInCallOrder) {
  auto gui = make();
  pump();
  gui->log("");
  gui->log("\n🌐 section");
  gui->log("two\nlines");
  gui->log("ends with break\n");
  pump();
  // The operator types without a line break; the next line goes right after the text typed.
  QTextCursor typing(log_area(root)->document());
  typing.movePosition(QTextCursor::End);
  typing.insertText(QStringLiteral("memo "));
  log_area(root)->verticalScrollBar()->setValue(0);
  for (int i = 0; i < 60; ++i) gui->log(std::to_string(i));
  pump();
  EXPECT_EQ(log_area(root)->toPlainText().left(GREETING.size()), GREETING);
  QString expected =
      GREETING + QStringLiteral("\n\n🌐 section\ntwo\nlines\nends with break\n\nmemo ");
  for (int i = 0; i < 60; ++i) expected += QString::number(i) + QLatin1Char('\n');
  EXPECT_EQ(log_area(root)->toPlainText(), expected);
  QScrollBar* bar = log_area(root)->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum()) << "each line scrolls the end into view";
}

TEST_F(Window, OpenButtons) {
  struct Case {
    const char* button;
    fs::path path;
    bool opened;
    bool exists_after;
    const char* message_title;
  };
  const auto paths = vantrel::Paths::under(base.path());
  const Case cases[] = {
      {"sites.xlsx 열기", paths.config_file, false, false, "확인 필요"},
      {"targets 폴더", paths.target_dir, true, true, nullptr},
      {"captures 폴더", paths.save_dir, true, true, nullptr},
      {"targets 폴더", paths.target_dir, true, true, nullptr},  // now it exists
  };
  auto gui = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    messages.clear();
    opened.clear();
    QPushButton* pressed = button(root, QString::fromUtf8(c.button));
    ASSERT_NE(pressed, nullptr);
    pressed->click();
    EXPECT_EQ(fs::is_directory(c.path), c.exists_after && c.path != paths.config_file);
    EXPECT_EQ(fs::exists(c.path), c.exists_after);
    EXPECT_EQ(opened, c.opened ? std::vector<fs::path>{c.path} : std::vector<fs::path>{});
    if (c.message_title) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].kind, MessageKind::warning);
      EXPECT_EQ(messages[0].title, QString::fromUtf8(c.message_title));
      EXPECT_EQ(messages[0].text, QStringLiteral("sites.xlsx 파일이 없습니다."));
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
  // With the workbook in place it is opened as it is.
  write_workbook(paths.config_file, {});
  opened.clear();
  gui->open_path(paths.config_file);
  EXPECT_EQ(opened, std::vector<fs::path>{paths.config_file});
}

TEST_F(Window, OpenFailuresShowTheErrorBox) {
  // A targets folder that cannot be created: a plain file stands where its parent should be.
  std::ofstream(base / "blocker") << "x";
  vantrel::Paths paths = vantrel::Paths::under(base.path());
  // Only the targets path is moved. The captures folder keeps its usual place under the base
  // folder, which the second half of this test needs.
  paths.target_dir = base / "blocker" / "targets";
  auto gui = make_on(paths);
  gui->open_path(paths.target_dir);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].kind, MessageKind::error);
  EXPECT_EQ(messages[0].title, QStringLiteral("오류"));
  EXPECT_TRUE(messages[0].text.contains(QStringLiteral("폴더를 만들 수 없습니다")))
      << messages[0].text.toStdString();
  EXPECT_TRUE(opened.empty());

  // The desktop has no handler for the file.
  messages.clear();
  QWidget other;
  vantrel::Hooks hooks;
  hooks.show_message = [this](MessageKind kind, const QString& title, const QString& text) {
    messages.push_back({kind, title, text});
  };
  // The open action reports failure by throwing, and the text of the exception is what the box
  // must show.
  hooks.open_with_desktop = [](const fs::path&) {
    throw std::runtime_error("열 수 있는 프로그램이 없습니다");
  };
  VantrelGUI refusing(&other, paths, hooks);
  refusing.open_path(paths.save_dir);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].kind, MessageKind::error);
  EXPECT_EQ(messages[0].text, QStringLiteral("열 수 있는 프로그램이 없습니다"));
  EXPECT_TRUE(fs::is_directory(paths.save_dir)) << "the folder was made before the open failed";
}

TEST_F(Window, ScreenshotMatchesTheLayout) {
  write_workbook(base / "sites.xlsx",
                 {{"https://news.example/", ""}, {"https://shop.example/", ""}});
  auto gui = make();
  root.show();
  pump();
  gui->log("\n====================================");
  gui->log("▶ 실행 시작: 한글 로그 줄 표시 확인");
  gui->log(
      "🌐 사이트 체크: https://news.example/  🔥 발견!  ✅ 완료  ⚠️ 경고  ❌ "
      "오류");
  gui->log("====================================");
  pump_until([&] { return root.isVisible(); });
  pump();

  const QImage shot = root.grab().toImage();
  EXPECT_EQ(shot.size(), QSize(900, 700) * shot.devicePixelRatio());

  auto top_left = [&](QWidget* w) { return w->mapTo(&root, QPoint(0, 0)); };
  auto colour_at = [&](QWidget* w, int dx, int dy) {
    return QColor(shot.pixel(top_left(w) + QPoint(dx, dy)));
  };

  // Top to bottom in the order of the table, each band below the one before.
  QWidget* heading = label(root, QStringLiteral("Vantrel AI"));
  QWidget* description = label(root, QStringLiteral("AI 기반 "));
  QWidget* base_line = label(root, QStringLiteral("기준 폴더: "));
  QWidget* status_frame = label(root, QStringLiteral("등록 현황"))->parentWidget();
  QWidget* caption = label(root, QStringLiteral("진행률: "));
  EXPECT_EQ(top_left(heading).y(), 16);
  EXPECT_EQ(heading->x() + heading->width() / 2, 450) << "centred";
  EXPECT_EQ(top_left(base_line).x(), 22);
  EXPECT_EQ(top_left(status_frame).x(), 22);
  EXPECT_EQ(status_frame->width(), 900 - 44);
  EXPECT_EQ(top_left(caption).x(), 22);
  EXPECT_EQ(top_left(progress_bar(root)).x(), 22);
  EXPECT_EQ(progress_bar(root)->width(), 900 - 44);
  const QWidget* bands[] = {
      heading, description,        base_line,     status_frame, start_button(root),
      caption, progress_bar(root), log_area(root)};
  for (std::size_t i = 1; i < std::size(bands); ++i) {
    EXPECT_GE(top_left(const_cast<QWidget*>(bands[i])).y(),
              top_left(const_cast<QWidget*>(bands[i - 1])).y() + bands[i - 1]->height())
        << "band " << i;
  }
  // The five buttons side by side in this order, centred as a row.
  QList<QPushButton*> buttons;
  for (const char* text :
       {"▶ 실행", "■ 중지", "sites.xlsx 열기", "targets 폴더", "captures 폴더"}) {
    buttons << button(root, QString::fromUtf8(text));
  }
  for (int i = 1; i < buttons.size(); ++i) {
    EXPECT_NEAR(top_left(buttons[i]).y() + buttons[i]->height() / 2,
                top_left(buttons[0]).y() + buttons[0]->height() / 2, 1);
    EXPECT_GT(top_left(buttons[i]).x(), top_left(buttons[i - 1]).x() + buttons[i - 1]->width());
  }
  const int row_left = top_left(buttons.front()).x();
  const int row_right = top_left(buttons.back()).x() + buttons.back()->width();
  EXPECT_LE(std::abs((row_left + row_right) / 2 - 450), 2);
  // Status captions sit side by side in this order from the left of the frame.
  QList<QLabel*> captions;
  for (const char* text : {"등록 현황", "사이트: ", "타겟 이미지: ", "탐지 성공: ", "상태: "}) {
    captions << label(root, QString::fromUtf8(text));
  }
  for (int i = 1; i < captions.size(); ++i)
    EXPECT_GT(captions[i]->x(), captions[i - 1]->x() + captions[i - 1]->width() - 1);
  // The log area, centred, ends inside the window.
  EXPECT_LE(std::abs(top_left(log_area(root)).x() + log_area(root)->width() / 2 - 450), 1);
  EXPECT_LE(top_left(log_area(root)).y() + log_area(root)->height(), 700);

  // Colours as drawn.
  EXPECT_EQ(colour_at(status_frame, 4, status_frame->height() / 2).name(),
            QStringLiteral("#f4f7fb"));
  EXPECT_EQ(colour_at(start_button(root), 3, 3).name(), QStringLiteral("#0b3a82"));
  EXPECT_EQ(colour_at(stop_button(root), 3, 3).name(), QStringLiteral("#b00020"));
  EXPECT_EQ(colour_at(log_area(root), 6, log_area(root)->height() - 6).name(),
            QStringLiteral("#111111"));
}
