#include "os/fs_util.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// A name that stands already gets the first free number before its last extension; whatever
// stands at a name (a file, a folder) takes it.
TEST(FsUtil, UnusedFilePathNumbersANameThatStandsAlready) {
  struct Case {
    std::string wanted;
    std::vector<std::string> standing;  // files, or folders when they end in "/"
    std::string given;
  };
  const Case cases[] = {
      {"log_20260314_090512.txt", {}, "log_20260314_090512.txt"},
      {"log_20260314_090512.txt", {"log_20260314_090512.txt"}, "log_20260314_090512_2.txt"},
      {"결과_1.xlsx", {"결과_1.xlsx", "결과_1_2.xlsx"}, "결과_1_3.xlsx"},
      {"a_b_확인.png", {"a_b_확인.png", "a_b_확인_3.png"}, "a_b_확인_2.png"},
      {"report.tar.gz", {"report.tar.gz"}, "report.tar_2.gz"},
      {"noext", {"noext/"}, "noext_2"},
      {"보고서_1.pdf", {"보고서_1.pdf/", "보고서_1_2.pdf"}, "보고서_1_3.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    test::TempDir tmp;
    for (const std::string& name : c.standing) {
      if (name.ends_with("/")) {
        fs::create_directory(tmp / utf8_to_path(name.substr(0, name.size() - 1)));
      } else {
        ASSERT_NO_THROW(write_file_atomically(tmp / utf8_to_path(name), "x", 1));
      }
    }
    EXPECT_EQ(unused_file_path(tmp / utf8_to_path(c.wanted)), tmp / utf8_to_path(c.given));
  }
}

}  // namespace
}  // namespace vantrel
