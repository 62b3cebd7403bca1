#include "cdp/cdp_transport.h"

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
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "os/error_text.h"
#include "os/fs_util.h"

extern char** environ;

namespace vantrel::cdp {

namespace {

constexpr std::size_t STDERR_TAIL_BYTES = 16 * 1024;
constexpr std::size_t READ_CHUNK_BYTES = 1024 * 1024;

std::string errno_text(int err) { return describe_errno(err); }

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor to 10 or above, so that the dup2 onto 3 and 4 in the child can never
// overwrite another of our ends.
int move_high(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const int err = errno;
  ::close(fd);
  if (high < 0) throw std::runtime_error("파이프를 만들 수 없습니다: " + errno_text(err));
  return high;
}

struct PipePair {
  int read = -1;
  int write = -1;
  PipePair() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("파이프를 만들 수 없습니다: " + errno_text(errno));
    }
    read = fds[0];
    write = fds[1];
    try {
      read = move_high(read);
      write = move_high(write);
    } catch (...) {
      close_fd(read);
      close_fd(write);
      throw;
    }
  }
  ~PipePair() {
    close_fd(read);
    close_fd(write);
  }
  PipePair(const PipePair&) = delete;
  PipePair& operator=(const PipePair&) = delete;
};

// Chromium makes its single-instance socket in a fresh folder under TMPDIR
// ("<TMPDIR>/org.chromium.Chromium.XXXXXX/SingletonSocket", 45 bytes more) and stops at once
// when that path passes the 107 bytes that a Unix socket address holds. The browser gets
// /tmp instead of a TMPDIR that leaves no room for it; the profile itself may lie anywhere.
constexpr std::size_t MAX_BROWSER_TMPDIR_BYTES = 60;

// Our environment as the browser gets it: "NAME=value" texts.
std::vector<std::string> browser_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    constexpr std::string_view TMPDIR = "TMPDIR=";
    if (text.starts_with(TMPDIR) && text.size() - TMPDIR.size() > MAX_BROWSER_TMPDIR_BYTES) {
      entries.emplace_back("TMPDIR=/tmp");
    } else {
      entries.emplace_back(text);
    }
  }
  return entries;
}

void add_existing(std::vector<std::filesystem::path>& out, const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) out.push_back(path);
}

}  // namespace

std::vector<std::filesystem::path> chrome_channel_candidates() {
  std::vector<std::filesystem::path> out;
#if defined(__APPLE__)
  add_existing(out, "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
#else
  add_existing(out, "/opt/google/chrome/chrome");
#endif
  return out;
}

std::vector<std::filesystem::path> fallback_chromium_candidates(
    const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
#if defined(__APPLE__)
  add_existing(out, folder / "Chromium.app" / "Contents" / "MacOS" / "Chromium");
#endif
  if (!folder.empty()) {
    add_existing(out, folder / "chrome");
    add_existing(out, folder / "chromium");
  }
#if !defined(__APPLE__)
  add_existing(out, "/usr/bin/chromium");
#endif
  return out;
}

struct BrowserProcess::Native {
  pid_t pid = -1;
  bool reaped = false;
  std::mutex reap_mutex;
  int to_browser = -1;
  int from_browser = -1;
  int from_stderr = -1;
  int wake_read = -1;
  int wake_write = -1;
  std::thread reader;
  mutable std::mutex tail_mutex;
  std::string tail;
  std::atomic<bool> stderr_done{false};

  void keep_stderr(const char* data, std::size_t size) {
    std::lock_guard lock(tail_mutex);
    tail.append(data, size);
    if (tail.size() > STDERR_TAIL_BYTES) tail.erase(0, tail.size() - STDERR_TAIL_BYTES);
  }

  void drain_stderr(std::vector<char>& buffer) {
    if (from_stderr < 0) return;
    for (;;) {
      const ssize_t n = ::read(from_stderr, buffer.data(), buffer.size());
      if (n > 0) {
        keep_stderr(buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // EAGAIN, EOF or error
    }
  }

  void read_loop(const BytesFn& on_bytes, const ClosedFn& on_closed) {
    std::vector<char> buffer(READ_CHUNK_BYTES);
    bool stderr_open = true;
    for (;;) {
      pollfd fds[3] = {{from_browser, POLLIN, 0},
                       {stderr_open ? from_stderr : -1, POLLIN, 0},
                       {wake_read, POLLIN, 0}};
      const int ready = ::poll(fds, 3, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;  // being destroyed
      if (fds[1].revents != 0) {
        const ssize_t n = ::read(from_stderr, buffer.data(), buffer.size());
        if (n > 0) {
          keep_stderr(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          stderr_open = false;
        }
      }
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(from_browser, buffer.data(), buffer.size());
        if (n > 0) {
          on_bytes(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
          continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;  // EOF: the browser's end is closed
      }
    }
    // What the browser wrote to stderr before it exited is already in the pipe.
    drain_stderr(buffer);
    stderr_done = true;
    on_closed();
  }

  bool try_reap(int options) noexcept {
    std::lock_guard lock(reap_mutex);
    if (reaped || pid <= 0) return true;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, options);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        reaped = true;
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  }
};

namespace {

// What the browser starts with: stdin from /dev/null, stdout and stderr into `error_write`,
// commands on fd 3 and replies on fd 4, nothing else of ours; its own process group, so that
// one kill reaches every helper; default signal handling and an empty mask.
class SpawnSetup {
 public:
  SpawnSetup(int command_read, int reply_write, int error_write) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions_, error_write, 1);
    ::posix_spawn_file_actions_adddup2(&actions_, error_write, 2);
    ::posix_spawn_file_actions_adddup2(&actions_, command_read, 3);
    ::posix_spawn_file_actions_adddup2(&actions_, reply_write, 4);
    // Everything else stays behind: a DevTools client is fully trusted by the browser, and no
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

  // Starts `executable` with the pipe switch and `arguments`; returns its pid.
  pid_t spawn(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv_text;
    argv_text.push_back(executable.string());
    argv_text.push_back("--remote-debugging-pipe");
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = browser_environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, argv_text[0].c_str(), &actions_, &attr_, argv.data(), envp.data());
    if (error != 0) {
      throw std::runtime_error("브라우저를 실행할 수 없습니다: " + path_to_utf8(executable) + " (" +
                               errno_text(error) + ")");
    }
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

BrowserProcess::BrowserProcess(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments, BytesFn on_bytes,
                               ClosedFn on_closed)
    : native_(std::make_unique<Native>()) {
  PipePair commands;  // we write, the browser reads on fd 3
  PipePair replies;   // the browser writes on fd 4, we read
  PipePair errors;    // the browser's stdout and stderr
  PipePair wake;      // wakes our reader thread when we are destroyed

  Native& n = *native_;
  n.pid = SpawnSetup(commands.read, replies.write, errors.write).spawn(executable, arguments);
  // Our copies of the child's ends must go, or EOF never comes.
  close_fd(commands.read);
  close_fd(replies.write);
  close_fd(errors.write);
  std::swap(n.to_browser, commands.write);
  std::swap(n.from_browser, replies.read);
  std::swap(n.from_stderr, errors.read);
  std::swap(n.wake_read, wake.read);
  std::swap(n.wake_write, wake.write);
  ::fcntl(n.to_browser, F_SETFL, ::fcntl(n.to_browser, F_GETFL) | O_NONBLOCK);
  ::fcntl(n.from_stderr, F_SETFL, ::fcntl(n.from_stderr, F_GETFL) | O_NONBLOCK);

  try {
    n.reader = std::thread([&n, bytes = std::move(on_bytes), closed = std::move(on_closed)] {
      n.read_loop(bytes, closed);
    });
  } catch (...) {
    kill_tree();
    n.try_reap(0);
    throw;
  }
}

BrowserProcess::~BrowserProcess() {
  Native& n = *native_;
  kill_tree();
  n.try_reap(0);  // SIGKILL cannot be ignored: this returns promptly
  kill_tree();    // helpers that outlived the leader
  if (n.wake_write >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(n.wake_write, &byte, 1);
  }
  if (n.reader.joinable()) n.reader.join();
  close_fd(n.to_browser);
  close_fd(n.from_browser);
  close_fd(n.from_stderr);
  close_fd(n.wake_read);
  close_fd(n.wake_write);
}

bool BrowserProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  Native& n = *native_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    const ssize_t w = ::write(n.to_browser, bytes.data(), bytes.size());
    if (w > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{n.to_browser, POLLOUT, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      continue;
    }
    return false;  // EPIPE: the browser is gone
  }
  return true;
}

bool BrowserProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(2);
  for (;;) {
    if (native_->try_reap(WNOHANG)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(25));
  }
}

void BrowserProcess::kill_tree() noexcept {
  Native& n = *native_;
  if (n.pid <= 0) return;
  // The group id is the leader's pid. The kernel does not hand that number to a new process
  // while any member of the group lives, so the group kill cannot hit a stranger; once the
  // leader is reaped and its group is empty, the kill finds nobody (ESRCH).
  ::kill(-n.pid, SIGKILL);
}

std::string BrowserProcess::stderr_tail() const {
  std::lock_guard lock(native_->tail_mutex);
  return native_->tail;
}

bool BrowserProcess::wait_stderr_closed(std::chrono::milliseconds timeout) const {
  return wait_for_flag(native_->stderr_done, timeout);
}

std::int64_t BrowserProcess::pid() const { return native_->pid; }

std::intptr_t lock_owner_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return fd;
}

void release_owner_lock(std::intptr_t handle) noexcept {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

void ignore_broken_pipe_signal() noexcept { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace vantrel::cdp
