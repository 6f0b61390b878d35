#pragma once

// The folders this client makes for its transfers (palvex_upload_* and pubkey_* in the system's
// temporary folder, palvex_temp_* in Documents) carry a lock file that is held for as long as the
// folder is in use. A client that was killed leaves its folders unlocked, and the next start of
// any instance removes them; folders in use by another running instance keep their lock.

#include <QFuture>
#include <QString>
#include <memory>

namespace palvex {

inline constexpr char folderLockName[] = ".palvex-lock";

// The lock of one folder: taken by lock(), released when destroyed (the folder itself stays).
class FolderLock {
 public:
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Locks a folder that has just been made; null when the lock file cannot be made.
  static std::unique_ptr<FolderLock> lockNew(const QString& folder);
  // Takes the existing lock of folder without waiting; null when a running client holds it
  // (or it cannot be opened).
  static std::unique_ptr<FolderLock> tryLockExisting(const QString& folder);

  const QString& folder() const { return folder_; }

 private:
  FolderLock(QString folder, int handle) : folder_(std::move(folder)), handle_(handle) {}
  QString folder_;
  int handle_;
};

// A new folder parent/prefix + a random part, locked before this returns. Throws
// std::runtime_error when it cannot be made or locked.
std::unique_ptr<FolderLock> createLockedFolder(const QString& parent, const QString& prefix);

// A new folder at exactly path (its parent must exist), locked before this returns. Throws
// std::runtime_error when it cannot be made or locked.
std::unique_ptr<FolderLock> createLockedFolderAt(const QString& path);

// Unlocks and deletes the folder with everything in it; errors are ignored.
void deleteLockedFolder(std::unique_ptr<FolderLock> lock);
// The same on a thread of the pool, finished when the folder is gone: the file system takes a while
// to delete a large file (a quarter of a second for a GiB here), and the UI thread goes on
// painting meanwhile (bench_transfer's longest UI-thread stall shows it).
QFuture<void> deleteLockedFolderAside(std::unique_ptr<FolderLock> lock);

// Removes this client's folders in temporaryFolder and documentsFolder that no running client
// holds: those whose lock can be taken, and those without a lock file that have not changed for
// a while (left by a client killed while making one, or by a version without locks). Gives the
// number of folders removed. Either folder may be empty (skipped).
int removeStaleTemporaryFolders(const QString& temporaryFolder, const QString& documentsFolder);

}  // namespace palvex
