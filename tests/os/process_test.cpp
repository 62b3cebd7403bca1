// The OS layer's child process and owner lock on Linux, with the system's own programs as
// children.

#include "os/process/process.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// The iterator's own descriptor is in the count too. It is there in each call, so two results can
// still be compared for equality.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// True when this process has no child left, running or unreaped.
bool no_child_left() {
  int status = 0;
  // With WNOHANG a running child gives 0 and an exited one its pid (reaping it here), so only -1
  // with ECHILD means there is none.
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// What an echoing child sends back, collected until a given length has arrived.
struct Echo {
  // Guards received and closed, which the child's callbacks change while the test thread waits.
  std::mutex mutex;
  std::condition_variable changed;
  std::string received;
  bool closed = false;

  bool wait_for(std::size_t size) {
    std::unique_lock lock(mutex);
    // A closed pipe ends the wait early, so the size is tested again: 3 bytes and then a close
    // give false for a size of 5.
    return changed.wait_for(lock, 60s, [&] { return received.size() >= size || closed; }) &&
           received.size() >= size;
  }
};

// A child that copies what it reads on its pipe back through its other pipe.
ChildProcess::Setup echo_setup(Echo& echo) {
  ChildProcess::Setup setup;
  setup.executable = "/bin/sh";
  // The shell writes its line to stderr before cat takes its place, so any echoed byte proves that
  // "started" was already written.
  setup.arguments = {"-c", "echo started >&2; exec cat <&3 >&4"};
  // Holds a reference: the Echo has to outlive the child, so the tests declare it first.
  setup.on_bytes = [&echo](std::string_view bytes) {
    std::lock_guard lock(echo.mutex);
    echo.received.append(bytes);
    echo.changed.notify_all();
  };
  setup.on_closed = [&echo] {
    std::lock_guard lock(echo.mutex);
    echo.closed = true;
    echo.changed.notify_all();
  };
  return setup;
}

TEST(ChildProcess, EveryEndLeavesNoDescriptorAndNoChild) {
  const test::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(ChildProcess::Setup&)> change;
    std::function<void(ChildProcess&)> use;  // when it starts
    // An empty use marks a case that must fail to start; failure is then looked for in the
    // exception's text.
    std::string failure;                     // part of the message when it does not
  };
  const Case cases[] = {
      {"the reader thread cannot start",
       [](ChildProcess::Setup& setup) {
         setup.thread_start = [](std::function<void()>) -> std::thread {
           throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
         };
       },
       {},
       "Resource temporarily unavailable"},
      {"the program does not exist",
       [&dir](ChildProcess::Setup& setup) { setup.executable = dir / "no-such-program"; },
       {},
       "no-such-program"},
      {"the child runs and is ended",
       [](ChildProcess::Setup&) {},
       [](ChildProcess& child) {
         EXPECT_TRUE(child.write("ping\n", 10s));
         EXPECT_NE(child.pid(), 0);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the pipes exist and compared after the inner scope has destroyed the child,
    // so the destructor's cleanup is covered as well as a constructor that throws.
    const std::size_t before = open_descriptors();
    {
      Echo echo;
      ChildProcess::Setup setup = echo_setup(echo);
      c.change(setup);
      try {
        ChildProcess child(std::move(setup));
        ASSERT_TRUE(c.use) << "it started";
        c.use(child);
        // The 5 bytes of "ping\n" have come back.
        EXPECT_TRUE(echo.wait_for(5)) << echo.received;
      } catch (const std::exception& e) {
        EXPECT_FALSE(c.use) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(no_child_left());
  }
}

TEST(ChildProcess, KeepsTheOutputTailAndSeesTheExit) {
  // Writing to a pipe with no reader raises SIGPIPE, which by default would end the test program
  // at the late write below.
  ignore_broken_pipe_signal();
  Echo echo;
  ChildProcess child(echo_setup(echo));
  ASSERT_TRUE(child.write("x", 10s));
  ASSERT_TRUE(echo.wait_for(1));
  child.kill_tree();
  EXPECT_TRUE(child.wait_exit(30s));
  // The tail is complete only once stderr has closed, so this wait comes before the comparison.
  EXPECT_TRUE(child.wait_stderr_closed(30s));
  EXPECT_EQ(child.stderr_tail(), "started\n");
  EXPECT_FALSE(child.write("late", 1s)) << "the child is gone";
  ChildProcess moved = std::move(child);
  EXPECT_TRUE(moved.wait_exit(1s));
}

TEST(OwnerLock, HeldUntilItsLastOwnerGoes) {
  const test::TempDir dir;
  const auto path = dir / "owner.lock";
  OwnerLock first = lock_owner_file(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(test::read_text(path), std::to_string(::getpid()) + "\n");
  // The same process asks again and is refused, so the lock must belong to the owner object; a
  // POSIX record lock, held per process, would be granted.
  EXPECT_FALSE(lock_owner_file(path)) << "held by the first";
  OwnerLock moved = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_FALSE(lock_owner_file(path)) << "still held after the move";
  moved.release();
  // The lock taken here is a temporary and goes at the end of the statement.
  EXPECT_TRUE(lock_owner_file(path));
  EXPECT_FALSE(lock_owner_file(dir / "no-such-folder" / "owner.lock"));
}

}  // namespace
}  // namespace vantrel
