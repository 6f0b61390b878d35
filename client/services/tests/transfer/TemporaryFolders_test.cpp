#include "transfer/TemporaryFolders.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace palvex {
namespace {

class TemporaryFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QDir(dir.path()).mkdir("tmp");
    QDir(dir.path()).mkdir("docs");
  }
  QString tmp() const { return dir.path() + "/tmp"; }
  QString docs() const { return dir.path() + "/docs"; }
  int sweep() const { return removeStaleTemporaryFolders(tmp(), docs()); }
  static void makeOld(const QString& folder) {
#if defined(Q_OS_WIN)
    // A folder's times are set through a handle that only backup semantics open.
    HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(folder).utf16()),
                                  FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks{{ now.dwLowDateTime, now.dwHighDateTime }};
    ticks.QuadPart -= 2ULL * 3600 * 10'000'000;  // 100 ns ticks
    const FILETIME twoHoursAgo{ticks.LowPart, ticks.HighPart};
    const BOOL set = ::SetFileTime(handle, nullptr, &twoHoursAgo, &twoHoursAgo);
    ::CloseHandle(handle);
    ASSERT_TRUE(set);
#else
    const std::filesystem::path path(folder.toStdString());
    std::error_code error;
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(2), error);
    ASSERT_FALSE(error) << error.message();
#endif
  }
  QTemporaryDir dir;
};

TEST_F(TemporaryFoldersTest, FoldersInUseStayAndReleasedOnesGo) {
  auto upload = createLockedFolder(tmp(), "palvex_upload_");
  auto key = createLockedFolder(tmp(), "pubkey_");
  auto download = createLockedFolderAt(docs() + "/palvex_temp_1700000000000");
  for (const auto* lock : {upload.get(), key.get(), download.get()}) {
    QFile file(lock->folder() + "/encrypted_1.scrt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    makeOld(lock->folder());
  }
  const QString uploadFolder = upload->folder(), downloadFolder = download->folder();

  EXPECT_EQ(sweep(), 0) << "this client still uses all three";
  upload.reset();
  download.reset();
#if defined(Q_OS_WIN)
  // Unlocking removes Windows' lock file, which touches the folder: it is left as an unlocked
  // folder, which goes once it is old.
  makeOld(uploadFolder);
  makeOld(downloadFolder);
#endif
  EXPECT_EQ(sweep(), 2);
  EXPECT_FALSE(QFileInfo::exists(uploadFolder));
  EXPECT_FALSE(QFileInfo::exists(downloadFolder));
  EXPECT_TRUE(QFileInfo::exists(key->folder()));

  deleteLockedFolder(std::move(key));
  EXPECT_TRUE(QDir(tmp()).isEmpty());
}

// Another instance (another profile, the same folders) holds its lock in its own process; once
// that process is killed, its lock is dropped (the kernel's flock, or a lock file naming a process
// that has gone) and the folder is stale.
TEST_F(TemporaryFoldersTest, AKilledClientsFoldersGoAndARunningOnesStay) {
  const QString folder = docs() + "/palvex_temp_1700000000001";
  {
    auto lock = createLockedFolderAt(folder);
    ASSERT_TRUE(lock);
  }
  QProcess other;
  other.start(QStringLiteral(PALVEX_FOLDER_LOCK_HOLDER), {folder});
  ASSERT_TRUE(other.waitForStarted()) << other.errorString().toStdString();
  QByteArray said;
  while (!said.contains("locked") && other.state() == QProcess::Running && other.waitForReadyRead(30000)) {
    said += other.readAllStandardOutput();
  }
  said += other.readAllStandardOutput();
  ASSERT_TRUE(said.startsWith("locked")) << "the other process never took the lock: " << said.toStdString();
  ASSERT_FALSE(FolderLock::tryLockExisting(folder));

  EXPECT_EQ(sweep(), 0);
  EXPECT_TRUE(QFileInfo::exists(folder));
  other.kill();
  other.waitForFinished();
  EXPECT_EQ(sweep(), 1);
  EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST_F(TemporaryFoldersTest, UnlockedFoldersGoOnlyOnceTheyAreOldAndOnlyOurOwn) {
  struct Case {
    const char* parent;
    const char* name;
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {"tmp", "palvex_upload_abc123", true, true},  // a client killed before it locked
      {"tmp", "pubkey_xyz", true, true},           {"docs", "palvex_temp_42", true, true},
      {"docs", "palvex_temp_43", false, false},  // another client is making it right now
      {"tmp", "palvex_temp_44", true, false},    // not where this client puts them
      {"docs", "palvex_upload_45", true, false},   {"tmp", "someone_elses_folder", true, false},
  };
  for (const Case& c : cases) {
    const QString folder = dir.path() + "/" + c.parent + "/" + c.name;
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(folder + "/left.bin");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    if (c.old) makeOld(folder);
  }
  QFile plainFile(tmp() + "/palvex_upload_file");
  ASSERT_TRUE(plainFile.open(QIODevice::WriteOnly));
  plainFile.close();

  EXPECT_EQ(sweep(), 3);
  for (const Case& c : cases) {
    EXPECT_EQ(QFileInfo::exists(dir.path() + "/" + c.parent + "/" + c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(QFileInfo::exists(plainFile.fileName())) << "only folders are this client's";
}

}  // namespace
}  // namespace palvex
