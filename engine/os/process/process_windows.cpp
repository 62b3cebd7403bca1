#include "os/process/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "os/error_text.h"
#include "os/fs_util.h"

namespace vantrel {

void UniqueHandle::reset(Native value) noexcept {
  if (value_ != CLOSED) ::CloseHandle(value_);
  value_ = value == INVALID_HANDLE_VALUE ? CLOSED : value;
}

namespace {

constexpr DWORD READ_CHUNK_BYTES = 1024 * 1024;

[[noreturn]] void fail_last_error(const std::string& what) {
  throw std::runtime_error(what + ": " + describe_system_error(static_cast<int>(::GetLastError())));
}

// Quotes one argument so that CommandLineToArgvW (and the child's own parser) reads it back
// unchanged: backslashes double only before a quote or the closing quote.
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

// Writes to the child's pipe on a thread of its own. An anonymous pipe has no overlapped I/O,
// so a WriteFile blocked on a child that stopped reading can only be left from another thread:
// the caller waits up to its time limit, then cancels the write and gives up.
class PipeWriter {
 public:
  PipeWriter(HANDLE pipe, ChildProcess::ThreadStartFn thread_start)
      : pipe_(pipe), thread_start_(std::move(thread_start)) {}
  ~PipeWriter() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    abandon_ = true;
    ready_.notify_all();
    if (thread_.joinable()) {
      // A write still blocked ends when the child's end closes, or at the cancel.
      cancel();
      thread_.join();
    }
  }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  bool write(std::string_view bytes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (broken_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = thread_start_([this] { run(); });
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
    thread_handle_.reset(self);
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
    if (thread_handle_) ::CancelSynchronousIo(thread_handle_.get());
  }

  HANDLE pipe_;
  ChildProcess::ThreadStartFn thread_start_;
  std::thread thread_;
  UniqueHandle thread_handle_;  // guarded by mutex_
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

std::string handle_number(HANDLE h) { return std::to_string(reinterpret_cast<std::uintptr_t>(h)); }

// One anonymous pipe whose child end is inheritable and whose other end is ours only.
struct ChildPipe {
  UniqueHandle read;
  UniqueHandle write;
  enum class Ours { read_end, write_end };
  explicit ChildPipe(Ours ours) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inheritable, 0)) fail_last_error("파이프를 만들 수 없습니다");
    read.reset(r);
    write.reset(w);
    ::SetHandleInformation(ours == Ours::read_end ? r : w, HANDLE_FLAG_INHERIT, 0);
  }
};

// An attribute list that lets exactly `handles` reach the new process, however many
// inheritable handles the rest of the program holds: a browser fully trusts its DevTools
// client, so nothing else may leak in.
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

// The C runtime's inherited descriptors, as the Microsoft C runtime (msvcrt and the UCRT alike)
// reads them from STARTUPINFO.lpReserved2 when it starts: the number of descriptors (an int),
// one flag byte per descriptor, then one handle per descriptor, packed without padding.
// Descriptors 0-2 are the standard handles; 3 and 4 the two pipes, so that a browser that
// looks for its DevTools pipe at descriptors 3 and 4 (one older than the switch that names the
// handles) finds it there.
class CrtDescriptors {
 public:
  struct Entry {
    HANDLE handle;
    unsigned char flags;
  };
  static constexpr unsigned char FOPEN = 0x01;
  static constexpr unsigned char FPIPE = 0x08;
  static constexpr unsigned char FDEV = 0x40;

  explicit CrtDescriptors(const std::vector<Entry>& entries) {
    const int count = static_cast<int>(entries.size());
    bytes_.resize(sizeof(int) + entries.size() * (1 + sizeof(HANDLE)));
    std::memcpy(bytes_.data(), &count, sizeof count);
    unsigned char* flags = bytes_.data() + sizeof(int);
    unsigned char* handles = flags + entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      flags[i] = entries[i].flags;
      std::memcpy(handles + i * sizeof(HANDLE), &entries[i].handle, sizeof(HANDLE));
    }
  }
  BYTE* data() { return bytes_.data(); }
  WORD size() const { return static_cast<WORD>(bytes_.size()); }

 private:
  std::vector<unsigned char> bytes_;
};

// A job whose processes all die when its last handle is closed: also when our process dies.
UniqueHandle create_kill_on_close_job() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) fail_last_error("작업 개체를 만들 수 없습니다");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    fail_last_error("작업 개체를 설정할 수 없습니다");
  }
  return job;
}

}  // namespace

// Declared so that the members go in reverse: the writer before the pipe it writes to, the
// threads are joined in the destructor's body, the handles close after it.
struct ChildProcess::Native {
  UniqueHandle job;
  UniqueHandle process;
  UniqueHandle to_child;
  UniqueHandle from_child;
  UniqueHandle from_output;
  DWORD pid = 0;
  OutputTail tail;
  ThreadStartFn thread_start;
  std::thread reader;
  std::thread output_reader;
  std::unique_ptr<PipeWriter> writer;

  Native() = default;
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  // Blocking reads end when the child's tree is gone: it exits, or the job is killed.
  ~Native() {
    kill_tree();
    if (process) ::WaitForSingleObject(process.get(), 5000);
    if (reader.joinable()) reader.join();
    if (output_reader.joinable()) output_reader.join();
  }

  void kill_tree() noexcept {
    if (job) ::TerminateJobObject(job.get(), 1);
  }

  void read_loop(const BytesFn& on_bytes, const ClosedFn& on_closed) {
    std::vector<char> buffer(READ_CHUNK_BYTES);
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(from_child.get(), buffer.data(), READ_CHUNK_BYTES, &got, nullptr) ||
          got == 0) {
        break;  // ERROR_BROKEN_PIPE: the child's end is closed
      }
      on_bytes(std::string_view(buffer.data(), got));
    }
    on_closed();
  }

  void read_output() {
    char buffer[4096];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(from_output.get(), buffer, sizeof buffer, &got, nullptr) || got == 0) break;
      tail.keep(buffer, got);
    }
    tail.close();
  }
};

ChildProcess::ChildProcess(Setup setup) : native_(std::make_unique<Native>()) {
  Native& n = *native_;
  n.thread_start = setup.thread_start;
  ChildPipe commands(ChildPipe::Ours::write_end);
  ChildPipe replies(ChildPipe::Ours::read_end);
  ChildPipe output(ChildPipe::Ours::read_end);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
  if (!null_input) fail_last_error("NUL 장치를 열 수 없습니다");

  const InheritList inherited(
      {null_input.get(), output.write.get(), commands.read.get(), replies.write.get()});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = output.write.get();
  startup.StartupInfo.hStdError = output.write.get();
  startup.lpAttributeList = inherited.get();
  // The same handles once more as the C runtime's descriptors 0-4.
  using Crt = CrtDescriptors;
  const unsigned char pipe_flags = Crt::FOPEN | Crt::FPIPE;
  CrtDescriptors descriptors({{null_input.get(), Crt::FOPEN | Crt::FDEV},
                              {output.write.get(), pipe_flags},
                              {output.write.get(), pipe_flags},
                              {commands.read.get(), pipe_flags},
                              {replies.write.get(), pipe_flags}});
  startup.StartupInfo.cbReserved2 = descriptors.size();
  startup.StartupInfo.lpReserved2 = descriptors.data();

  std::wstring command_line;
  append_argument(command_line, setup.executable.wstring());
  std::vector<std::string> arguments;
  if (setup.pipe_switches) {
    arguments = setup.pipe_switches(
        ExtraPipes{handle_number(commands.read.get()), handle_number(replies.write.get()), true});
  }
  arguments.insert(arguments.end(), setup.arguments.begin(), setup.arguments.end());
  for (const auto& arg : arguments) append_argument(command_line, utf8_to_path(arg).wstring());

  n.job = create_kill_on_close_job();
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that no child of it can start outside.
  if (!::CreateProcessW(
          setup.executable.c_str(), command_line.data(), nullptr, nullptr, TRUE,
          CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
          nullptr, &startup.StartupInfo, &info)) {
    const std::string reason = describe_system_error(static_cast<int>(::GetLastError()));
    throw SpawnError(
        "프로그램을 실행할 수 없습니다: " + path_to_utf8(setup.executable) + " (" + reason + ")",
        reason);
  }
  n.process.reset(info.hProcess);
  const UniqueHandle thread(info.hThread);
  n.pid = info.dwProcessId;
  if (!::AssignProcessToJobObject(n.job.get(), info.hProcess)) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(info.hProcess, 1);
    throw std::runtime_error("프로그램을 작업 개체에 넣을 수 없습니다: " +
                             describe_system_error(static_cast<int>(error)));
  }
  ::ResumeThread(thread.get());

  // Our copies of the child's ends go when the pipes do, or a closed pipe is never noticed;
  // ours move over.
  n.to_child = std::move(commands.write);
  n.from_child = std::move(replies.read);
  n.from_output = std::move(output.read);

  // Should a thread not start, native_ goes with this half-built object: it kills the tree,
  // joins what started and closes every handle.
  n.reader =
      setup.thread_start([&n, bytes = std::move(setup.on_bytes),
                          closed = std::move(setup.on_closed)] { n.read_loop(bytes, closed); });
  n.output_reader = setup.thread_start([&n] { n.read_output(); });
}

ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

bool ChildProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  Native& n = *native_;
  if (!n.writer) n.writer = std::make_unique<PipeWriter>(n.to_child.get(), n.thread_start);
  return n.writer->write(bytes, timeout);
}

bool ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, 0x7fffffff));
  return ::WaitForSingleObject(native_->process.get(), ms) == WAIT_OBJECT_0;
}

void ChildProcess::kill_tree() noexcept { native_->kill_tree(); }

std::optional<int> ChildProcess::exit_code() const {
  DWORD code = 0;
  if (!native_->process || ::WaitForSingleObject(native_->process.get(), 0) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(native_->process.get(), &code)) {
    return std::nullopt;
  }
  return static_cast<int>(code);
}

std::string ChildProcess::stderr_tail() const { return native_->tail.text(); }

bool ChildProcess::wait_stderr_closed(std::chrono::milliseconds timeout) const {
  return native_->tail.wait_closed(timeout);
}

std::int64_t ChildProcess::pid() const { return native_->pid; }

OwnerLock lock_owner_file(const std::filesystem::path& path) noexcept {
  // No sharing: while we hold it, nobody else can open it; the system closes it when our
  // process ends, however it ends.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return OwnerLock();
  try {
    const std::string pid = std::to_string(::GetCurrentProcessId()) + "\r\n";
    DWORD written = 0;
    ::SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN);
    ::SetEndOfFile(file.get());
    ::WriteFile(file.get(), pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  } catch (...) {  // the note of who holds it is a courtesy; the lock is what counts
  }
  return OwnerLock(std::move(file));
}

void ignore_broken_pipe_signal() noexcept {}

}  // namespace vantrel
