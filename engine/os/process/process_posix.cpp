#include "os/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/error_text.h"
#include "os/fs_util.h"

extern char** environ;

namespace vantrel {

void UniqueHandle::reset(Native value) noexcept {
  if (value_ >= 0) ::close(value_);
  value_ = value < 0 ? CLOSED : value;
}

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 1024 * 1024;

[[noreturn]] void fail_pipe(int err) {
  throw std::runtime_error("파이프를 만들 수 없습니다: " + describe_system_error(err));
}

// Moves a descriptor to 10 or above, so that the dup2 onto 3 and 4 in the child can never
// overwrite another of our ends.
UniqueHandle move_high(UniqueHandle fd) {
  const int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10);
  if (high < 0) fail_pipe(errno);
  return UniqueHandle(high);
}

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail_pipe(errno);
    read.reset(fds[0]);
    write.reset(fds[1]);
    read = move_high(std::move(read));
    write = move_high(std::move(write));
  }
};

void set_nonblocking(const UniqueHandle& fd) {
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// A Unix socket address holds 107 bytes of path, and programs make their sockets under TMPDIR:
// Chromium its single-instance socket in a fresh folder there
// ("<TMPDIR>/org.chromium.Chromium.XXXXXX/SingletonSocket", 45 bytes more), stopping at once
// when the path is too long. A child gets /tmp instead of a TMPDIR that leaves no such room.
constexpr std::size_t MAX_CHILD_TMPDIR_BYTES = 60;

// Our environment as the child gets it: "NAME=value" texts.
std::vector<std::string> child_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    constexpr std::string_view TMPDIR = "TMPDIR=";
    if (text.starts_with(TMPDIR) && text.size() - TMPDIR.size() > MAX_CHILD_TMPDIR_BYTES) {
      entries.emplace_back("TMPDIR=/tmp");
    } else {
      entries.emplace_back(text);
    }
  }
  return entries;
}

// What the child starts with: stdin from /dev/null, stdout and stderr into `output_write`,
// its pipes at 3 and 4, nothing else of ours; its own process group, so that one kill reaches
// every process it starts; default signal handling and an empty mask.
class SpawnSetup {
 public:
  SpawnSetup(int child_reads, int child_writes, int output_write) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions_, output_write, 1);
    ::posix_spawn_file_actions_adddup2(&actions_, output_write, 2);
    ::posix_spawn_file_actions_adddup2(&actions_, child_reads, 3);
    ::posix_spawn_file_actions_adddup2(&actions_, child_writes, 4);
    // Everything else stays behind: a browser fully trusts its DevTools client, and no
    // descriptor of ours (window, files) belongs in it. CLOEXEC covers ours; closefrom covers
    // what libraries opened without it.
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 5);
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    ::posix_spawnattr_setpgroup(&attr_, 0);
    ::posix_spawnattr_setsigmask(&attr_, &empty);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Starts the executable with `arguments` after it; returns its pid.
  pid_t spawn(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv_text;
    argv_text.push_back(executable.string());
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, argv_text[0].c_str(), &actions_, &attr_, argv.data(), envp.data());
    if (error != 0) {
      const std::string reason = describe_system_error(error);
      throw SpawnError(
          "프로그램을 실행할 수 없습니다: " + path_to_utf8(executable) + " (" + reason + ")",
          reason);
    }
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

// Declared so that the members go in reverse: the threads are joined in the destructor's
// body, the descriptors close after it.
struct ChildProcess::Native {
  pid_t pid = -1;
  bool reaped = false;  // guarded by reap_mutex, as exit_code is
  std::optional<int> exit_code;
  std::mutex reap_mutex;
  UniqueHandle to_child;
  UniqueHandle from_child;
  UniqueHandle from_output;
  UniqueHandle wake_read;
  UniqueHandle wake_write;
  OutputTail tail;
  std::thread reader;

  Native() = default;
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  ~Native() {
    kill_tree();
    try_reap(0);  // SIGKILL cannot be ignored: this returns promptly
    if (wake_write) {
      const char byte = 1;
      [[maybe_unused]] const ssize_t ignored = ::write(wake_write.get(), &byte, 1);
    }
    if (reader.joinable()) reader.join();
  }

  void kill_tree() noexcept {
    std::lock_guard lock(reap_mutex);
    kill_group_locked();
  }

  // The group id is the leader's pid, which the kernel does not hand to another process until
  // the leader is reaped: before that the kill cannot hit a stranger; after it, it is not sent.
  void kill_group_locked() noexcept {
    if (pid > 0 && !reaped) ::kill(-pid, SIGKILL);
  }

  // Reaps the leader once it has exited. First the rest of its group is killed, while the
  // unreaped leader still holds the group's number, so that nothing it started outlives it and
  // no later kill is needed.
  bool try_reap(int options) noexcept {
    std::lock_guard lock(reap_mutex);
    if (reaped || pid <= 0) return true;
    for (;;) {
      siginfo_t info{};
      const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == ECHILD) {
        reaped = true;
        return true;
      }
      if (r < 0 || info.si_pid != pid) return false;  // still running
      break;
    }
    kill_group_locked();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) exit_code = WEXITSTATUS(status);
    reaped = true;
    return true;
  }

  void drain_output(std::vector<char>& buffer) {
    for (;;) {
      const ssize_t n = ::read(from_output.get(), buffer.data(), buffer.size());
      if (n > 0) {
        tail.keep(buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // EAGAIN, EOF or error
    }
  }

  void read_loop(const BytesFn& on_bytes, const ClosedFn& on_closed) {
    std::vector<char> buffer(READ_CHUNK_BYTES);
    bool output_open = true;
    for (;;) {
      pollfd fds[3] = {{from_child.get(), POLLIN, 0},
                       {output_open ? from_output.get() : -1, POLLIN, 0},
                       {wake_read.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 3, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;  // being destroyed
      if (fds[1].revents != 0) {
        const ssize_t n = ::read(from_output.get(), buffer.data(), buffer.size());
        if (n > 0) {
          tail.keep(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          output_open = false;
        }
      }
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(from_child.get(), buffer.data(), buffer.size());
        if (n > 0) {
          on_bytes(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
          continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;  // EOF: the child's end is closed
      }
    }
    // What the child wrote before it exited is already in the pipe.
    drain_output(buffer);
    tail.close();
    on_closed();
  }
};

ChildProcess::ChildProcess(Setup setup) : native_(std::make_unique<Native>()) {
  Native& n = *native_;
  Pipe commands;  // we write, the child reads on 3
  Pipe replies;   // the child writes on 4, we read
  Pipe output;    // the child's stdout and stderr
  Pipe wake;      // wakes our reader thread when we are destroyed

  std::vector<std::string> arguments;
  if (setup.pipe_switches) arguments = setup.pipe_switches(ExtraPipes{"3", "4", false});
  arguments.insert(arguments.end(), setup.arguments.begin(), setup.arguments.end());
  n.pid = SpawnSetup(commands.read.get(), replies.write.get(), output.write.get())
              .spawn(setup.executable, arguments);
  // Our copies of the child's ends go when the pipes do, or EOF never comes; ours move over.
  n.to_child = std::move(commands.write);
  n.from_child = std::move(replies.read);
  n.from_output = std::move(output.read);
  n.wake_read = std::move(wake.read);
  n.wake_write = std::move(wake.write);
  set_nonblocking(n.to_child);
  set_nonblocking(n.from_output);

  // Should the thread not start, native_ goes with this half-built object: it kills and reaps
  // the child and closes every descriptor.
  n.reader =
      setup.thread_start([&n, bytes = std::move(setup.on_bytes),
                          closed = std::move(setup.on_closed)] { n.read_loop(bytes, closed); });
}

ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

bool ChildProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  const int fd = native_->to_child.get();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      continue;
    }
    return false;  // EPIPE: the child is gone
  }
  return true;
}

bool ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(2);
  for (;;) {
    if (native_->try_reap(WNOHANG)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(25));
  }
}

void ChildProcess::kill_tree() noexcept { native_->kill_tree(); }

std::optional<int> ChildProcess::exit_code() const {
  std::lock_guard lock(native_->reap_mutex);
  return native_->exit_code;
}

std::string ChildProcess::stderr_tail() const { return native_->tail.text(); }

bool ChildProcess::wait_stderr_closed(std::chrono::milliseconds timeout) const {
  return native_->tail.wait_closed(timeout);
}

std::int64_t ChildProcess::pid() const { return native_->pid; }

OwnerLock lock_owner_file(const std::filesystem::path& path) noexcept {
  UniqueHandle file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return OwnerLock();
  try {
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(file.get(), 0) == 0) {
      [[maybe_unused]] const ssize_t ignored = ::pwrite(file.get(), pid.data(), pid.size(), 0);
    }
  } catch (...) {  // the note of who holds it is a courtesy; the lock is what counts
  }
  return OwnerLock(std::move(file));
}

void ignore_broken_pipe_signal() noexcept { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace vantrel
