#pragma once

// What the report tests share on Linux: a Qt application for the fonts, and the output of a
// reader run as a command.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gui_app.h"

namespace vantrel::test {

struct CommandResult {
  int status = -1;  // as std::system / pclose give it: 0 for success
  std::string output;
};

// Runs `command` through the shell and collects its standard output (errors joined in).
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    result.output.append(buffer.data(), n);
  result.status = ::pclose(pipe);
  return result;
}

// `text` quoted for the shell.
inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace vantrel::test
