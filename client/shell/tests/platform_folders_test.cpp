// The folders a person meets: where the file and folder choosers open (the person's own
// folders, never the folder the program was started in, which is the program's own folder when
// Windows starts it from the Start menu, or the home folder beside the person's settings files),
// and how the done dialog writes the path of a received file.

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include "RunTask.h"
#include "controls/TextView.h"
#include "transfer/ReceiverDownloadPage.h"
#include "transfer/TransferCommon.h"

namespace palvex {

class PlatformFoldersTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(home_.isValid());
    qputenv("HOME", home_.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home_.path() + "/.config").toUtf8());
    QVERIFY(QDir().mkpath(home_.path() + "/program"));
    QDir::setCurrent(home_.path() + "/program");
  }

  // Runs first, while the home folder still lacks the folders the later cases make.
  void theFileChooserOpensInDocuments() {
    struct Case {
      const char* made;  // the folder this case adds to the home folder, if any
      QString expected;
    };
#if defined(Q_OS_WIN)
    // Windows keeps Documents among the user's known folders, wherever HOME points.
    const QList<Case> cases{{ nullptr, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) }};
#else
    const QString home = home_.path();
    const QList<Case> cases{{nullptr, home}, {"Downloads", home + "/Downloads"}, {"Documents", home + "/Documents"}};
#endif
    for (const Case& c : cases) {
      if (c.made) QVERIFY(QDir(home_.path()).mkpath(QString::fromLatin1(c.made)));
      QCOMPARE(fileChooserStartFolder(), c.expected);
      setFileChooser(nullptr);
      // The chooser runs modally: the folder is read, and the dialog cancelled, from inside it.
      QString opened;
      QTimer watch;
      QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QFileDialog* dialog = findDialog()) {
          opened = dialog->directory().absolutePath();
          dialog->reject();
        }
      });
      watch.start(10);
      QCoro::Task<std::optional<QString>> choosing = fileChooser().chooseFile(nullptr);
      QTRY_VERIFY(choosing.isReady());
      watch.stop();
      QVERIFY2(QDir(opened) == QDir(c.expected), qPrintable(opened + " is not " + c.expected));
      QVERIFY(QDir(opened) != QDir(QDir::currentPath()));
    }
  }

  void theFolderChooserOpensInTheDownloadsFolder() {
#if defined(Q_OS_WIN)
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
#else
    const QString downloads = home_.path() + "/Downloads";
    QVERIFY(QDir(downloads).removeRecursively());
#endif
    const bool presentAtFirst = QDir(downloads).exists();
    for (bool present : {presentAtFirst, true}) {
      QCOMPARE(QDir(downloads).exists(), present);
      setFileChooser(nullptr);
      QCoro::Task<std::optional<QString>> choosing =
          fileChooser().chooseFolder(nullptr, QStringLiteral("Select folder to save decrypted file"));
      QFileDialog* dialog = nullptr;
      QTRY_VERIFY(dialog = findDialog());
      QCOMPARE(dialog->windowTitle(), QStringLiteral("Select folder to save decrypted file"));
      QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(downloads).canonicalPath());
      QVERIFY(QDir(downloads).exists());
      dialog->reject();
      QTRY_VERIFY(choosing.isReady());
      QTRY_VERIFY(!findDialog());
    }
  }

  // The program's paths use '/' throughout; what the person reads is the system's own form.
  void theDoneDialogWritesThePathAsTheSystemDoes() {
#if defined(Q_OS_WIN)
    const QString shown = QStringLiteral("C:\\Users\\bob\\Documents\\report.pdf");
#else
    const QString shown = QStringLiteral("/home/bob/Documents/report.pdf");
#endif
    std::unique_ptr<QWidget> dialog(
        ReceiverDownloadPage::buildDownloadDoneDialog(QDir::fromNativeSeparators(shown), [] {}));
    QStringList texts;
    for (TextView* view : dialog->findChildren<TextView*>()) texts << view->text();
    QVERIFY2(texts.contains("File downloaded and decrypted successfully in\n" + shown), qPrintable(texts.join('|')));
  }

  // A window closed with its chooser open: the choice ends as cancelled, not never.
  void theChooserEndsCancelledWhenItsWindowGoes() {
    setFileChooser(nullptr);
    auto window = std::make_unique<QWidget>();
    auto* page = new QWidget(window.get());
    window->show();
    QCoro::Task<std::optional<QString>> choosing = fileChooser().chooseFolder(page, QStringLiteral("Select folder"));
    QTRY_VERIFY(findDialog());
    window.reset();
    QTRY_VERIFY(choosing.isReady());
    QVERIFY(!findDialog());
    const std::optional<QString> chosen = test::runSync(std::move(choosing));
    QCOMPARE(chosen, std::optional<QString>());
  }

 private:
  static QFileDialog* findDialog() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
    }
    return nullptr;
  }

  QTemporaryDir home_;
};

}  // namespace palvex

QTEST_MAIN(palvex::PlatformFoldersTest)
#include "platform_folders_test.moc"
