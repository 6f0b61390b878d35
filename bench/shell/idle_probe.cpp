// The program's own start-up in a real X window, driven through the screens a signed-in user
// looks at; for each it waits until the screen has settled and prints the process's CPU time
// over the next measuring span, with the backdrop frames drawn in it. With --bare, a plain Qt
// window of the same size is measured the same way.
//
// Input from the environment (bench_shell_idle sets it): PALVEX_SERVICE_URL, PALVEX_CA_FILE,
// APPDATA, PALVEX_IDLE_USER, PALVEX_IDLE_PASSWORD, PALVEX_IDLE_TOTP (the base32 secret) and
// PALVEX_IDLE_SECONDS.
#include <xcb/xcb.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>

#include "ProbeWaits.h"
#include "api/ServiceApi.h"
#include "app/AppRoot.h"
#include "app/PageNavigator.h"
#include "app/Startup.h"
#include "auth/LoginPage.h"
#include "controls/AnimatedBackground.h"
#include "controls/Async.h"
#include "controls/BackdropProbe.h"
#include "devservice_testing/DevService.h"
#include "home/HomeShell.h"
#include "state/StoreContainer.h"

namespace {

using palvex::bench::await;
using palvex::bench::spin;
using palvex::bench::waitFor;

double seconds() {
  return qEnvironmentVariableIntValue("PALVEX_IDLE_SECONDS") > 0 ? qEnvironmentVariableIntValue("PALVEX_IDLE_SECONDS")
                                                                 : 10;
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int backdropFrames() {
  int frames = 0;
  for (QWidget* w : QApplication::allWidgets()) {
    if (auto* b = qobject_cast<palvex::AnimatedBackground*>(w)) frames += palvex::BackdropProbe::framesDrawn(b);
  }
  return frames;
}

// One measuring span on the screen as it stands, after it has had time to settle.
void measure(const char* name) {
  spin(1500);
  const int framesBefore = backdropFrames();
  const double before = processCpuSeconds();
  QElapsedTimer wall;
  wall.start();
  spin(int(seconds() * 1000));
  const double cpu = processCpuSeconds() - before;
  const double span = double(wall.nsecsElapsed()) / 1e9;
  const int frames = backdropFrames() - framesBefore;
  std::printf("%s %.2f %.1f\n", name, 100.0 * cpu / span, frames / span);
  std::fflush(stdout);
}

void fail(const char* what) {
  std::fprintf(stderr, "idle probe: %s\n", what);
  std::fflush(stderr);
  QCoreApplication::exit(1);
}

xcb_connection_t* xcb() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// Unmaps the window behind Qt's back, as a window manager does when it minimises a window: the
// widgets stay "visible", only the native window is gone from the screen.
void setMapped(QWidget* window, bool mapped) {
  xcb_connection_t* c = xcb();
  if (!c) return;
  if (mapped) {
    xcb_map_window(c, xcb_window_t(window->winId()));
  } else {
    xcb_unmap_window(c, xcb_window_t(window->winId()));
  }
  xcb_flush(c);
}

void drive(QWidget* window) {
  if (!waitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); })) return fail("no window");
  auto* root = window->findChild<palvex::AppRoot*>();
  if (!root) return fail("no root view");
  palvex::PageNavigator* nav = root->navigator();
  if (!waitFor([&] { return qobject_cast<palvex::LoginPage*>(nav->top()) != nullptr; })) return fail("no login page");
  measure("login");

  // The login and TOTP steps as the two pages run them, then the login page's own completion.
  const QString user = qEnvironmentVariable("PALVEX_IDLE_USER");
  palvex::ApiClient& api = root->stores().apiClientProvider().read();
  auto first = await(palvex::loginWithPassword(api, user, qEnvironmentVariable("PALVEX_IDLE_PASSWORD")));
  if (!first) return fail("password login failed");
  const QString code = QString::fromStdString(devservice_testing::DevService::totpCodeAt(
      qEnvironmentVariable("PALVEX_IDLE_TOTP").toStdString(), std::time(nullptr)));
  auto second = await(palvex::verifyTotp(api, first->value("loginToken").toString(), code));
  if (!second) return fail("TOTP login failed");
  auto* login = qobject_cast<palvex::LoginPage*>(nav->top());
  palvex::launchDetached(
      login->completeLogin(user, second->value("token").toString(), second->value("refreshToken").toString()));
  palvex::HomeShell* shell = nullptr;
  if (!waitFor([&] { return (shell = qobject_cast<palvex::HomeShell*>(nav->top())) != nullptr; })) {
    return fail("no home shell");
  }
  spin(1500);  // the loads after the first frame
  measure("home");
  shell->tapTab(0);
  measure("profile");
  shell->tapTab(2);
  measure("notifications");
  shell->tapTab(1);
  spin(500);

  setMapped(window, false);
  if (!waitFor([&] { return !window->windowHandle()->isExposed(); })) return fail("the window stayed exposed");
  measure("unmapped");
  setMapped(window, true);
  if (!waitFor([&] { return window->windowHandle()->isExposed(); })) return fail("the window did not come back");

  // A second window over the whole of the first.
  {
    QWidget cover;
    cover.setWindowFlag(Qt::X11BypassWindowManagerHint);
    cover.setGeometry(window->geometry().adjusted(-20, -40, 20, 20));
    cover.show();
    spin(300);
    measure("covered");
  }
  spin(300);
  measure("home-again");

  palvex::launchDetached(shell->openSendPage());
  if (!waitFor([&] { return nav->depth() == 2; })) return fail("the send page did not open");
  measure("send");
  nav->pop();
  if (!waitFor([&] { return nav->depth() == 1; })) return fail("the send page did not close");
  palvex::launchDetached(shell->openReceivePage());
  if (!waitFor([&] { return nav->depth() == 2; })) return fail("the receive page did not open");
  measure("receive");
  nav->pop();
  waitFor([&] { return nav->depth() == 1; });
  spin(500);
  QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) {
    QWidget window;
    window.resize(palvex::kWindowWidth, palvex::kWindowHeight);
    window.show();
    QTimer::singleShot(0, [&] {
      waitFor([&] { return window.windowHandle() && window.windowHandle()->isExposed(); });
      measure("bare");
      QCoreApplication::exit(0);
    });
    return app.exec();
  }
  QTimer::singleShot(0, [] {
    QWidget* window = nullptr;
    waitFor([&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->findChild<palvex::AppRoot*>()) window = w;
      }
      return window != nullptr;
    });
    if (!window) return fail("no window");
    drive(window);
  });
  return palvex::runApplication(app);
}
