#include "app/Startup.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <iostream>
#include <stdexcept>

#include "app/AppRoot.h"
#include "app/CloseGuard.h"
#include "async/Sleep.h"
#include "controls/Async.h"
#include "controls/Theme.h"
#include "crypto_bindings/CryptoBindings.h"
#include "state/StoreContainer.h"
#include "transfer/TemporaryFolders.h"

namespace palvex {

namespace {

// One turn of the event loop: each window step is an asynchronous call answered in order.
QCoro::Task<void> nextTurn() { co_await sleepFor(std::chrono::milliseconds(0)); }

void ensureAlive(const QPointer<QWidget>& window) {
  if (!window) throw std::runtime_error("the window closed during its set-up");
}

}  // namespace

QCoro::Task<void> configureWindow(QWidget* w) {
  QPointer<QWidget> window(w);
  co_await nextTurn();
  ensureAlive(window);
  window->winId();  // ready to show once the native window exists

  if (window->isFullScreen()) window->setWindowState(window->windowState() & ~Qt::WindowFullScreen);
  co_await nextTurn();
  ensureAlive(window);
  if (window->isMaximized()) window->setWindowState(window->windowState() & ~Qt::WindowMaximized);
  co_await nextTurn();
  ensureAlive(window);
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  co_await nextTurn();
  ensureAlive(window);

  window->resize(kWindowWidth, kWindowHeight);

  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) {
    const QRect area = screen->availableGeometry();
    QRect frame(QPoint(0, 0), QSize(kWindowWidth, kWindowHeight));
    frame.moveCenter(area.center());
    window->move(frame.topLeft());
  }
  window->setMinimumSize(kWindowMinWidth, kWindowMinHeight);
  // Kept in the taskbar: an ordinary top-level window, not a tool window.
  if (window->windowType() != Qt::Window) {
    window->setWindowFlags((window->windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
  }
  co_await nextTurn();
  ensureAlive(window);
  co_await onWindowReady(window);
}

QCoro::Task<void> onWindowReady(QWidget* w) {
  QPointer<QWidget> window(w);
  window->setFixedSize(window->size());
  window->setWindowFlags((window->windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) &
                         ~Qt::WindowMaximizeButtonHint);
  window->setWindowTitle(QStringLiteral("PALVEX"));
  co_await nextTurn();
  ensureAlive(window);
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
  co_await nextTurn();
  ensureAlive(window);
  window->setFocus(Qt::ActiveWindowFocusReason);
}

AppRoot* runRootApp(QWidget* window) {
  auto* stores = new StoreContainer(window);
  auto* root = new AppRoot(*stores, window);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(root);
  return root;
}

int runApplication(QApplication& app) {
  QApplication::setApplicationName(QStringLiteral("Palvex"));
  // The id the menu entry and metainfo are named after, so the desktop matches windows to them.
  QGuiApplication::setDesktopFileName(QStringLiteral("example.palvex.Palvex"));
  // Qt's raster engine cuts every fill or copy of 96 rows or more into pieces for the global
  // thread pool and waits for them. Waking those threads for each widget under a repaint cost
  // more than the painting: the idle home screen at 150 % took 23 % of a core, 14 % with one
  // pooled thread (bench_shell_idle). The program's own parallel work has pools of its own.
  QThreadPool::globalInstance()->setMaxThreadCount(1);

  // Without the crypto library nothing of the UI starts: no window, no retry.
  try {
    initCryptoLibrary();
  } catch (const VornCryptoException& e) {
    std::cerr << "palvex: " << e.toString().toStdString() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "palvex: " << e.what() << std::endl;
    return 1;
  }

  // Folders that a killed client left behind go, away from the UI thread; those of another
  // running instance are locked and stay.
  auto sweep = QtConcurrent::run([] {
    removeStaleTemporaryFolders(QDir::tempPath(), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  });
  (void)sweep;

  // The native window the UI lives in; the window set-up shapes and shows it.
  QWidget window;
  applyAppTheme(app);
  launchDetached(configureWindow(&window));
  AppRoot* root = runRootApp(&window);
  auto* guard = new CloseGuard(&window, root->stores());
  QObject::connect(guard, &CloseGuard::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
  return app.exec();
}

}  // namespace palvex
