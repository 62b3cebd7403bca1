#include "windows/windows_child.h"

#include <stdexcept>

namespace vantrel::test {

namespace {

void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  line.push_back(L'"');
  for (const wchar_t c : arg) {
    if (c == L'"') line.push_back(L'\\');
    line.push_back(c);
  }
  line.push_back(L'"');
}

}  // namespace

HANDLE start_child(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                   HANDLE* output) {
  std::wstring line;
  append_quoted(line, program.wstring());
  for (const auto& arg : arguments) append_quoted(line, arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (output != nullptr) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) {
      throw std::runtime_error("CreatePipe failed");
    }
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
  }
  PROCESS_INFORMATION info{};
  const BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                                        output != nullptr, 0, nullptr, nullptr, &startup, &info);
  if (write_end != nullptr) ::CloseHandle(write_end);
  if (!started) {
    if (read_end != nullptr) ::CloseHandle(read_end);
    throw std::runtime_error("CreateProcessW failed: " + std::to_string(::GetLastError()));
  }
  ::CloseHandle(info.hThread);
  if (output != nullptr) *output = read_end;
  return info.hProcess;
}

DWORD run_child(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                std::string& output, DWORD timeout_ms) {
  HANDLE out = nullptr;
  HANDLE process = start_child(program, arguments, &out);
  output.clear();
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(out, buffer, sizeof buffer, &got, nullptr) && got > 0)
    output.append(buffer, got);
  ::CloseHandle(out);
  const DWORD waited = ::WaitForSingleObject(process, timeout_ms);
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process, 1);
  ::CloseHandle(process);
  if (waited != WAIT_OBJECT_0) throw std::runtime_error("the child did not end in time");
  return code;
}

bool process_ends(DWORD pid, DWORD timeout_ms) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

}  // namespace vantrel::test
