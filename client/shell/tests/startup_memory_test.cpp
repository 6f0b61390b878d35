// What the program's start does to keep a received identity's secret key out of crash dumps and
// out of other processes' reach, checked while an identity exists, as it would be at a crash.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "RunTask.h"
#include "app/ProcessMemory.h"
#include "crypto_bindings/CryptoBindings.h"

#if defined(Q_OS_WIN)
#include <windows.h>
// mingw-w64 10's werapi.h does not compile; kernel32 exports it.
extern "C" HRESULT WINAPI WerGetFlags(HANDLE process, PDWORD flags);
#else
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace palvex {

class StartupMemoryTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(folder_.isValid());
    keepProcessMemoryPrivate();
    initCryptoLibrary();
    identity_ = test::runSync(registerIdentity(QStringLiteral("startup-memory")));
    QVERIFY(!identity_.publicKey.isEmpty());
  }

#if defined(Q_OS_WIN)
  void errorReportsLeaveTheHeapOut() {
    DWORD flags = 0;
    const HRESULT result = ::WerGetFlags(::GetCurrentProcess(), &flags);
    if (FAILED(result) && isWine()) QSKIP("Wine's WerGetFlags answers E_NOTIMPL: only Windows can show the flags");
    QVERIFY2(SUCCEEDED(result), qPrintable(QString::number(static_cast<unsigned long>(result), 16)));
    QVERIFY2(flags & 0x1, "reports carry the heap (no WER_FAULT_REPORTING_FLAG_NOHEAP)");
  }
#else
  void noCoreDumpsAndNotDumpable() {
    rlimit limit{};
    QCOMPARE(::getrlimit(RLIMIT_CORE, &limit), 0);
    QCOMPARE(limit.rlim_cur, rlim_t(0));
    QCOMPARE(limit.rlim_max, rlim_t(0));  // nothing later in the process can raise it again
    QCOMPARE(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  }

  void aCrashWritesNoCoreFile() {
    // A copy of this process, identity and all, crashes in an empty folder where the kernel
    // would write its "core" file, under a limit a person may have raised.
    const QByteArray where = QFile::encodeName(folder_.filePath(QStringLiteral("crash")));
    QVERIFY(QDir().mkpath(QString::fromLocal8Bit(where)));
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      (void)::setrlimit(RLIMIT_CORE, &unlimited);
      if (::chdir(where.constData()) != 0) ::_exit(2);
      ::signal(SIGABRT, SIG_DFL);
      ::abort();
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGABRT);
    QVERIFY2(!WCOREDUMP(status), "the kernel dumped the crashed copy's memory");
    QCOMPARE(QDir(QString::fromLocal8Bit(where)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
  }
#endif

  // A process that others may not trace still reaches its own files in /proc, which the library's
  // naming of a decrypted file goes through.
  void aFileStillGoesThroughTheIdentity() {
    const QString input = folder_.filePath(QStringLiteral("plain.bin"));
    const QByteArray bytes(70000, 'x');
    {
      QFile file(input);
      QVERIFY(file.open(QIODevice::WriteOnly));
      QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }
    const QString sealed = folder_.filePath(QStringLiteral("sealed"));
    const QString opened = folder_.filePath(QStringLiteral("opened"));
    QVERIFY(QDir().mkpath(sealed) && QDir().mkpath(opened));
    const EncryptedFile encrypted = test::runSync(encryptFile(identity_.publicKey, input, sealed));
    const DecryptedFile decrypted = test::runSync(decryptFile(encrypted.scrt, encrypted.hyb, identity_.id, opened));
    QFile result(decrypted.path);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll(), bytes);
  }

 private:
#if defined(Q_OS_WIN)
  static bool isWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }
#endif

  QTemporaryDir folder_;
  Identity identity_;
};

}  // namespace palvex

QTEST_GUILESS_MAIN(palvex::StartupMemoryTest)
#include "startup_memory_test.moc"
