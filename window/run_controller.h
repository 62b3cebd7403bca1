#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/capture_run.h"
#include "engine/log.h"
#include "engine/settings.h"
#include "engine/stop_event.h"

class QObject;

namespace vantrel {

// What the run controller hands a run on its worker thread.
struct RunContext {
  // The run's start. The controller keeps the run's log file at run_log_path(save_dir,
  // run_start); the run stamps its other record files alike.
  std::time_t run_start = 0;
  LogFn log;  // files the line in the run's log file, then shows it
  const StopEvent& stop_event;
  // Show the run's reports; they throw std::runtime_error once the window is gone, which
  // ends the run.
  StatusFn status_cb;
  ProgressFn progress_cb;
};

// One monitoring run, performed on the controller's worker thread. A failure it throws is
// shown in the log and ends the run.
using RunFn = std::function<void(const RunContext& run)>;

// The program's run: the engine's run_capture in the environment that `environment` makes of
// `paths` (product_environment when empty), with the run's tear sheets and report
// (report/run_report.h).
RunFn program_run(Paths paths, std::function<RunEnvironment(const Paths& paths)> environment = {});

// Where the controller shows what happens. Each member is called on the UI thread only, in the
// order in which the reports were made, and never once the controller is destroyed.
struct RunView {
  std::function<void(const std::string& line)> add_line;
  std::function<void(int total_sites, int total_targets, int detected_count,
                     const std::string& status_text)>
      show_status;
  std::function<void(int current, int total)> show_progress;
  // A run began (true) or ended (false).
  std::function<void(bool running)> show_running;
};

// The controller of the window's runs: one run at a time on a worker thread of its own, the
// stop flag, the run's log file and the window's lines. Every line, the run's and the window's
// own, takes one way: through the controller into the current run's log file (stamped with
// the run's start, in captures), then to the view. The log file opens at Start and stays the
// current one until the next Start; the greeting goes into the first run's file with its own
// time.
//
// Built and used on the UI thread, except log(), which any thread may call. The worker thread
// is detached, so that it never keeps the program alive; a run that goes on after the
// controller is destroyed keeps its log file, and its reports to the view are dropped.
class RunController {
 public:
  // Starts `work` on a thread of its own, detached; throws std::system_error when the system
  // has no thread to give.
  using ThreadStarter = std::function<void(std::function<void()> work)>;
  static void start_detached(std::function<void()> work);

  // `save_dir` is the captures folder. Nothing is written before the first start().
  // `start_thread` is start_detached but in tests of a system without threads to give.
  RunController(std::filesystem::path save_dir, RunFn run, RunView view,
                ThreadStarter start_thread = start_detached);
  ~RunController();
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  // Shows the greeting lines, and keeps them for the first run's log file.
  void greet(const std::vector<std::string>& lines);

  // Shows one line of the window's own and files it in the current run's log file (none
  // before the first run). Returns at once; any thread, any time.
  void log(const std::string& line);

  // True from start() until the view has been told that the run ended.
  bool running() const;

  // Starts a run: clears the stop flag, shows the run as begun, opens the run's log file
  // (creating the captures folder), logs "▶ 자동 탐지를 시작합니다." and starts the worker.
  // A captures folder that cannot take the file ends the run at once, with its reason in the
  // log, as a failing run ends; so does a system that has no thread to start the run on.
  // Only while no run is going on.
  void start();

  // Asks the run to stop at its next test of the flag, which stays set until the next start().
  void stop();

 private:
  struct Shared;
  // The body of the worker thread: the run, then the end of the run (the failure line, the
  // view told, "실행 종료").
  static void _run_worker(const std::shared_ptr<Shared>& shared, const RunFn& run,
                          std::time_t run_start);

  std::filesystem::path save_dir_;
  RunFn run_;
  ThreadStarter start_thread_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<QObject> receiver_;  // target of every posted action; dies with the controller
};

}  // namespace vantrel
