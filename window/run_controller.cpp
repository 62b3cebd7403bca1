#include "window/run_controller.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <QMetaObject>
#include <QObject>

#include "engine/failure_text.h"
#include "engine/record/run_log_file.h"
#include "os/fs_util.h"
#include "report/run_report.h"

namespace vantrel {

namespace {

const std::string START_LINE = "\n▶ 자동 탐지를 시작합니다.";
const std::string END_LINE = "실행 종료";

}  // namespace

RunFn program_run(Paths paths, std::function<RunEnvironment(const Paths& paths)> environment) {
  return [paths = std::move(paths), environment = std::move(environment)](const RunContext& run) {
    RunEnvironment env = environment ? environment(paths) : product_environment(paths);
    // The tear sheets and the report, drawn here where Qt may be used.
    RunReport::install(env,
                       std::make_shared<RunReport>(env.paths.save_dir, run.run_start, run.log));
    run_capture(
        {std::move(env), run.log, run.stop_event, run.status_cb, run.progress_cb, run.run_start});
  };
}

// What the controller shares with its worker, which may outlive it.
struct RunController::Shared {
  explicit Shared(RunView view_) : view(std::move(view_)) {}

  const RunView view;  // called on the UI thread only, through post()
  StopEvent stop_event;
  bool running = false;  // UI thread only

  std::mutex post_mutex;
  QObject* receiver = nullptr;  // guarded by post_mutex; null once the controller is gone

  // One line at a time goes through the file and to the view, so that both show the lines of
  // all threads in the same order.
  std::mutex line_mutex;
  std::unique_ptr<RunLogFile> file;   // guarded by line_mutex; the current run's
  std::vector<std::string> greeting;  // guarded by line_mutex; until the first file takes it
  std::time_t greeted_at = 0;

  // Runs `action` on the UI thread, after the actions posted before it, unless the controller
  // is gone first; false if it is gone already.
  bool post(std::function<void()> action) {
    const std::lock_guard lock(post_mutex);
    if (receiver == nullptr) return false;
    // Holding the lock keeps the receiver alive until the event is queued; the controller's
    // destructor takes the same lock before it deletes the receiver and its queued events.
    return QMetaObject::invokeMethod(receiver, std::move(action), Qt::QueuedConnection);
  }

  void show(const std::string& line) {
    post([this, line] { view.add_line(line); });
  }

  void add_line_locked(const std::string& line) {
    if (file) {
      file->write(line);  // files the line, then shows it through show()
    } else {
      show(line);
    }
  }

  void add_line(const std::string& line) {
    const std::lock_guard lock(line_mutex);
    add_line_locked(line);
  }

  // The end of a run: its failure, the view told, and the last line. Held together, so that a
  // Start that the view allows once it has been told comes after "실행 종료".
  void end_run(const std::optional<std::string>& failure) {
    const std::lock_guard lock(line_mutex);
    // Also in the log: on Windows the program has no console to show stderr.
    if (failure) add_line_locked("❌ 실행 중 오류 발생: " + *failure);
    post([this] {
      running = false;
      view.show_running(false);
    });
    add_line_locked(END_LINE);
  }
};

void RunController::start_detached(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

RunController::RunController(std::filesystem::path save_dir, RunFn run, RunView view,
                             ThreadStarter start_thread)
    : save_dir_(std::move(save_dir)),
      run_(std::move(run)),
      start_thread_(std::move(start_thread)),
      shared_(std::make_shared<Shared>(std::move(view))),
      receiver_(std::make_unique<QObject>()) {
  shared_->receiver = receiver_.get();
}

RunController::~RunController() {
  {
    const std::lock_guard lock(shared_->post_mutex);
    shared_->receiver = nullptr;
  }
  receiver_.reset();
}

void RunController::greet(const std::vector<std::string>& lines) {
  const std::lock_guard lock(shared_->line_mutex);
  shared_->greeted_at = std::time(nullptr);
  for (const std::string& line : lines) {
    shared_->show(line);
    shared_->greeting.push_back(line);
  }
}

void RunController::log(const std::string& line) { shared_->add_line(line); }

bool RunController::running() const { return shared_->running; }

void RunController::start() {
  Shared& shared = *shared_;
  shared.stop_event.clear();
  shared.running = true;
  shared.view.show_running(true);

  const std::time_t run_start = std::time(nullptr);
  std::optional<std::string> failure;
  {
    const std::lock_guard lock(shared.line_mutex);
    shared.file.reset();  // the last run's file is done with
    try {
      shared.file = open_run_log_file(save_dir_, run_start,
                                      [&shared](const std::string& line) { shared.show(line); });
    } catch (const std::exception& e) {
      failure = describe_failure(e);
    }
    if (shared.file) {
      for (const std::string& line : shared.greeting)
        shared.file->add_shown(line, shared.greeted_at);
      shared.greeting.clear();
    }
    shared.add_line_locked(START_LINE);
  }
  if (failure) {
    std::fprintf(stderr, "vantrel: 실행이 오류로 끝났습니다: %s\n", failure->c_str());
    shared.end_run(failure);
    return;
  }

  try {
    start_thread_(
        [shared = shared_, run = run_, run_start] { _run_worker(shared, run, run_start); });
  } catch (const std::exception& e) {
    // No worker: the run ends here as a failing run ends, in the log file too.
    const std::string reason = describe_failure(e);
    std::fprintf(stderr, "vantrel: 실행이 오류로 끝났습니다: %s\n", reason.c_str());
    shared.end_run(reason);
  }
}

void RunController::stop() { shared_->stop_event.set(); }

void RunController::_run_worker(const std::shared_ptr<Shared>& shared, const RunFn& run,
                                std::time_t run_start) {
  const RunContext context{
      run_start,
      [shared](const std::string& line) { shared->add_line(line); },
      shared->stop_event,
      [shared](int total_sites, int total_targets, int detected_count,
               const std::string& status_text) {
        const bool posted = shared->post([=, view = &shared->view] {
          view->show_status(total_sites, total_targets, detected_count, status_text);
        });
        if (!posted) throw std::runtime_error("창이 닫혀 상태를 표시할 수 없습니다.");
      },
      [shared](int current, int total) {
        const bool posted =
            shared->post([=, view = &shared->view] { view->show_progress(current, total); });
        if (!posted) throw std::runtime_error("창이 닫혀 진행률을 표시할 수 없습니다.");
      },
  };
  std::optional<std::string> failure;
  try {
    run(context);
  } catch (const std::exception& e) {
    failure = describe_failure(e);
    std::fprintf(stderr, "vantrel: 실행이 오류로 끝났습니다: %s\n", failure->c_str());
  } catch (...) {
    std::fprintf(stderr, "vantrel: 실행이 알 수 없는 오류로 끝났습니다.\n");
    failure = "알 수 없는 오류";
  }
  shared->end_run(failure);
}

}  // namespace vantrel
