// A stand-in for the browser in the Windows transport tests. Like the real one it takes its
// DevTools pipe as two decimal handle values (--remote-debugging-io-pipes=IN,OUT) and speaks
// in NUL-terminated messages. Each message gets one answer:
//   "args"            every argument it was started with, UTF-8, separated by \x1f
//   "handle? N"       "open:<path>" when handle value N names an open file, else "closed"
//   "child"           the process id of a child of its own, started idle
//   "exit N"          no answer: says goodbye on stderr and exits with code N
//   a DevTools command (JSON with "method") the reply, and the events, of a browser with one
//                     blank page: enough for the client's start, a page's life and its close
//   anything else     the message itself
// --standin-mode=deaf never reads (and exits after a minute); --standin-mode=idle only waits.
//
// How it finds its pipe depends on its file name, so that the client can start it as it starts
// a browser, without switches of its own: a name with "crt" takes the C runtime's descriptors
// 3 and 4, as a Chrome older than --remote-debugging-io-pipes does, and exits with code 13 when
// they are not open; any other takes the switch. A name starting with "msedge" calls itself
// Edge in its version.

#include <windows.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// A 1 x 1 PNG: what every capture shows.
constexpr char CAPTURE_PNG[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

std::string utf8(const std::wstring& text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
  }
  return out;
}

bool write_all(HANDLE out, const std::string& message) {
  std::string framed = message;
  framed.push_back('\0');
  std::size_t done = 0;
  while (done < framed.size()) {
    DWORD written = 0;
    if (!::WriteFile(out, framed.data() + done, static_cast<DWORD>(framed.size() - done), &written,
                     nullptr)) {
      return false;
    }
    done += written;
  }
  return true;
}

std::string answer_handle_query(const std::string& number) {
  const auto value = static_cast<std::uintptr_t>(std::strtoull(number.c_str(), nullptr, 10));
  HANDLE handle = reinterpret_cast<HANDLE>(value);
  wchar_t path[1024];
  const DWORD n = ::GetFinalPathNameByHandleW(handle, path, 1024, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= 1024) return "closed";
  return "open:" + utf8(std::wstring(path, n));
}

// The browser's state for the DevTools commands: one page at most.
struct DevTools {
  bool edge = false;
  std::string loader = "L0";
  int navigations = 0;
  bool closing = false;

  // The reply to `command`, and the events that follow it.
  std::vector<Json> answer(const Json& command) {
    const std::string method = command.value("method", std::string());
    const std::string session = command.value("sessionId", std::string());
    Json result = Json::object();
    std::vector<Json> events;
    if (method == "Browser.getVersion") {
      result = {{"protocolVersion", "1.3"},
                {"product", edge ? "Edg/120.0.2210.91" : "Chrome/120.0.6099.71"}};
    } else if (method == "Target.createTarget") {
      result = {{"targetId", "T1"}};
    } else if (method == "Target.attachToTarget") {
      result = {{"sessionId", "S1"}};
    } else if (method == "Page.getFrameTree") {
      result = {
          {"frameTree", {{"frame", {{"id", "F1"}, {"loaderId", loader}, {"url", "about:blank"}}}}}};
    } else if (method == "Page.addScriptToEvaluateOnNewDocument") {
      result = {{"identifier", "1"}};
    } else if (method == "Page.navigate") {
      loader = "L" + std::to_string(++navigations);
      result = {{"frameId", "F1"}, {"loaderId", loader}};
      events.push_back(
          {{"method", "Page.lifecycleEvent"},
           {"sessionId", session},
           {"params", {{"frameId", "F1"}, {"loaderId", loader}, {"name", "DOMContentLoaded"}}}});
    } else if (method == "Runtime.evaluate") {
      result = {{"result", {{"type", "undefined"}}}};
    } else if (method == "Page.getLayoutMetrics") {
      result = {{"cssContentSize", {{"width", 1}, {"height", 1}}}};
    } else if (method == "Page.captureScreenshot") {
      result = {{"data", CAPTURE_PNG}};
    } else if (method == "Target.closeTarget") {
      result = {{"success", true}};
      events.push_back({{"method", "Target.detachedFromTarget"},
                        {"params", {{"sessionId", "S1"}, {"targetId", "T1"}}}});
    } else if (method == "Browser.close") {
      closing = true;
    }
    Json reply = {{"id", command.value("id", 0)}, {"result", result}};
    if (!session.empty()) reply["sessionId"] = session;
    events.insert(events.begin(), reply);
    return events;
  }
};

DWORD start_idle_child() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --standin-mode=idle";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
    return 0;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}

}  // namespace

// The pipe's handles at the C runtime's descriptors 3 and 4, when they are open.
bool crt_pipes(HANDLE& in, HANDLE& out) {
  const intptr_t read_end = ::_get_osfhandle(3);
  const intptr_t write_end = ::_get_osfhandle(4);
  if (read_end == -1 || write_end == -1) return false;
  in = reinterpret_cast<HANDLE>(read_end);
  out = reinterpret_cast<HANDLE>(write_end);
  return true;
}

int wmain(int argc, wchar_t** argv) {
  const std::wstring self = argc > 0 ? argv[0] : L"";
  const std::wstring name = self.substr(self.find_last_of(L"\\/") + 1);
  const bool by_descriptors = name.find(L"crt") != std::wstring::npos;
  DevTools devtools;
  devtools.edge = name.rfind(L"msedge", 0) == 0;
  std::wstring mode;
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    const std::wstring arg = argv[i];
    arguments.push_back(utf8(arg));
    const std::wstring pipes = L"--remote-debugging-io-pipes=";
    const std::wstring mode_switch = L"--standin-mode=";
    if (arg.rfind(pipes, 0) == 0 && !by_descriptors) {
      const std::wstring values = arg.substr(pipes.size());
      const std::size_t comma = values.find(L',');
      in = reinterpret_cast<HANDLE>(
          static_cast<std::uintptr_t>(std::wcstoull(values.c_str(), nullptr, 10)));
      out = reinterpret_cast<HANDLE>(
          static_cast<std::uintptr_t>(std::wcstoull(values.c_str() + comma + 1, nullptr, 10)));
    } else if (arg.rfind(mode_switch, 0) == 0) {
      mode = arg.substr(mode_switch.size());
    }
  }
  if (by_descriptors && !crt_pipes(in, out)) {
    std::fprintf(stderr, "Remote debugging pipe file descriptors are not open\n");
    return 13;
  }
  if (mode == L"idle") {
    ::Sleep(60000);
    return 0;
  }
  std::fprintf(stderr, "stand-in ready\n");
  std::fflush(stderr);
  if (mode == L"deaf") {
    ::Sleep(60000);
    return 0;
  }
  if (in == nullptr || out == nullptr) return 2;

  std::string pending;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) ||
        got == 0) {
      return 0;  // our client closed its end
    }
    pending.append(buffer.data(), got);
    for (std::size_t end; (end = pending.find('\0')) != std::string::npos;) {
      const std::string message = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::string reply = message;
      if (!message.empty() && message.front() == '{') {
        const Json command = Json::parse(message, nullptr, false);
        if (command.is_object() && command.contains("method")) {
          for (const Json& part : devtools.answer(command)) {
            if (!write_all(out, part.dump())) return 0;
          }
          if (devtools.closing) return 0;
          continue;
        }
      }
      if (message == "args") {
        reply.clear();
        for (std::size_t i = 0; i < arguments.size(); ++i) {
          if (i > 0) reply.push_back('\x1f');
          reply += arguments[i];
        }
      } else if (message.rfind("handle? ", 0) == 0) {
        reply = answer_handle_query(message.substr(8));
      } else if (message == "child") {
        reply = std::to_string(start_idle_child());
      } else if (message.rfind("exit ", 0) == 0) {
        std::fprintf(stderr, "stand-in leaving\n");
        std::fflush(stderr);
        return std::atoi(message.c_str() + 5);
      }
      if (!write_all(out, reply)) return 0;
    }
  }
}
