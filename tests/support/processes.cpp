#include "support/processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>

namespace vantrel::test {

namespace {

// The whole of a small /proc file, or nothing when the process is gone. Plain read(2): a
// stream reading a vanished process's file throws from inside the library.
std::optional<std::string> read_proc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  if (got < 0) return std::nullopt;
  return text;
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> list;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::optional<std::string> stat = read_proc_file(it->path() / "stat");
    const std::optional<std::string> cmdline = read_proc_file(it->path() / "cmdline");
    if (!stat || !cmdline) continue;
    // The command name in parentheses may hold anything; the fields follow its last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) continue;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(std::stol(name));
    info.cmdline = *cmdline;
    std::istringstream rest(stat->substr(close + 2));
    rest >> info.state >> info.ppid >> info.pgid;
    list.push_back(std::move(info));
  }
  return list;
}

std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const ProcessInfo& p : list_processes()) {
    if (p.pid != ::getpid() && p.state != 'Z' && p.cmdline.find(text) != std::string::npos) {
      found.push_back(p.pid);
    }
  }
  return found;
}

}  // namespace vantrel::test
