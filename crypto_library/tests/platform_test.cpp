// The operating-system layer below the library, on the system it was built for.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file_system.h"
#include "test_support.h"

namespace vorn {
namespace {

using testing::TempDir;
using Outcome = platform::Publish::Outcome;

// A file or a folder under the target name blocks publication, and the staged file and the
// existing entry stay as they were. A free name, here non-ASCII to check UTF-8 paths, receives the
// contents, and the staged name disappears.
TEST(PublishStagedFileTest, TakesOnlyAFreeNameAndNeverReplaces) {
  TempDir dir;
  const std::string staged = dir / ".staged.part";
  testing::write_file(staged, "plaintext");
  testing::write_file(dir / "taken.txt", "old");
  std::filesystem::create_directory(testing::fs_path(dir / "folder"));

  for (const std::string& taken : {dir / "taken.txt", dir / "folder"}) {
    SCOPED_TRACE(taken);
    const platform::Publish refused = platform::publish_staged_file(staged, taken);
    EXPECT_EQ(refused.outcome, Outcome::NameTaken);
    EXPECT_EQ(testing::read_file(staged), "plaintext") << "the staged file stays where it was";
  }
  EXPECT_EQ(testing::read_file(dir / "taken.txt"), "old");
  EXPECT_TRUE(std::filesystem::is_directory(testing::fs_path(dir / "folder")));

  const std::string free_name = dir / "résumé 報告.txt";
  EXPECT_EQ(platform::publish_staged_file(staged, free_name).outcome, Outcome::Published);
  EXPECT_EQ(testing::read_file(free_name), "plaintext");
  EXPECT_FALSE(platform::file_status(staged).has_value());
}

// The error number of the failed move is returned in the result, and no target is left behind.
TEST(PublishStagedFileTest, MissingStagedFileFailsWithItsError) {
  TempDir dir;
  const platform::Publish failed = platform::publish_staged_file(dir / "absent.part", dir / "target");
  EXPECT_EQ(failed.outcome, Outcome::Failed);
  EXPECT_TRUE(platform::is_not_found_error(failed.error)) << failed.error;
  EXPECT_FALSE(platform::file_status(dir / "target").has_value());
}

// The 70000 bytes need more than 16 bits of size. Volume and index identify the file itself: a
// hard link shares them, while another file has a different index. An absent path gives no status
// and leaves a not-found error in errno.
TEST(FileSystemTest, StatusNamesTheFileAndItsKind) {
  TempDir dir;
  const std::string file = dir / "ünïcode.bin";
  testing::write_file(file, std::string(70000, 'x'));
  auto status = platform::file_status(file);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->size, 70000u);
  EXPECT_FALSE(status->is_directory);
  ASSERT_TRUE(testing::hard_link(file, dir / "second name")) << "hard links on this file system";
  auto second = platform::file_status(dir / "second name");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->volume, status->volume);
  EXPECT_EQ(second->index, status->index) << "two names of one file are one file";
  testing::write_file(dir / "other", "x");
  EXPECT_NE(platform::file_status(dir / "other")->index, status->index);

  auto folder = platform::file_status(dir.str());
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->is_directory);
  EXPECT_FALSE(platform::file_status(dir / "absent").has_value());
  EXPECT_TRUE(platform::is_not_found_error(errno));
}

// O_EXCL refuses a second creation with EEXIST. make_directory returns the error number itself (0,
// EEXIST or not-found) and makes no missing parent.
TEST(FileSystemTest, ExclusiveCreationRefusesATakenNameAndFoldersNest) {
  TempDir dir;
  const std::string file = dir / "new";
  int fd = platform::open_file(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::write_some(fd, "abc", 3), 3);
  platform::close_file(fd);
  EXPECT_LT(platform::open_file(file, O_WRONLY | O_CREAT | O_EXCL, 0600), 0);
  EXPECT_EQ(errno, EEXIST);

  EXPECT_EQ(platform::make_directory(dir / "a"), 0);
  EXPECT_EQ(platform::make_directory(dir / "a"), EEXIST);
  EXPECT_TRUE(platform::is_not_found_error(platform::make_directory(dir / "missing/b")));
}

// The bytes hold CR, LF, 0x1A, NUL and 0xFF. write_some_at overwrites offset 2 in place, so the
// size stays 7, and a 16-byte read returns only those 7.
TEST(FileSystemTest, BinaryDataRoundTripsUnchanged) {
  TempDir dir;
  const std::string file = dir / "binary";
  const std::string bytes("\r\n\x1a\n\r\0\xff", 7);
  int fd = platform::open_file(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::write_some(fd, bytes.data(), bytes.size()), 7);
  EXPECT_EQ(platform::write_some_at(fd, "Z", 1, 2), 1);
  platform::close_file(fd);
  fd = platform::open_file(file, O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  char back[16] = {};
  EXPECT_EQ(platform::read_some(fd, back, sizeof back), 7);
  EXPECT_EQ(platform::open_file_size(fd), 7u);
  platform::close_file(fd);
  std::string expected = bytes;
  expected[2] = 'Z';
  EXPECT_EQ(std::string(back, 7), expected) << "no text-mode translation of line ends or ^Z";
}

}  // namespace
}  // namespace vorn
