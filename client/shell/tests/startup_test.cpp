/*
 * Checks that configureWindow, whatever state the window starts in, leaves it shown, restored,
 * fixed at 450 x 800 with no maximize button, titled and centred on the primary screen, and that
 * runRootApp opens on the login page. The data function gives one row per starting state, and the
 * test reads it with QFETCH. The coroutine is started before the root app runs, and the test polls
 * a flag until it has finished.
 */
#include "app/Startup.h"

#include <QScreen>
#include <QtTest>

#include "app/AppRoot.h"
#include "app/LoginPage.h"
#include "app/PageNavigator.h"
#include "controls/Async.h"
#include "state/StoreContainer.h"

using namespace palvex;

class StartupTest : public QObject {
  Q_OBJECT

 private slots:
  void windowEndsRestoredFixedAndTitled_data() {
    QTest::addColumn<int>("state");
    QTest::newRow("normal") << int(Qt::WindowNoState);
    QTest::newRow("maximized") << int(Qt::WindowMaximized);
    QTest::newRow("minimized") << int(Qt::WindowMinimized);
    QTest::newRow("full screen") << int(Qt::WindowFullScreen);
  }

  void windowEndsRestoredFixedAndTitled() {
    QFETCH(int, state);
    QWidget window;
    window.resize(900, 300);
    window.setWindowState(Qt::WindowState(state));
    bool finished = false;
    // The lambda captures nothing, and the window and flag come in as arguments, so the coroutine
    // frame refers to locals that live until the test returns; QTRY_VERIFY then runs the event
    // loop until it sets the flag.
    launchDetached([](QWidget* w, bool& done) -> QCoro::Task<void> {
      co_await configureWindow(w);
      done = true;
    }(&window, finished));
    AppRoot* root = runRootApp(&window);
    QTRY_VERIFY(finished);
    QVERIFY(window.isVisible());
    // Only the maximized, minimized and full-screen bits are masked, so other state bits such as
    // an active window do not make the comparison fail.
    QCOMPARE(window.windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen),
             Qt::WindowStates());
    QCOMPARE(window.size(), QSize(450, 800));
    QCOMPARE(window.minimumSize(), QSize(450, 800));
    QCOMPARE(window.maximumSize(), QSize(450, 800));
    QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(window.windowType(), Qt::Window);
    QCOMPARE(window.windowTitle(), QString("PALVEX"));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Centred up to the window frame, which the platform adds around the 450 x 800 content.
    const QPoint offset = window.geometry().center() - area.center();
    // Allows up to 4 pixels each way, so a frame that is uneven or rounds differently still counts
    // as centred.
    QVERIFY2(qAbs(offset.x()) <= 4 && qAbs(offset.y()) <= 4,
             qPrintable(QString("%1,%2").arg(offset.x()).arg(offset.y())));
    QVERIFY(qobject_cast<LoginPage*>(root->navigator()->top()));
    QCOMPARE(root->size(), QSize(450, 800));
  }
};

QTEST_MAIN(StartupTest)
#include "startup_test.moc"
