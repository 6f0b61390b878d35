// The home shell and each of its tabs in every state they show.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVBoxLayout>

#include "api/TokenStore.h"
#include "app/AppRoot.h"
#include "app/PageNavigator.h"
#include "controls/AnimatedBackground.h"
#include "home/DashboardPage.h"
#include "home/HomeShell.h"
#include "home/NotificationsPage.h"
#include "home/ProfileTab.h"
#include "shots/Shots.h"
#include "state/StoreContainer.h"

namespace palvex::shots {

namespace {

// Size of the single-tab shots; the shell shots use the full 450 by 800.
const QSize kTabSize{450, 640};

// Sets a tab on the animated backdrop with 8 px of space above it, with no shell around it.
QWidget* onBackdrop(QWidget* tab) {
  auto* holder = new QWidget;
  AnimatedBackground::fillBehind(holder);
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 8, 0, 0);
  layout->addWidget(tab);
  return holder;
}

// Malformed JSON gives a null document and so an empty object.
QJsonObject object(const char* json) { return QJsonDocument::fromJson(json).object(); }
// The failure every failure-state shot shows, with the message "down".
std::exception_ptr failure() { return std::make_exception_ptr(std::runtime_error("down")); }

// Counts and amounts come both as numbers and as numeric strings. There is also a fractional
// amount, one entry with a reference id and one entry without a date, so the shot shows how the
// dashboard reads each.
const char* kDashboard = R"({"sentCount":12,"receivedCount":"4","accountAge":"2 months","recentActivity":[
  {"amount":-3,"reason":"file_upload","created_at":"2024-07-30T10:05:00Z","reference_id":"tr-7f3a9c"},
  {"amount":10,"reason":"file_download","created_at":"2024-07-29T08:00:00Z"},
  {"amount":"25","reason":"credit_add","created_at":"2024-07-28T12:30:00Z"},
  {"amount":5,"reason":"referral_bonus","created_at":"2024-07-27T18:45:00Z"},
  {"amount":-1.5,"reason":"admin_charge"}]})";

// Times are set relative to now, so each run shows the same distances: 300 s is 5 minutes, 7200 s
// is 2 hours and 86400 * 3 is 3 days.
QString isoAgo(qint64 seconds) { return QDateTime::currentDateTimeUtc().addSecs(-seconds).toString(Qt::ISODate); }

// Covers an unread entry, one with no read flag, a read one, and one with nothing but id and read.
QJsonArray notificationsFixture() {
  QJsonArray list;
  list.append(QJsonObject{{"id", 1},
                          {"title", "New transfer request"},
                          {"message", "alice wants to send you a file. Open the receive page to accept or reject it."},
                          {"icon", "fa-file"},
                          {"read", false},
                          {"created_at", isoAgo(300)}});
  list.append(QJsonObject{{"id", 2},
                          {"title", "File ready"},
                          {"message",
                           "bob sent you a file. It is ready to download from the receive page; it stays "
                           "there until you download it or the transfer expires."},
                          {"icon", "fa-download"},
                          {"created_at", isoAgo(7200)}});
  list.append(QJsonObject{{"id", 3},
                          {"title", "Welcome to Palvex"},
                          {"message", "Your account is ready."},
                          {"icon", "fa-gift"},
                          {"read", true},
                          {"created_at", isoAgo(86400 * 3)}});
  list.append(QJsonObject{{"id", 4}, {"read", true}});
  return list;
}

// A shell on signed-out stores of its own, as it shows before anything has loaded for a user.
QWidget* shell(std::function<void(HomeShell*, StoreContainer&)> prepare = {}) {
  // signedOutRoot returns the holder, so the AppRoot inside it is found by type.
  QWidget* holder = signedOutRoot();
  auto* root = holder->findChild<AppRoot*>();
  auto* home = new HomeShell(QStringLiteral("alice"));
  // Replacing without a transition drops the login page, so the shell is the only page at once.
  root->navigator()->replaceAll(home, PageTransition::None);
  // prepare is optional; an empty function is skipped.
  if (prepare) prepare(home, root->stores());
  return holder;
}

// The shell's loads go to a port where nothing listens; they end quickly, and are let end
// before the picture is taken, so nothing is left waiting when the shell goes.
void letLoadsEnd(int ms = 1500) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

const Registrar registrar([] {
  using Dash = AsyncValue<QJsonObject>;
  add({"home_dashboard_loading", kTabSize,
       [] {
         auto* p = new DashboardPage({}, {});
         // A default-constructed AsyncValue is the loading state. The second argument is false in
         // every dashboard shot except the rate-limited one.
         p->showState(Dash(), false);
         return onBackdrop(p);
       },
       nullptr});
  add({"home_dashboard_value", kTabSize,
       [] {
         auto* p = new DashboardPage({}, {});
         // The state is set directly with showState rather than loaded.
         p->showState(Dash::data(object(kDashboard)), false);
         return onBackdrop(p);
       },
       nullptr});
  add({"home_dashboard_failure_rate_limited", kTabSize,
       [] {
         auto* p = new DashboardPage({}, {});
         p->showState(Dash::failure(failure()), true);
         return onBackdrop(p);
       },
       nullptr});
  add({"home_dashboard_empty", kTabSize,
       [] {
         auto* p = new DashboardPage({}, {});
         // defaultDashboard supplies the data for the empty state.
         p->showState(Dash::data(defaultDashboard()), false);
         return onBackdrop(p);
       },
       nullptr});

  add({"home_profile_loading", kTabSize,
       [] {
         auto* p = new ProfileTab(QStringLiteral("alice"));
         p->showState(Dash());
         return onBackdrop(p);
       },
       nullptr});
  add({"home_profile_value", kTabSize,
       [] {
         auto* p = new ProfileTab(QStringLiteral("alice"));
         p->showState(Dash::data(object(R"({"username":"alice","email":"alice@example.org","role":"user",
             "created_at":"2024-07-30T10:00:00Z","credit":96.7,"totp_enabled":true})")));
         return onBackdrop(p);
       },
       nullptr});
  add({"home_profile_failure", kTabSize,
       [] {
         auto* p = new ProfileTab(QStringLiteral("alice"));
         p->showState(Dash::failure(failure()));
         return onBackdrop(p);
       },
       nullptr});
  add({"home_profile_empty", kTabSize,
       [] {
         auto* p = new ProfileTab(QStringLiteral("alice"));
         // An empty object given as data is the empty profile state, not the loading one.
         p->showState(Dash::data(QJsonObject{}));
         return onBackdrop(p);
       },
       nullptr});

  using List = AsyncValue<QJsonArray>;
  add({"home_notifications_loading", kTabSize,
       [] {
         auto* p = new NotificationsPage;
         p->showState(List());
         return onBackdrop(p);
       },
       nullptr});
  add({"home_notifications_value", kTabSize,
       [] {
         auto* p = new NotificationsPage;
         p->showState(List::data(notificationsFixture()));
         // Opens the notification with id 2, so the shot includes one opened entry.
         p->openNotification(2, false);
         return onBackdrop(p);
       },
       nullptr});
  add({"home_notifications_failure", kTabSize,
       [] {
         auto* p = new NotificationsPage;
         p->showState(List::failure(failure()));
         return onBackdrop(p);
       },
       nullptr});
  add({"home_notifications_empty", kTabSize,
       [] {
         auto* p = new NotificationsPage;
         // Data holding an empty array is the empty state, distinct from the default-constructed
         // loading value.
         p->showState(List::data({}));
         return onBackdrop(p);
       },
       nullptr});

  // letLoadsEnd waits its default 1500 ms.
  add({"home_shell_signed_out_stores", {450, 800}, [] { return shell(); }, [](QWidget*) { letLoadsEnd(); }});
  add({"home_shell_user_menu",
       {450, 800},
       [] { return shell(); },
       [](QWidget* w) {
         letLoadsEnd();
         // findChild may give null; the shot then shows the shell without the menu.
         if (auto* home = w->findChild<HomeShell*>()) home->showUserMenu();
       }});
  add({"home_shell_notifications_tab_dot",
       {450, 800},
       [] { return shell(); },
       [](QWidget* w) {
         auto* home = w->findChild<HomeShell*>();
         if (!home) return;
         home->tapTab(2);
         // Past the cross-fade and the page's own first load, which counts its empty list.
         letLoadsEnd();
         // Setting 3 only after the wait keeps it from being replaced by the page's own count.
         // When storesOf gives null, nothing is set.
         if (auto* stores = AppRoot::storesOf(home)) stores->unreadCountProvider().notifier().setState(3);
       }});
});

}  // namespace

}  // namespace palvex::shots
