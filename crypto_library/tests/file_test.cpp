/*
 * Tests two file helpers: platform::publish_staged_file, which gives a staged file its final name
 * only when that name is free, and secure_delete, which overwrites a file with zeros before
 * removing it. Each test works inside its own TempDir. The delete tests keep a second hard link as
 * a witness, so the overwritten contents stay readable after the name is gone, and platform
 * branches cover deletes the system refuses.
 */
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "test_support.h"
#include "util/file.h"

namespace vorn {
namespace {

using testing::TempDir;

// NameTaken leaves both files as they were; Failed carries the system error number; Published
// moves the staged contents under the new name and the staged name disappears.
TEST(PublishStagedFileTest, NamesTheFileOnlyWhileTheNameIsFree) {
  using Outcome = platform::Publish::Outcome;
  TempDir dir;
  const std::string staged = dir / "staged";
  const std::string taken = dir / "taken";
  const std::string free_name = dir / "free";
  testing::write_file(staged, "new");
  testing::write_file(taken, "old");

  EXPECT_EQ(platform::publish_staged_file(staged, taken).outcome, Outcome::NameTaken);
  EXPECT_EQ(testing::read_file(taken), "old");
  EXPECT_EQ(testing::read_file(staged), "new");

#if !defined(_WIN32)
  // A dangling link is a taken name too: publishing through it would create a file elsewhere.
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  EXPECT_EQ(platform::publish_staged_file(staged, dir / "dangling").outcome, Outcome::NameTaken);
  // The link's target must still not exist afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
#endif

  const platform::Publish missing_folder = platform::publish_staged_file(staged, dir / "no/such/folder");
  EXPECT_EQ(missing_folder.outcome, Outcome::Failed);
  // A missing parent folder is a failure with ENOENT, not a taken name.
  EXPECT_EQ(missing_folder.error, ENOENT);

  EXPECT_EQ(platform::publish_staged_file(staged, free_name).outcome, Outcome::Published);
  EXPECT_EQ(testing::read_file(free_name), "new");
  EXPECT_FALSE(std::filesystem::exists(staged));
}

TEST(SecureDeleteTest, MissingPathSucceeds) {
  TempDir dir;
  // Deleting what is already gone counts as success.
  EXPECT_TRUE(secure_delete(dir / "nothing").ok());
}

TEST(SecureDeleteTest, OverwritesTheWholeFileWithZerosThenDeletes) {
  // A second hard link keeps the inode visible, so the overwrite can be inspected.
  TempDir dir;
  // Sizes cover an empty file, one byte, and an odd size above ten megabytes, which is no multiple
  // of any power-of-two buffer, so a final partial block must be overwritten too.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{10} * 1024 * 1024 + 3}) {
    SCOPED_TRACE(size);
    const std::string path = dir / "victim";
    const std::string witness = dir / "witness";
    testing::write_file(path, std::string(size, 'S'));
    ASSERT_TRUE(testing::hard_link(path, witness));
    ASSERT_TRUE(secure_delete(path).ok());
    EXPECT_FALSE(std::filesystem::exists(path));
    const std::string after = testing::read_file(witness);
    // The overwrite keeps the length and leaves no non-zero byte; find_first_not_of gives npos
    // only when every byte is zero.
    EXPECT_EQ(after.size(), size);
    EXPECT_EQ(after.find_first_not_of('\0'), std::string::npos);
    std::filesystem::remove(witness);
  }
}

TEST(SecureDeleteTest, ReadOnlyFileIsDeleted) {
  TempDir dir;
  const std::string path = dir / "ro";
  testing::write_file(path, "secret");
  // Read-only attributes must not stop the delete.
  testing::make_read_only(path);
  EXPECT_TRUE(secure_delete(path).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
}

#if defined(_WIN32)
// A handle opened without FILE_SHARE_DELETE blocks the removal; secure_delete still reports
// success, leaves the file, and has zeroed its six bytes, which the read after closing the handle
// shows.
TEST(SecureDeleteTest, FileHeldOpenWithoutDeleteSharingIsLeftAndStillSucceeds) {
  TempDir dir;
  const std::string path = dir / "held";
  testing::write_file(path, "secret");
  HANDLE held = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(secure_delete(path).ok());
  EXPECT_TRUE(std::filesystem::exists(path));
  ::CloseHandle(held);
  EXPECT_EQ(testing::read_file(path), std::string(6, '\0')) << "what could be written was overwritten";
}
#else
TEST(SecureDeleteTest, UndeletableFileIsLeftAndStillSucceeds) {
  TempDir dir;
  const std::string sub = dir / "sub";
  std::filesystem::create_directory(sub);
  const std::string path = sub + "/f";
  testing::write_file(path, "secret");
  // An immutable folder refuses the unlink even for root; a read-only one does for others.
  ::chmod(sub.c_str(), 0500);
  // Checked after the chmod because a privileged user may still write to the folder; only when the
  // write is really refused must the file remain.
  const bool refused = ::access(sub.c_str(), W_OK) != 0;
  EXPECT_TRUE(secure_delete(path).ok());
  if (refused) {
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  ::chmod(sub.c_str(), 0700);
}
#endif

}  // namespace
}  // namespace vorn
