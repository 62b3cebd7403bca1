// A run killed while it rewrites its report: the report on disk is the previous one, whole, and
// poppler reads it; the part file left behind is not the report.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os/atomic_file.h"
#include "os/fs_util.h"
#include "report/run_report.h"
#include "report_support.h"
#include "support/temp_dir.h"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;

ReportFacts facts_with(int sites) {
  ReportFacts facts;
  facts.run_start = 1799066065;
  facts.updated_at = facts.run_start;
  for (int i = 0; i < sites; ++i)
    facts.urls.push_back("https://site-" + std::to_string(i) + ".test/");
  return facts;
}

TEST(RunReportFault, KilledMidRewriteLeavesThePreviousReportWhole) {
  const TempDir dir;
  const fs::path pdf = dir / utf8_to_path("보고서_20270104_213425.pdf");
  const fs::path part = fs::path(pdf.native() + std::string(AtomicFile::PART_SUFFIX));
  // Several rounds: the kill lands at another point of the rewrite each time.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::error_code ignored;
    fs::remove(part, ignored);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // The child writes a first report, then rewrites it with more and more sites for ever.
      ensure_gui();
      try {
        for (int sites = 1;; sites += 40) write_run_report(pdf, facts_with(sites));
      } catch (...) {
      }
      ::_exit(3);
    }
    // Kill it once a rewrite has begun after a whole report stands: the part file is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool writing = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(pdf) && fs::exists(part) && fs::file_size(part, ignored) > round * 2000u) {
        writing = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(writing) << "no rewrite seen before the deadline";
    ASSERT_TRUE(WIFSIGNALED(status));

    const CommandResult info = run_command("pdfinfo " + shell_quoted(path_to_utf8(pdf)));
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_TRUE(std::regex_search(info.output, std::regex(R"(Pages:\s+[1-9])"))) << info.output;
    const CommandResult text =
        run_command("pdftotext -enc UTF-8 " + shell_quoted(path_to_utf8(pdf)) + " -");
    EXPECT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("광고 게재 확인 보고서"), std::string::npos);
    // The next writer starts over: a part file left by the killed one does not stop it.
  }
  ensure_gui();
  write_run_report(pdf, facts_with(3));
  EXPECT_FALSE(fs::exists(part));
  const CommandResult info = run_command("pdfinfo " + shell_quoted(path_to_utf8(pdf)));
  EXPECT_EQ(info.status, 0) << info.output;
}

}  // namespace
}  // namespace vantrel::test
