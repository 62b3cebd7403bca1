/*
 * Exercises a file write that goes to a neighbour named with .part and reaches the target at
 * commit. The tests fill the part file by its path or through the object, then read both names
 * back to see which one changed. They follow its ownership through moves, a commit that cannot
 * succeed, and the one-call form.
 */
#include "os/atomic_file.h"

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "os/fs_util.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

void write(const fs::path& path, const std::string& text) {
  ASSERT_NO_THROW(write_file_atomically(path, text.data(), text.size()));
}

TEST(AtomicFile, TheTargetChangesOnlyAtCommit) {
  TempDir dir;
  const fs::path target = dir / "결과.xlsx";
  write(target, "old");
  AtomicFile file(target);
  EXPECT_EQ(file.part_path(), dir / "결과.xlsx.part");
  EXPECT_FALSE(fs::exists(file.part_path()));  // nothing touched yet
  write(file.part_path(), "new");
  EXPECT_EQ(read_text(target), "old");
  EXPECT_NO_THROW(file.commit());
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(fs::exists(file.part_path()));
  EXPECT_THROW(file.commit(), FileWriteError);  // done: a second commit is refused
  EXPECT_EQ(read_text(target), "new");
}

TEST(AtomicFile, AnUncommittedPartFileIsRemovedByItsLastOwner) {
  TempDir dir;
  const fs::path target = dir / "shot.png";
  write(target, "old");
  fs::path part;
  {
    AtomicFile first(target);
    // Copied out now, because the path is looked up again after every owner is gone.
    part = first.part_path();
    write(part, "half");
    AtomicFile second(std::move(first));
    {
      const AtomicFile gone = std::move(first);  // moved from: owns nothing
    }
    EXPECT_TRUE(fs::exists(part));
    AtomicFile third(dir / "other.png");
    // Assignment hands shot.png.part to third in place of its own other.png; third is destroyed at
    // the closing brace, and the file goes with it.
    third = std::move(second);
    EXPECT_TRUE(fs::exists(part));
  }
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(read_text(target), "old");
}

TEST(AtomicFile, AFailedCommitRemovesThePartFileAndKeepsTheTarget) {
  TempDir dir;
  const fs::path target = dir / "busy";
  fs::create_directories(target / "inside");  // a full folder cannot be replaced by a file
  AtomicFile file(target);
  file.write("new", 3);
  EXPECT_TRUE(fs::exists(file.part_path()));
  EXPECT_THROW(file.commit(), FileWriteError);
  EXPECT_FALSE(fs::exists(file.part_path()));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(AtomicFile, WriteFileAtomicallyLeavesNoPartFile) {
  TempDir dir;
  write_file_atomically(dir / "a.png", "abc", 3);
  EXPECT_EQ(read_text(dir / "a.png"), "abc");
  EXPECT_FALSE(fs::exists(dir / "a.png.part"));
  // With the parent folder missing the write throws, and it must not create that folder on the
  // way.
  EXPECT_THROW(write_file_atomically(dir / "missing" / "a.png", "abc", 3), FileWriteError);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace vantrel
