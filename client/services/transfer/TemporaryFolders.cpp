#include "transfer/TemporaryFolders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <stdexcept>
#include <vector>

#ifdef Q_OS_WIN
#include <QLockFile>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace palvex {

namespace {

// Longer than any gap between making a folder and locking it, by far.
constexpr qint64 unlockedGraceSeconds = 600;

struct Prefixes {
  const char* folderOf;  // "temp" or "documents"
  const char* prefix;
};
constexpr Prefixes clientPrefixes[] = {
    {"temp", "palvex_upload_"},
    {"temp", "pubkey_"},
    {"documents", "palvex_temp_"},
};

QString lockPath(const QString& folder) { return folder + QStringLiteral("/") + QLatin1String(folderLockName); }

}  // namespace

#ifdef Q_OS_WIN

// Windows: QLockFile, whose stale-lock test checks that the holding process still runs.
namespace {
std::vector<std::unique_ptr<QLockFile>>& heldLocks() {
  static std::vector<std::unique_ptr<QLockFile>> locks;
  return locks;
}
}  // namespace

std::unique_ptr<FolderLock> FolderLock::lockNew(const QString& folder) { return tryLockExisting(folder); }

std::unique_ptr<FolderLock> FolderLock::tryLockExisting(const QString& folder) {
  auto file = std::make_unique<QLockFile>(lockPath(folder));
  file->setStaleLockTime(0);
  if (!file->tryLock(0)) return nullptr;
  heldLocks().push_back(std::move(file));
  return std::unique_ptr<FolderLock>(new FolderLock(folder, int(heldLocks().size() - 1)));
}

FolderLock::~FolderLock() {
  auto& locks = heldLocks();
  if (handle_ >= 0 && std::size_t(handle_) < locks.size() && locks[std::size_t(handle_)]) {
    locks[std::size_t(handle_)]->unlock();
    locks[std::size_t(handle_)].reset();
  }
}

#else

// Elsewhere: flock on a file inside the folder. The kernel drops the lock with the process that
// held it, however that process ended, and a reused process id cannot keep it alive.
// The lock file is locked under another name and then renamed into place, so whoever finds a
// lock file finds it locked.
std::unique_ptr<FolderLock> FolderLock::lockNew(const QString& folder) {
  const QByteArray fresh = QFile::encodeName(lockPath(folder) + QStringLiteral(".new"));
  const QByteArray path = QFile::encodeName(lockPath(folder));
  const int fd = ::open(fresh.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.constData(), path.constData()) != 0) {
    ::close(fd);
    ::unlink(fresh.constData());
    return nullptr;
  }
  return std::unique_ptr<FolderLock>(new FolderLock(folder, fd));
}

std::unique_ptr<FolderLock> FolderLock::tryLockExisting(const QString& folder) {
  const QByteArray path = QFile::encodeName(lockPath(folder));
  const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FolderLock>(new FolderLock(folder, fd));
}

FolderLock::~FolderLock() {
  if (handle_ >= 0) ::close(handle_);
}

#endif

std::unique_ptr<FolderLock> createLockedFolder(const QString& parent, const QString& prefix) {
  QTemporaryDir dir(parent + QStringLiteral("/") + prefix + QStringLiteral("XXXXXX"));
  if (!dir.isValid()) {
    throw std::runtime_error(
        ("Cannot create a temporary folder in " + parent + ": " + dir.errorString()).toStdString());
  }
  dir.setAutoRemove(false);
  auto lock = FolderLock::lockNew(dir.path());
  if (!lock) {
    QDir(dir.path()).removeRecursively();
    throw std::runtime_error(("Cannot lock the temporary folder " + dir.path()).toStdString());
  }
  return lock;
}

std::unique_ptr<FolderLock> createLockedFolderAt(const QString& path) {
  if (!QDir().mkdir(path)) throw std::runtime_error(("Cannot create the folder " + path).toStdString());
  auto lock = FolderLock::lockNew(path);
  if (!lock) {
    QDir(path).removeRecursively();
    throw std::runtime_error(("Cannot lock the folder " + path).toStdString());
  }
  return lock;
}

void deleteLockedFolder(std::unique_ptr<FolderLock> lock) {
  if (!lock) return;
  const QString folder = lock->folder();
  // Unlocked first, so nothing of ours is open in the folder when it goes.
  lock.reset();
  QDir(folder).removeRecursively();
}

QFuture<void> deleteLockedFolderAside(std::unique_ptr<FolderLock> lock) {
  if (!lock) return QtFuture::makeReadyFuture();
  const QString folder = lock->folder();
  lock.reset();
  return QtConcurrent::run([folder] { QDir(folder).removeRecursively(); });
}

int removeStaleTemporaryFolders(const QString& temporaryFolder, const QString& documentsFolder) {
  int removed = 0;
  const QDateTime now = QDateTime::currentDateTime();
  for (const Prefixes& p : clientPrefixes) {
    const QString parent = QLatin1String(p.folderOf) == QLatin1String("temp") ? temporaryFolder : documentsFolder;
    if (parent.isEmpty()) continue;
    const QDir dir(parent);
    const QFileInfoList entries =
        dir.entryInfoList({QLatin1String(p.prefix) + QStringLiteral("*")},
                          QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries) {
      const QString folder = entry.absoluteFilePath();
      if (!QFileInfo::exists(lockPath(folder))) {
        const QDateTime changed = entry.lastModified();
        if (changed.isValid() && changed.secsTo(now) < unlockedGraceSeconds) continue;
        if (QDir(folder).removeRecursively()) ++removed;
        continue;
      }
      auto lock = FolderLock::tryLockExisting(folder);
      if (!lock) continue;  // a running client uses it
      lock.reset();
      if (QDir(folder).removeRecursively()) ++removed;
    }
  }
  return removed;
}

}  // namespace palvex
