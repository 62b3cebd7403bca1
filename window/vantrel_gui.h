#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QString>

#include "engine/capture_run.h"
#include "engine/log.h"
#include "engine/settings.h"
#include "engine/stop_event.h"

class QLabel;
class QObject;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace vantrel {

enum class MessageKind { information, warning, error };

using RunFn = std::function<void(const LogFn& log, const StopEvent& stop_event,
                                 const StatusFn& status_cb, const ProgressFn& progress_cb)>;

// The parts of the window that tests swap. Every empty member means the real one.
struct Hooks {
  // Shows a modal message box and returns when the operator has closed it.
  std::function<void(MessageKind kind, const QString& title, const QString& text)> show_message;
  // Opens a file or folder with the desktop's default handler; throws std::runtime_error
  // with a Korean description when the desktop cannot open it.
  std::function<void(const std::filesystem::path& path)> open_with_desktop;
  // The monitoring run that the worker thread performs; empty means run_capture on the
  // window's paths in `environment`, its log file shared with the window's own lines.
  RunFn run;
  // The environment of that default run; empty means the product's clock, sleeps and browser.
  std::function<RunEnvironment(const Paths& paths)> environment;
};

// A text held by the window and shown by one label: setting it changes the label.
// Lives on the UI thread, like the label.
class BoundText {
 public:
  BoundText() = default;
  explicit BoundText(QLabel* label) : label_(label) {}
  void set(const QString& text);
  QString get() const;
  QLabel* label() const { return label_; }

 private:
  QLabel* label_ = nullptr;
};

// What the window keeps of a worker thread once it has started it. The thread itself is
// detached, so that it never keeps the program alive; this record tells whether it still runs.
struct WorkerThread {
  std::atomic<bool> alive{true};
  bool is_alive() const { return alive.load(std::memory_order_acquire); }
};

// The font families the window uses: "Malgun Gothic" and "Consolas" where installed,
// otherwise a Korean-capable sans and a monospace family that hold Hangul glyphs.
QString ui_font_family();
QString log_font_family();

// The main window and the run controller. Built on the UI thread, on a top-level widget that
// the caller owns and keeps alive longer than this object; every widget it creates is a
// child of that widget. log, update_status and update_progress may be called from any thread;
// everything else runs on the UI thread.
class VantrelGUI {
 public:
  // Builds every widget on `root`, counts the sites and target images under `paths`, and
  // posts the four greeting lines. `paths` is the program's own base folder unless a test
  // gives another one; the buttons and the default run work on it.
  explicit VantrelGUI(QWidget* root, Paths paths = app_paths(), Hooks hooks = {});
  // Detaches the window from a worker that may still run: its later reports are dropped.
  ~VantrelGUI();
  VantrelGUI(const VantrelGUI&) = delete;
  VantrelGUI& operator=(const VantrelGUI&) = delete;

  // Counts the sites and the target images with silent loads and shows the counts; empties
  // the progress bar. Throws whatever load_targets throws (a targets entry that cannot be listed).
  void refresh_counts();
  // Post the run's reports to the UI thread and return at once. Throw std::runtime_error
  // when the window is gone, so that the run ends.
  void update_status(int total_sites, int total_targets, int detected_count,
                     const std::string& status_text);
  void update_progress(int current, int total);
  // Posts one line of the window's own to the end of the log area and returns at once; the
  // line also goes to the current run's log file, or to the next run's when none is open
  // (lines of the run reach the file through the run). Any thread, any time: after the window
  // is gone the line is dropped silently.
  void log(const std::string& message);
  // Opens the workbook or one of the two folders with the desktop's default handler,
  // creating a missing folder first; reports problems in message boxes.
  void open_path(const std::filesystem::path& path);
  // The Start button: refuses while a worker is alive, else starts one run on a new worker.
  void start();
  // The body of the worker thread: the run, then the restored buttons and "실행 종료".
  // It reaches the window only through the shared channel, never through the window object,
  // which may be gone while the run goes on.
  struct Channel;
  static void _run_worker(const std::shared_ptr<Channel>& channel,
                          const std::shared_ptr<StopEvent>& stop_event,
                          const std::shared_ptr<WorkerThread>& thread, const RunFn& run);
  // The Stop button: asks the run to stop at its next test of the flag.
  void stop();

  // The widgets and texts the controller works on (owned by `root`).
  QWidget* root = nullptr;
  std::shared_ptr<StopEvent> stop_event;
  std::shared_ptr<WorkerThread> worker;
  BoundText site_count_var;
  BoundText target_count_var;
  BoundText detected_var;
  BoundText status_var;
  BoundText progress_label_var;
  QProgressBar* progress = nullptr;
  QPlainTextEdit* log_box = nullptr;
  QPushButton* start_btn = nullptr;
  QPushButton* stop_btn = nullptr;

 private:
  void build_widgets();
  void add_heading(QVBoxLayout* layout);
  void add_status_frame(QVBoxLayout* layout);
  void add_buttons(QVBoxLayout* layout);
  void add_progress(QVBoxLayout* layout);
  void add_log_box(QVBoxLayout* layout);
  void show_message(MessageKind kind, const QString& title, const QString& text) const;

  Paths paths_;
  Hooks hooks_;
  std::shared_ptr<Channel> channel_;
  std::unique_ptr<QObject> receiver_;  // target of every posted action; dies with the window
};

}  // namespace vantrel
