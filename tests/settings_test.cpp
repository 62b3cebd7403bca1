#include "engine/settings.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "os/fs_util.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using vantrel::test::TempDir;

namespace {

// Runs `program` with `cwd` as its working directory and returns its output lines.
std::vector<std::string> run_in(const fs::path& cwd, const fs::path& program) {
  const std::string command =
      "cd '" + vantrel::path_to_utf8(cwd) + "' && '" + vantrel::path_to_utf8(program) + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) {
    EXPECT_EQ(::pclose(pipe), 0);
  }
  std::vector<std::string> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// The paths the program uses, against the folder the build put this test program in.
TEST(Settings, PathsLieBesideTheExecutable) {
  const fs::path beside = fs::canonical(VANTREL_TEST_BINARY_DIR);
  const vantrel::Paths& paths = vantrel::app_paths();
  const std::pair<fs::path, const char*> expected[] = {
      {paths.config_file, "sites.xlsx"},
      {paths.target_dir, "targets"},
      {paths.save_dir, "captures"},
  };
  for (const auto& [path, name] : expected) {
    EXPECT_EQ(fs::canonical(path.parent_path()), beside) << path;
    EXPECT_EQ(path.filename(), name) << path;
  }
}

// A copy of a program under a folder named with spaces and Korean letters, started from
// another working directory that has a sites.xlsx of its own, finds its paths beside itself.
TEST(Settings, BaseFolderFollowsTheExecutableNotTheWorkingDirectory) {
  TempDir tmp;
  const fs::path base = tmp / vantrel::utf8_to_path("광고 점검 폴더/하위 폴더");
  fs::create_directories(base);
  const fs::path program = base / "probe";
  fs::copy_file(VANTREL_PATHS_PROBE, program);

  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  {
    std::FILE* decoy = std::fopen((elsewhere / "sites.xlsx").c_str(), "w");
    std::fclose(decoy);
  }

  const auto lines = run_in(elsewhere, program);
  ASSERT_EQ(lines.size(), 4u);
  const std::string base_text = vantrel::path_to_utf8(base);
  EXPECT_EQ(lines[0], base_text);
  EXPECT_EQ(lines[1], base_text + "/sites.xlsx");
  EXPECT_EQ(lines[2], base_text + "/targets");
  EXPECT_EQ(lines[3], base_text + "/captures");
}
