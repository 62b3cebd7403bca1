// How a failed write reads for the operator, from real failures of the system: each cause
// with the advice that fits it.

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/failure_text.h"
#include "os/atomic_file.h"
#include "os/fs_util.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/worded.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::SmallDisk;
using test::TempDir;
using test::worded;

// A file-size limit of this process for the life of the object; the signal it raises is
// ignored, so that the write fails with EFBIG instead.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

struct Case {
  const char* failure;
  std::function<std::string(const fs::path& dir)> text;  // forces it, returns what one reads
  std::vector<std::string> parts;                        // in this order
};

TEST(WriteFailure, EachCauseIsSaidWithTheAdviceThatFitsIt) {
  const std::vector<unsigned char> megabyte(1 << 20, 7);
  const std::vector<Case> cases = {
      {"a full disk",
       [&](const fs::path& dir) {
         SmallDisk disk(dir, 64 * 1024);
         if (!disk.mounted()) return std::string("(no small disk on this system)");
         return worded(
             [&] { write_file_atomically(dir / "증거.png", megabyte.data(), megabyte.size()); });
       },
       {"파일을 쓸 수 없습니다: ", "증거.png (디스크 공간이 부족합니다). ",
        "필요 없는 파일을 지우거나"}},
      {"a file-size limit",
       [&](const fs::path& dir) {
         FileSizeLimit limit(64 * 1024);
         return worded(
             [&] { write_file_atomically(dir / "결과.xlsx", megabyte.data(), megabyte.size()); });
       },
       {"파일을 쓸 수 없습니다: ", "결과.xlsx (디스크 공간이 부족합니다). ",
        "필요 없는 파일을 지우거나"}},
      {"a read-only folder",
       [&](const fs::path& dir) {
         SmallDisk disk(dir, 64 * 1024);
         if (!disk.mounted() ||
             mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
           return std::string("(no read-only disk on this system)");
         }
         return worded([&] { ensure_writable_folder(dir); });
       },
       {"폴더에 쓸 수 없습니다: ", "(읽기 전용 디스크입니다). ", "쓰기 권한이 있는 곳"}},
      {"a plain file named captures",
       [&](const fs::path& dir) {
         std::ofstream(dir / "captures") << "not a folder";
         return worded([&] { ensure_writable_folder(dir / "captures"); });
       },
       {"폴더에 쓸 수 없습니다: ", "captures (폴더가 있어야 할 자리에 파일이 있습니다: ",
        "captures). 그 파일의 이름을 바꾸거나 다른 곳으로 옮긴 뒤"}},
      {"an evidence image under a plain file named captures",
       [&](const fs::path& dir) {
         std::ofstream(dir / "captures") << "not a folder";
         return worded([&] { write_file_atomically(dir / "captures" / "a.png", "png", 3); });
       },
       {"파일을 쓸 수 없습니다: ", "a.png (폴더가 있어야 할 자리에 파일이 있습니다: ",
        "captures). 그 파일의 이름을"}},
      {"a path too long",
       [&](const fs::path& dir) {
         const fs::path deep = dir / std::string(300, 'x') / "결과.xlsx";
         return worded([&] { write_file_atomically(deep, "x", 1); });
       },
       {"파일을 쓸 수 없습니다: ", "(경로가 너무 깁니다). ", "경로가 짧은 곳으로 옮긴 뒤"}},
      {"a workbook held by a folder of its name",
       [&](const fs::path& dir) {
         fs::create_directories(dir / "결과.xlsx" / "inside");
         return worded([&] { write_file_atomically(dir / "결과.xlsx", "x", 1); });
       },
       {"파일을 쓸 수 없습니다: ", "결과.xlsx (같은 이름의 폴더가 있습니다). ",
        "그 폴더의 이름을 바꾸거나"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    TempDir dir;
    const fs::path inner = dir / "disk";
    fs::create_directories(inner);
    const std::string text = c.text(inner);
    std::size_t at = 0;
    for (const std::string& part : c.parts) {
      const std::size_t found = text.find(part, at);
      ASSERT_NE(found, std::string::npos) << "'" << part << "' in: " << text;
      at = found + part.size();
    }
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.back(), '.') << text;
    EXPECT_FALSE(fs::exists(inner / "결과.xlsx.part")) << text;
  }
}

// A caller that only prints what() reads the same sentence, without the library's English.
TEST(WriteFailure, WhatSaysWhatTheBoundarySays) {
  TempDir dir;
  std::ofstream(dir / "captures") << "not a folder";
  try {
    ensure_writable_folder(dir / "captures");
    ADD_FAILURE() << "no failure";
  } catch (const FileWriteError& e) {
    EXPECT_EQ(std::string(e.what()), describe_failure(e));
    EXPECT_TRUE(e.folder());
    EXPECT_EQ(e.path(), dir / "captures");
  }
}

}  // namespace
}  // namespace vantrel
