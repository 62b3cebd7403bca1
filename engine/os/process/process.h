#pragma once

// Child processes and what this process holds on their behalf: the owner of one descriptor or
// handle, a file lock that marks a folder as in use, and a child started with two pipes beside
// its standard streams whose whole process tree ends with it. One implementation per platform
// (process_posix.cpp, process_windows.cpp).
//
// POSIX: the child finds the two pipes at descriptors 3 (it reads) and 4 (it writes) and runs
// in a process group of its own, so that one kill reaches every process it started.
// Windows: the two pipe handles are inherited through an explicit list and the child learns
// their numbers from its command line, and finds them as the C runtime's descriptors 3 and 4
// as well (STARTUPINFO.lpReserved2), as a child of a POSIX-style parent would; it runs in a job
// object that kills the whole tree when it is closed, also when our process dies.
//
// When our process dies without cleaning up, the system closes our pipe ends, and a child that
// watches its pipe (a browser does, within a second) exits by itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel {

// Owns one descriptor (POSIX) or handle (Windows) and closes it when it goes. Move-only; the
// closed state is a sentinel (-1, or a null handle: INVALID_HANDLE_VALUE is taken as closed).
class UniqueHandle {
 public:
#if defined(_WIN32)
  using Native = void*;
  static constexpr Native CLOSED = nullptr;
#else
  using Native = int;
  static constexpr Native CLOSED = -1;
#endif

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(Native value) noexcept { reset(value); }
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Native get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != CLOSED; }
  // Gives the value up without closing it.
  Native release() noexcept { return std::exchange(value_, CLOSED); }
  // Closes the value held, if any, and takes `value`. Never throws.
  void reset(Native value = CLOSED) noexcept;

 private:
  Native value_ = CLOSED;
};

// An exclusive lock on a file, held until the lock is released or goes, or this process ends,
// whichever comes first: a folder holding such a file is known to be in use. Move-only.
class OwnerLock {
 public:
  OwnerLock() noexcept = default;  // holds nothing
  explicit operator bool() const noexcept { return static_cast<bool>(file_); }
  void release() noexcept { file_.reset(); }

 private:
  friend OwnerLock lock_owner_file(const std::filesystem::path& path) noexcept;
  explicit OwnerLock(UniqueHandle file) noexcept : file_(std::move(file)) {}
  UniqueHandle file_;
};

// Creates the file when needed, locks it and writes our process id into it. The lock holds
// nothing when another holder has it or the file cannot be created.
OwnerLock lock_owner_file(const std::filesystem::path& path) noexcept;

// Makes writes to a pipe whose reader has gone fail with an error instead of a signal that
// ends the program. Idempotent; nothing to do on Windows.
void ignore_broken_pipe_signal() noexcept;

// Where a child finds the two pipes beside its standard streams, as it must be told.
struct ExtraPipes {
  // The pipe the child reads and the one it writes: "3" and "4" on POSIX, the numbers of the
  // inherited handles on Windows.
  std::string child_reads;
  std::string child_writes;
  // True when the child can learn them only from its command line (Windows); on POSIX it looks
  // at 3 and 4 by agreement.
  bool must_be_named = false;
};

// The system could not create the child process. what() is a Korean sentence naming the
// executable; reason() is the system's own text.
class SpawnError : public std::runtime_error {
 public:
  SpawnError(const std::string& what, std::string reason)
      : std::runtime_error(what), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// Starts a thread running `body`, or throws std::system_error as std::thread does.
std::thread start_thread(std::function<void()> body);

// One running child with two extra pipes. A reader thread hands every chunk of bytes the child
// writes to its pipe to `on_bytes`, and calls `on_closed` once when the child's end of that
// pipe closes (it exited or was killed); what the child writes to stdout and stderr is kept as
// a tail. Destroying the object kills the whole process tree, reaps it, joins the threads and
// closes every pipe, in bounded time; so does a constructor that fails halfway. A moved-from
// object may only be destroyed or assigned to.
class ChildProcess {
 public:
  using BytesFn = std::function<void(std::string_view)>;
  using ClosedFn = std::function<void()>;
  using SwitchesFn = std::function<std::vector<std::string>(const ExtraPipes&)>;
  using ThreadStartFn = std::function<std::thread(std::function<void()>)>;

  struct Setup {
    std::filesystem::path executable;
    // UTF-8; they follow the switches that pipe_switches returns.
    std::vector<std::string> arguments;
    // The switches that tell the child where its pipes are; may be empty.
    SwitchesFn pipe_switches;
    BytesFn on_bytes;
    ClosedFn on_closed;
    // How the object's threads are started; a test makes it fail.
    ThreadStartFn thread_start = start_thread;
  };

  // Starts the child. Throws SpawnError when the system refuses to create it, and
  // std::runtime_error (pipes, job object) or std::system_error (threads) for what fails
  // around it; nothing is left behind then.
  explicit ChildProcess(Setup setup);
  ~ChildProcess();
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all bytes to the child's pipe. Returns false when the pipe is broken or the child
  // has not taken them within `timeout`. Safe to call from several threads if serialised.
  bool write(std::string_view bytes, std::chrono::milliseconds timeout);
  // Waits up to `timeout` for the child process itself to exit and reaps it. True when it
  // has exited.
  bool wait_exit(std::chrono::milliseconds timeout);
  // Kills every process of the child's tree at once. Never throws; may be called often; does
  // nothing once the child has been reaped.
  void kill_tree() noexcept;
  // The code the child exited with, once wait_exit has seen it exit; empty while it runs or
  // when a signal ended it.
  std::optional<int> exit_code() const;
  // The last few kilobytes the child wrote to its standard output and error.
  std::string stderr_tail() const;
  // Waits up to `timeout` until everything the child wrote to its standard error has been
  // taken in (its end is closed), so that stderr_tail() is complete. True when it has.
  bool wait_stderr_closed(std::chrono::milliseconds timeout) const;
  // The operating system's id of the child process.
  std::int64_t pid() const;

 private:
  // The last bytes the child wrote to its standard output and error.
  class OutputTail {
   public:
    void keep(const char* data, std::size_t size);
    // Everything the child wrote has been taken in.
    void close() noexcept;
    std::string text() const;
    bool wait_closed(std::chrono::milliseconds timeout) const;

   private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    bool closed_ = false;
  };

  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace vantrel
