#include "cdp/cdp_transport.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "os/fs_util.h"

namespace vantrel::cdp {

namespace {

constexpr std::size_t STDERR_TAIL_BYTES = 16 * 1024;
constexpr DWORD READ_CHUNK_BYTES = 1024 * 1024;

// Closes the handle it holds when it goes.
struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  explicit Handle(HANDLE h) : value(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset() noexcept {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
    value = nullptr;
  }
  HANDLE release() noexcept {
    HANDLE h = value;
    value = nullptr;
    return h;
  }
  explicit operator bool() const { return value != nullptr && value != INVALID_HANDLE_VALUE; }
};

std::string last_error_text(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text =
      n > 0 && buffer != nullptr ? std::wstring(buffer, n) : L"error " + std::to_wstring(error);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return path_to_utf8(std::filesystem::path(text));
}

std::wstring widen(const std::string& utf8) { return utf8_to_path(utf8).wstring(); }

// Quotes one argument so that CommandLineToArgvW (and the browser's own parser) reads it
// back unchanged: backslashes double only before a quote or the closing quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::optional<std::filesystem::path> environment_path(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(name, value.data(), size);
  if (written == 0 || written >= size) return std::nullopt;
  value.resize(written);
  return std::filesystem::path(value);
}

void add_existing(std::vector<std::filesystem::path>& out, const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) out.push_back(path);
}

// Writes to the browser's pipe on a thread of its own. An anonymous pipe has no overlapped
// I/O, so a WriteFile blocked on a browser that stopped reading can only be left from another
// thread: the caller waits up to its time limit, then cancels the write and gives up.
class PipeWriter {
 public:
  explicit PipeWriter(HANDLE pipe) : pipe_(pipe) {}
  ~PipeWriter() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    abandon_ = true;
    ready_.notify_all();
    if (thread_.joinable()) {
      // A write still blocked ends when the browser's end closes, or at the cancel.
      cancel();
      thread_.join();
    }
    if (thread_handle_ != nullptr) ::CloseHandle(thread_handle_);
  }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  bool write(std::string_view bytes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (broken_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    pending_.assign(bytes);
    job_ = true;
    finished_ = false;
    ready_.notify_all();
    if (!ready_.wait_for(lock, timeout, [this] { return finished_; })) {
      // Part of the message may be in the pipe already: nothing sent after it would parse.
      broken_ = true;
      abandon_ = true;
      lock.unlock();
      cancel();
      return false;
    }
    if (!ok_) broken_ = true;
    return ok_;
  }

 private:
  void run() {
    HANDLE self = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0,
                      FALSE, DUPLICATE_SAME_ACCESS);
    std::unique_lock lock(mutex_);
    thread_handle_ = self;
    for (;;) {
      ready_.wait(lock, [this] { return job_ || quit_; });
      if (quit_) return;
      job_ = false;
      std::string data;
      data.swap(pending_);
      lock.unlock();
      const bool ok = write_all(data);
      lock.lock();
      ok_ = ok;
      finished_ = true;
      ready_.notify_all();
    }
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty() && !abandon_) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
      if (!::WriteFile(pipe_, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
      bytes.remove_prefix(written);
    }
    return bytes.empty();
  }

  void cancel() {
    std::lock_guard lock(mutex_);
    if (thread_handle_ != nullptr) ::CancelSynchronousIo(thread_handle_);
  }

  HANDLE pipe_;
  std::thread thread_;
  HANDLE thread_handle_ = nullptr;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string pending_;
  bool job_ = false;
  bool finished_ = false;
  bool ok_ = false;
  bool broken_ = false;
  bool quit_ = false;
  std::atomic<bool> abandon_{false};
};

std::wstring handle_number(HANDLE h) {
  return std::to_wstring(reinterpret_cast<std::uintptr_t>(h));
}

}  // namespace

std::vector<std::filesystem::path> chrome_channel_candidates() {
  std::vector<std::filesystem::path> out;
  const std::filesystem::path suffix =
      std::filesystem::path(L"Google") / L"Chrome" / L"Application" / L"chrome.exe";
  for (const wchar_t* name : {L"LOCALAPPDATA", L"PROGRAMFILES", L"PROGRAMFILES(X86)"}) {
    if (auto base = environment_path(name)) add_existing(out, *base / suffix);
  }
  if (auto drive = environment_path(L"HOMEDRIVE")) {
    const std::filesystem::path root = drive->wstring() + L"\\";
    add_existing(out, root / L"Program Files" / suffix);
    add_existing(out, root / L"Program Files (x86)" / suffix);
  }
  return out;
}

std::vector<std::filesystem::path> fallback_chromium_candidates(
    const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  if (!folder.empty()) add_existing(out, folder / L"chrome.exe");
  return out;
}

struct BrowserProcess::Native {
  Handle process;
  Handle job;
  Handle to_browser;
  Handle from_browser;
  Handle from_stderr;
  DWORD pid = 0;
  std::thread reader;
  std::thread stderr_reader;
  std::atomic<bool> stderr_done{false};
  mutable std::mutex tail_mutex;
  std::string tail;
  std::unique_ptr<PipeWriter> writer;  // last: it goes before the pipe handle it writes to

  void keep_stderr(const char* data, std::size_t size) {
    std::lock_guard lock(tail_mutex);
    tail.append(data, size);
    if (tail.size() > STDERR_TAIL_BYTES) tail.erase(0, tail.size() - STDERR_TAIL_BYTES);
  }

  void read_stderr() {
    char buffer[4096];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(from_stderr.value, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
      keep_stderr(buffer, got);
    }
    stderr_done = true;
  }
};

namespace {

[[noreturn]] void fail_last_error(const std::string& what) {
  throw std::runtime_error(what + ": " + last_error_text(::GetLastError()));
}

// One anonymous pipe whose browser end is inheritable and whose other end is ours only.
struct BrowserPipe {
  Handle read;
  Handle write;
  enum class Ours { read_end, write_end };
  explicit BrowserPipe(Ours ours) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inheritable, 0)) fail_last_error("파이프를 만들 수 없습니다");
    read.value = r;
    write.value = w;
    ::SetHandleInformation(ours == Ours::read_end ? r : w, HANDLE_FLAG_INHERIT, 0);
  }
};

// An attribute list that lets exactly `handles` reach the new process, however many
// inheritable handles the rest of the program holds: a DevTools client is fully trusted, so
// nothing else may leak in.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      fail_last_error("프로세스 속성을 준비할 수 없습니다");
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
      fail_last_error("프로세스 속성을 준비할 수 없습니다");
    }
  }
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list, which points into it
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::wstring browser_command_line(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments, HANDLE command_read,
                                  HANDLE reply_write) {
  std::wstring line;
  append_argument(line, executable.wstring());
  append_argument(line, L"--remote-debugging-pipe");
  // The browser reads the first handle and writes the second.
  append_argument(line, L"--remote-debugging-io-pipes=" + handle_number(command_read) + L"," +
                            handle_number(reply_write));
  for (const auto& arg : arguments) append_argument(line, widen(arg));
  return line;
}

// A job whose processes all die when its last handle is closed: also when our process dies.
HANDLE create_kill_on_close_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) fail_last_error("작업 개체를 만들 수 없습니다");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    fail_last_error("작업 개체를 설정할 수 없습니다");
  }
  return job.release();
}

// Blocking reads end when the browser's tree is gone: it exits, or the job is killed.
void read_replies(HANDLE from_browser, const BrowserProcess::BytesFn& on_bytes,
                  const BrowserProcess::ClosedFn& on_closed) {
  std::vector<char> buffer(READ_CHUNK_BYTES);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(from_browser, buffer.data(), READ_CHUNK_BYTES, &got, nullptr) || got == 0) {
      break;  // ERROR_BROKEN_PIPE: the browser's end is closed
    }
    on_bytes(std::string_view(buffer.data(), got));
  }
  on_closed();
}

}  // namespace

BrowserProcess::BrowserProcess(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments, BytesFn on_bytes,
                               ClosedFn on_closed)
    : native_(std::make_unique<Native>()) {
  Native& n = *native_;
  BrowserPipe commands(BrowserPipe::Ours::write_end);
  BrowserPipe replies(BrowserPipe::Ours::read_end);
  BrowserPipe errors(BrowserPipe::Ours::read_end);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_input) fail_last_error("NUL 장치를 열 수 없습니다");

  const InheritList inherited(
      {null_input.value, errors.write.value, commands.read.value, replies.write.value});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.value;
  startup.StartupInfo.hStdOutput = errors.write.value;
  startup.StartupInfo.hStdError = errors.write.value;
  startup.lpAttributeList = inherited.get();
  std::wstring command_line =
      browser_command_line(executable, arguments, commands.read.value, replies.write.value);

  n.job.value = create_kill_on_close_job();
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that no child of it can start outside.
  if (!::CreateProcessW(
          executable.c_str(), command_line.data(), nullptr, nullptr, TRUE,
          CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
          nullptr, &startup.StartupInfo, &info)) {
    const DWORD error = ::GetLastError();
    throw std::runtime_error("브라우저를 실행할 수 없습니다: " + path_to_utf8(executable) + " (" +
                             last_error_text(error) + ")");
  }
  n.process.value = info.hProcess;
  Handle thread(info.hThread);
  n.pid = info.dwProcessId;
  if (!::AssignProcessToJobObject(n.job.value, info.hProcess)) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, 5000);
    throw std::runtime_error("브라우저를 작업 개체에 넣을 수 없습니다: " + last_error_text(error));
  }
  ::ResumeThread(thread.value);

  // Our copies of the browser's ends must go, or a closed pipe is never noticed.
  commands.read.reset();
  replies.write.reset();
  errors.write.reset();
  null_input.reset();
  n.to_browser.value = commands.write.release();
  n.from_browser.value = replies.read.release();
  n.from_stderr.value = errors.read.release();

  try {
    n.reader = std::thread([&n, bytes = std::move(on_bytes), closed = std::move(on_closed)] {
      read_replies(n.from_browser.value, bytes, closed);
    });
    n.stderr_reader = std::thread([&n] { n.read_stderr(); });
  } catch (...) {
    kill_tree();
    if (n.reader.joinable()) n.reader.join();
    throw;
  }
}

BrowserProcess::~BrowserProcess() {
  Native& n = *native_;
  kill_tree();
  ::WaitForSingleObject(n.process.value, 5000);
  if (n.reader.joinable()) n.reader.join();
  if (n.stderr_reader.joinable()) n.stderr_reader.join();
}

bool BrowserProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  Native& n = *native_;
  if (!n.writer) n.writer = std::make_unique<PipeWriter>(n.to_browser.value);
  return n.writer->write(bytes, timeout);
}

bool BrowserProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, 0x7fffffff));
  return ::WaitForSingleObject(native_->process.value, ms) == WAIT_OBJECT_0;
}

void BrowserProcess::kill_tree() noexcept {
  if (native_->job) ::TerminateJobObject(native_->job.value, 1);
}

bool BrowserProcess::wait_stderr_closed(std::chrono::milliseconds timeout) const {
  return wait_for_flag(native_->stderr_done, timeout);
}

std::string BrowserProcess::stderr_tail() const {
  std::lock_guard lock(native_->tail_mutex);
  return native_->tail;
}

std::int64_t BrowserProcess::pid() const { return native_->pid; }

std::intptr_t lock_owner_file(const std::filesystem::path& path) {
  // No sharing: while we hold it, nobody else can open it; the system closes it when our
  // process ends, however it ends.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  ::SetEndOfFile(h);
  ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  return reinterpret_cast<std::intptr_t>(h);
}

void release_owner_lock(std::intptr_t handle) noexcept {
  if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

void ignore_broken_pipe_signal() noexcept {}

}  // namespace vantrel::cdp
