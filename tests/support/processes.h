#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vantrel::test {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';     // as in /proc/<pid>/stat: 'Z' for a zombie
  std::string cmdline;  // arguments separated by NUL bytes
};

// The processes in /proc, this one included. One that ends while it is being read is left
// out rather than failing the listing: browsers come and go while tests look.
std::vector<ProcessInfo> list_processes();

// Live (not zombie) processes other than this one whose command line contains `text`; every
// process of a browser tree names its profile folder in --user-data-dir.
std::vector<pid_t> processes_mentioning(const std::string& text);

}  // namespace vantrel::test
