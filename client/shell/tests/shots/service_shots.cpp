// Screens that need a service that answers, reached against a devservice started for them the
// way a person gets there: signed in, a tab tapped, a name typed and sent, a card deleted.
#include <devservice_testing/DevService.h>

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "app/AppRoot.h"
#include "app/PageNavigator.h"
#include "app/SnackBarHost.h"
#include "home/HomeShell.h"
#include "home/NotificationsPage.h"
#include "shots/Shots.h"
#include "state/StoreContainer.h"
#include "support/Drive.h"
#include "support/TestApp.h"
#include "transfer/SendRequestPage.h"

namespace palvex::shots {

namespace {

const devservice_testing::User kAlice{"alice", "alice-password-1", 120};
const devservice_testing::User kBob{"bob", "bob-password-1", 120};

// One service for every picture here, started with the first of them.
devservice_testing::DevService& service() {
  static std::unique_ptr<devservice_testing::DevService> running;
  if (!running)
    running = std::make_unique<devservice_testing::DevService>(devservice_testing::Options{.users = {kAlice, kBob}});
  return *running;
}

StoreContainer::Options optionsFor(const QString& profile) {
  StoreContainer::Options options;
  ServiceSettings settings;
  settings.serviceBaseUrl = QUrl(QString::fromStdString(service().origin()));
  settings.caFile = QString::fromStdString(service().caFile());
  settings.profile = profile;
  options.settings = settings;
  options.secureStore = std::make_shared<MemoryBackend>();
  return options;
}

// `user` signed in on stores that `holder` owns.
StoreContainer* signedIn(const devservice_testing::User& user, QObject* holder) {
  testing::TestApp app;
  app.name = QString::fromStdString(user.name);
  app.password = QString::fromStdString(user.password);
  app.stores = std::make_unique<StoreContainer>(optionsFor(QStringLiteral("shots-") + app.name));
  testing::signIn(app, service());
  app.stores->setParent(holder);
  return app.stores.release();
}

// Alice's window on her home shell.
QWidget* alicesWindow() {
  auto* holder = new QWidget;
  StoreContainer* stores = signedIn(kAlice, holder);
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* root = new AppRoot(*stores);
  layout->addWidget(root);
  root->navigator()->replaceAll(new HomeShell(QString::fromStdString(kAlice.name)), PageTransition::None);
  return holder;
}

HomeShell* shellOf(QWidget* w) { return w->findChild<HomeShell*>(); }
SnackBarHost* snacksOf(QWidget* w) { return w->findChild<SnackBarHost*>(); }

qreal snackOpacity(QWidget* w) {
  auto* fade = snacksOf(w)->findChild<QGraphicsOpacityEffect*>();
  return fade ? fade->opacity() : 0;
}

// Bob asks to send Alice a file `times` times; each request leaves her a notification.
void bobRequests(int times) {
  QObject owner;
  StoreContainer* bob = signedIn(kBob, &owner);
  for (int i = 0; i < times; ++i)
    testing::await(bob->transferRequestsProvider().notifier().sendRequest(QStringLiteral("alice")));
}

NotificationsPage* notificationsTab(QWidget* w) {
  HomeShell* shell = shellOf(w);
  BottomNavBar* bar = shell->navBar();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->itemRect(2).center());
  auto page = [shell] { return qobject_cast<NotificationsPage*>(shell->currentTab()); };
  until([&] { return page() && page()->body() == NotificationsPage::Body::List && !page()->isRefreshing(); });
  QTest::qWait(400);  // past the tabs' cross-fade
  return page();
}

// The send page with `name` typed and sent, shown until the answer's snack bar has come.
void sendTo(QWidget* w, const QString& name) {
  HomeShell* shell = shellOf(w);
  until([&] { return testing::glowButton(shell, QStringLiteral("Send")) != nullptr; });
  testing::click(testing::glowButton(shell, QStringLiteral("Send")));
  auto* nav = w->findChild<AppRoot*>()->navigator();
  until([&] { return qobject_cast<SendRequestPage*>(nav->top()) && !nav->isTransitioning(); });
  auto* page = qobject_cast<SendRequestPage*>(nav->top());
  page->form()->field()->setFocus();
  QTest::keyClicks(page->form()->field(), name);
  testing::click(page->form()->button());
  until([&] { return snacksOf(w)->isShowing() && snackOpacity(w) > 0.3; });
}

// Back on the home shell, as a person leaves the send page: the shell awaits the page's close,
// and a window that goes with the page still open would leave that wait hanging.
void backHome(QWidget* w) {
  auto* nav = w->findChild<AppRoot*>()->navigator();
  auto* page = qobject_cast<SendRequestPage*>(nav->top());
  if (!page) return;
  until([&] { return !snacksOf(w)->isShowing(); });
  testing::click(
      testing::shown<QWidget>(page, [](QWidget* b) { return b->accessibleName() == QStringLiteral("Back"); }));
  until([&] { return qobject_cast<HomeShell*>(nav->top()) && !nav->isTransitioning(); });
}

const Registrar registrar([] {
  const QSize window{450, 800};
  // A snack bar over a page with the backdrop, as it fades in, once it stands and as it goes.
  add({"service_send_request_to_yourself_snackbar",
       window,
       alicesWindow,
       [](QWidget* w) { sendTo(w, "alice"); },
       {{"fading_in", nullptr},
        {"shown",
         [](QWidget* w) {
           until([&] { return snackOpacity(w) >= 1; });
           QTest::qWait(1500);
         }},
        {"fading_out", [](QWidget* w) { until([&] { return snackOpacity(w) < 0.8; }); }},
        {"back_home", backHome}}});
  add({"service_send_request_unknown_receiver_snackbar",
       window,
       alicesWindow,
       [](QWidget* w) {
         sendTo(w, "nobody-by-that-name");
         until([&] { return snackOpacity(w) >= 1; });
       },
       {{"shown", nullptr}, {"back_home", backHome}}});

  // The notifications Bob's requests left, after one is deleted and after all are marked read.
  add({"service_notifications",
       window,
       [] {
         bobRequests(4);
         return alicesWindow();
       },
       [](QWidget* w) { notificationsTab(w); },
       {{"listed", nullptr},
        {"one_opened",
         [](QWidget* w) {
           auto* page = qobject_cast<NotificationsPage*>(shellOf(w)->currentTab());
           testing::click(page->items().first());
           QTest::qWait(600);
         }},
        {"one_deleted",
         [](QWidget* w) {
           auto* page = qobject_cast<NotificationsPage*>(shellOf(w)->currentTab());
           const auto before = page->items().size();
           testing::click(page->items().last()->deleteControl());
           until([&] { return page->items().size() == before - 1 && !page->isRefreshing(); });
           QTest::qWait(600);
         }},
        {"all_marked_read", [](QWidget* w) {
           auto* page = qobject_cast<NotificationsPage*>(shellOf(w)->currentTab());
           testing::click(page->markAllReadControl());
           until([&] { return !page->showsMarkAllRead(); });
           QTest::qWait(600);
         }}}});
});

}  // namespace

}  // namespace palvex::shots
