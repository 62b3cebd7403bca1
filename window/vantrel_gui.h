#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QString>

#include "engine/capture_run.h"
#include "engine/settings.h"
#include "window/run_controller.h"

class QLabel;
class QObject;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace vantrel {

enum class MessageKind { information, warning, error };

// The parts of the window that tests swap. Every empty member means the real one.
struct Hooks {
  // Shows a modal message box and returns when the operator has closed it.
  std::function<void(MessageKind kind, const QString& title, const QString& text)> show_message;
  // Opens a file or folder with the desktop's default handler; throws std::runtime_error
  // with a Korean description when the desktop cannot open it.
  std::function<void(const std::filesystem::path& path)> open_with_desktop;
  // The monitoring run that the worker thread performs; empty means capture_run on the
  // window's paths in `environment`.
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

 private:
  QLabel* label_ = nullptr;
};

// The font families the window uses: "Malgun Gothic" and "Consolas" where installed,
// otherwise a Korean-capable sans and a monospace family that hold Hangul glyphs.
QString ui_font_family();
QString log_font_family();

// The main window. Built on the UI thread, on a top-level widget that the caller owns and keeps
// alive longer than this object; every widget it creates is a child of that widget. The runs
// belong to its run controller (window/run_controller.h): the buttons drive it, and it shows
// what happens through the log area, update_status and update_progress. log may be called
// from any thread; everything else runs on the UI thread.
class VantrelGUI {
 public:
  // Builds every widget on `root`, counts the sites and target images under `paths`, and
  // posts the four greeting lines. `paths` is the program's own base folder unless a test
  // gives another one; the buttons and the default run work on it.
  explicit VantrelGUI(QWidget* root, Paths paths = app_paths(), Hooks hooks = {});
  // Detaches the window from a run that may still go on: its later reports are dropped.
  ~VantrelGUI();
  VantrelGUI(const VantrelGUI&) = delete;
  VantrelGUI& operator=(const VantrelGUI&) = delete;

  // Counts the sites and the target images with silent loads and shows the counts; empties
  // the progress bar. Throws whatever load_targets throws (a targets entry that cannot be listed).
  void refresh_counts();
  // Show one report of the run in the counts, the state text and the progress bar; the run
  // controller calls them on the UI thread.
  void update_status(int total_sites, int total_targets, int detected_count,
                     const std::string& status_text);
  void update_progress(int current, int total);
  // Posts one line of the window's own to the end of the log area and returns at once; the
  // line also goes to the current run's log file. Any thread.
  void log(const std::string& message);
  // Opens the workbook or one of the two folders with the desktop's default handler,
  // creating a missing folder first; reports problems in message boxes.
  void open_path(const std::filesystem::path& path);
  // The Start button: refuses while a run goes on, else refreshes the counts and starts one
  // run.
  void start();
  // The Stop button: asks the run to stop at its next test of the flag.
  void stop();

 private:
  void build_widgets();
  void add_heading(QVBoxLayout* layout);
  void add_status_frame(QVBoxLayout* layout);
  void add_buttons(QVBoxLayout* layout);
  void add_progress(QVBoxLayout* layout);
  void add_log_box(QVBoxLayout* layout);
  void add_log_line(const std::string& line);
  void show_running(bool running);
  void show_message(MessageKind kind, const QString& title, const QString& text) const;

  QWidget* root_ = nullptr;
  Paths paths_;
  Hooks hooks_;
  // The widgets and texts that change (owned by `root_`).
  BoundText site_count_var_;
  BoundText target_count_var_;
  BoundText detected_var_;
  BoundText status_var_;
  BoundText progress_label_var_;
  QProgressBar* progress_ = nullptr;
  QPlainTextEdit* log_box_ = nullptr;
  QPushButton* start_btn_ = nullptr;
  QPushButton* stop_btn_ = nullptr;
  std::unique_ptr<QObject> context_;  // the buttons' connections end with the window object
  std::unique_ptr<RunController> controller_;
};

}  // namespace vantrel
