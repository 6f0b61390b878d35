// Where the folder chooser of a download opens: the person's Downloads folder, made when it is
// missing, never the folder the program was started in, where a received name could sit beside
// the person's own settings files.

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "RunTask.h"
#include "transfer/TransferCommon.h"

namespace palvex {

class DownloadFolderTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(home_.isValid());
    qputenv("HOME", home_.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home_.path() + "/.config").toUtf8());
    QDir::setCurrent(home_.path());
  }

  void theChooserOpensInTheDownloadsFolder() {
#if defined(Q_OS_WIN)
    // Windows keeps Downloads among the user's known folders, wherever HOME points.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    const bool presentAtFirst = QDir(downloads).exists();
#else
    const QString downloads = home_.path() + "/Downloads";
    const bool presentAtFirst = false;
#endif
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

QTEST_MAIN(palvex::DownloadFolderTest)
#include "download_folder_test.moc"
