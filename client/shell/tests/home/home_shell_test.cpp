// The home shell and its tabs against a real devservice, with the session in a private Secret
// Service, the way a signed-in user meets them.
#include <QCoro/QCoroTask>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include "api/ServiceApi.h"
#include "app/AppRoot.h"
#include "app/DialogHost.h"
#include "app/LoginPage.h"
#include "app/PageNavigator.h"
#include "app/SnackBarHost.h"
#include "controls/Async.h"
#include "controls/Theme.h"
#include "devservice_testing/DevService.h"
#include "home/DashboardPage.h"
#include "home/HomeShell.h"
#include "home/NotificationsPage.h"
#include "home/ProfileTab.h"
#include "state/StoreContainer.h"
#include "support/ClientSettle.h"
#include "support/LayoutCheck.h"

using namespace palvex;
using devservice_testing::DevService;

// The service, the keyring and the crypto work behind them answer slowly on a loaded machine.
#define WAIT_COMPARE(actual, expected) QTRY_COMPARE_WITH_TIMEOUT(actual, expected, 15000)
// Gives conditions the same 15-second limit. The QTRY macros keep processing events between
// checks, so replies, timers and repaints can land while a test waits.
#define WAIT_VERIFY(condition) QTRY_VERIFY_WITH_TIMEOUT(condition, 15000)

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Runs a client coroutine to the end with test::runSync and a 20-second limit, then hands back its
// value. This keeps each test body in straight-line order while the client's own tasks run
// underneath.
template <typename T>
T await(QCoro::Task<T> task) {
  return test::runSync(std::move(task), std::chrono::seconds(20));
}

// Same as await, for tasks that produce nothing.
void awaitVoid(QCoro::Task<void> task) { test::runSync(std::move(task), std::chrono::seconds(20)); }

// A default QPoint is (0,0), which Qt counts as null. So a tap aimed at a widget's exact top-left
// corner lands on its centre instead, for example the middle of a 100x40 card at (50,20).
void tap(QWidget* w, QPoint at = {}) {
  QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at);
}

}  // namespace

// init and cleanup rebuild the fixture around every test function: a fresh user, a fresh store
// container signed in through the same API calls the pages use, and an AppRoot whose navigator
// holds only a HomeShell. The DevService and the app-data directory last for the whole run.
class HomeShellTest : public QObject {
  Q_OBJECT

 public:
  // Whose request a page-closing test holds on the wire.
  enum class Held { UnreadCount, SignOut, PullToRefresh };
  // Registers Held with the meta-object system so QTest can carry it in data columns and print it.
  Q_ENUM(Held)

 private:
  // Started once in initTestCase with faults enabled and shared by every test. Each test tells its
  // calls apart from earlier ones through logStart.
  std::unique_ptr<DevService> service;
  // Handed to the process as APPDATA before any store container exists. QTemporaryDir removes the
  // directory when the test object is destroyed.
  QTemporaryDir appData;
  // A new name for every test, so notifications, balances and the welcome message never carry over
  // between tests.
  std::string user;
  const std::string password = "home-password-1";
  // The current test's container. cleanup moves it into retired instead of destroying it.
  std::unique_ptr<StoreContainer> stores;
  // Created in init and deleted in cleanup. Deleting it takes the navigator and its pages with it.
  AppRoot* root = nullptr;
  // A QPointer, so it reads null once the shell widget is destroyed. Tests use that to learn the
  // page has gone.
  QPointer<HomeShell> shell;
  std::vector<std::unique_ptr<StoreContainer>> retired;

  // The byte size of serve.log when the test started. requests() reads only what comes after it.
  qint64 logStart = 0;

  // Reads the whole log again on every call. A log that cannot be opened gives an empty array, so
  // every count reads 0.
  QByteArray serviceLog() {
    QFile log(q(service->stateDir()) + "/serve.log");
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
  }

  // The calls of one endpoint since this test began, as the request log shows them. A call
  // refused for its CSRF token is sent again with a fresh one; the two count as one.
  int requests(const QString& method, const QString& path) {
    // The trailing space stops a path from matching a longer one. For example, "GET
    // /api/user/notifications " does not match a line for "/api/user/notifications/read".
    const QByteArray prefix = (method + ' ' + path + ' ').toUtf8();
    int n = 0;
    for (const QByteArray& line : serviceLog().mid(logStart).split('\n')) {
      n += line.startsWith(prefix) && !line.endsWith(" 403") ? 1 : 0;
    }
    return n;
  }

  // Points a container at the devservice origin and its CA file. Callers pass a profile with a
  // random 8-character suffix, so the containers of one run never share a profile.
  std::unique_ptr<StoreContainer> makeStores(const QString& profile) {
    StoreContainer::Options options;
    ServiceSettings settings;
    settings.serviceBaseUrl = QUrl(q(service->origin()));
    settings.caFile = q(service->caFile());
    settings.profile = profile;
    options.settings = settings;
    return std::make_unique<StoreContainer>(options);
  }

  // The way the login and TOTP pages sign in.
  void signIn(StoreContainer& client, const std::string& name, const std::string& pass) {
    // Password login answers with a loginToken. That token, with the service's current TOTP code
    // for the user, is exchanged for a token and a refreshToken, which the auth controller saves
    // as the session.
    ApiClient& api = client.apiClientProvider().read();
    const QJsonObject first = await(loginWithPassword(api, q(name), q(pass)));
    const QJsonObject second = await(verifyTotp(api, first.value("loginToken").toString(), q(service->totpCode(name))));
    awaitVoid(client.authControllerProvider().read().saveSession(Session{q(name), second.value("token").toString()},
                                                                 second.value("refreshToken").toString()));
  }

  // Another user asks `user` for `count` transfers, which gives `user` as many unread notifications.
  void sendRequests(int count) {
    // The peer gets its own container and profile, so signing it in does not replace the session
    // of `user`. Its tokens are cleared once the requests are sent.
    const std::string other = user + "-peer";
    service->addUser({other, password, 100});
    auto peer = makeStores(QStringLiteral("peer%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8)));
    signIn(*peer, other, password);
    for (int i = 0; i < count; ++i) await(requestTransfer(peer->apiClientProvider().read(), q(user)));
    awaitVoid(peer->tokenStoreProvider().read().clearTokens());
  }

  // Sets only path, method, status and body on the fault. pageClosedWhileItsRequestIsOnTheWire
  // builds its own fault with a count and a delay instead.
  void injectStatus(const std::string& path, const std::string& method, int status, const std::string& body) {
    devservice_testing::Fault f;
    f.path = path;
    f.method = method;
    f.status = status;
    f.body = body;
    service->injectFault(f);
  }

  // Each of these returns null while another kind of tab is current. WAIT_VERIFY(profileTab())
  // therefore polls until a tab switch has landed.
  DashboardPage* dashboard() const { return qobject_cast<DashboardPage*>(shell->currentTab()); }
  ProfileTab* profileTab() const { return qobject_cast<ProfileTab*>(shell->currentTab()); }
  NotificationsPage* notifications() const { return qobject_cast<NotificationsPage*>(shell->currentTab()); }

  // Clicks the centre of a nav item. In these tests index 0 opens the profile tab, 1 the dashboard
  // and 2 the notifications.
  void tapNav(int index) { tap(shell->navBar(), shell->navBar()->itemRect(index).center()); }

  // The first round of loads after the first frame has reached the service and settled. A new
  // account has one unread welcome notification.
  void waitForHomeLoaded() {
    // The thresholds are what the shell's opening loads produce: at least two dashboard calls and
    // one notifications list.
    QTRY_VERIFY_WITH_TIMEOUT(requests("GET", "/api/user/dashboard") >= 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(requests("GET", "/api/user/notifications") >= 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(dashboard()->body(), DashboardPage::Body::Data, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(shell->balanceText(), QString("100"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(stores->unreadCountProvider().state(), 1, 10000);
    // Checked last, so counts taken right after this start from a client with nothing in flight.
    QTRY_VERIFY_WITH_TIMEOUT(uitest::storesSettled(*stores), 10000);
  }

 private slots:
  void initTestCase() {
    QVERIFY(appData.isValid());
    qputenv("APPDATA", appData.path().toUtf8());
    devservice_testing::Options options;
    options.faults = true;
    // With options.faults set, the injectFault and clearFaults calls used by the tests are
    // accepted.
    service = std::make_unique<DevService>(options);
  }

  void init() {
    // Static, so each test function gets the next name: homeuser1, homeuser2 and so on.
    static int counter = 0;
    user = "homeuser" + std::to_string(++counter);
    service->addUser({user, password, 100});
    // Clears faults a test injected but never used up, so they cannot answer this test's calls.
    service->clearFaults();
    // What earlier tests left loading reaches the service before this test starts counting.
    if (!retired.empty()) QVERIFY(uitest::settleClient(*retired.back()));
    // Taken after the retired container has settled. Late requests from the last test therefore
    // sit before logStart and are not counted.
    logStart = serviceLog().size();
    stores = makeStores(QStringLiteral("home%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8)));
    root = new AppRoot(*stores);
    root->resize(450, 800);
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root));
    signIn(*stores, user, password);
    // Signing in wrote the session through the auth controller. Invalidating the provider makes it
    // read the new session instead of the empty one it had before.
    stores->sessionProvider().invalidate();
    // The trailing spaces are deliberate. opensOnHomeWithTheDashboard expects username() to read
    // back as the bare name, "homeuser1" for "homeuser1  ".
    shell = new HomeShell(q(user) + "  ");
    // With no transition the shell is the only page at once, so the first frame and its loads
    // start right away.
    root->navigator()->replaceAll(shell, PageTransition::None);
  }

  void cleanup() {
    // What the test left on screen is whole, once any page transition has ended.
    root->navigator()->finishTransition();
    QCoreApplication::processEvents();
    // The layout is checked before root is deleted, because the check needs the widgets.
    const QStringList layout = uitest::layoutProblems(root);
    awaitVoid(stores->tokenStoreProvider().read().clearTokens());
    delete root;
    root = nullptr;
    // Loads that the test left running finish into a container that still exists.
    retired.push_back(std::move(stores));
    // The failing check comes after the container is retired. A failed QVERIFY2 returns from
    // cleanup, and checking earlier would leave stores unretired.
    QVERIFY2(layout.isEmpty(), qPrintable(layout.join('\n')));
  }

  void opensOnHomeWithTheDashboard() {
    QCOMPARE(shell->username(), q(user));
    QCOMPARE(shell->tabIndex(), 1);
    QVERIFY(dashboard());
    // The highlight sits a third of the way along for tab 1; tab 0 puts it at 0.0, as the refresh
    // test checks.
    QCOMPARE(shell->navBar()->highlightPosition(), 1.0 / 3.0);
    QCOMPARE(shell->navBar()->itemScale(1), 1.25);
    QCOMPARE(shell->navBar()->itemScale(0), 1.0);
    QCOMPARE(shell->findChild<QLabel*>("greeting")->text(), "Hello, " + q(user));
    waitForHomeLoaded();
    QCOMPARE(root->navigator()->depth(), 1);
  }

  // The window coming to the foreground reloads the home too, so the counts only grow.
  void tappingTheSelectedTabRefreshesIt() {
    waitForHomeLoaded();
    // The baselines are taken only after the opening loads have settled, so any increase comes
    // from the tap.
    const int dashboards = requests("GET", "/api/user/dashboard");
    const int balances = requests("GET", "/api/auth/balance");
    const int lists = requests("GET", "/api/user/notifications");
    tapNav(1);
    QCOMPARE(shell->tabIndex(), 1);
    WAIT_VERIFY(requests("GET", "/api/user/dashboard") > dashboards);
    WAIT_VERIFY(requests("GET", "/api/auth/balance") > balances);
    WAIT_VERIFY(requests("GET", "/api/user/notifications") > lists);

    tapNav(0);
    QCOMPARE(shell->tabIndex(), 0);
    WAIT_VERIFY(profileTab() && profileTab()->profileView());
    WAIT_COMPARE(profileTab()->profileView()->fields().username, q(user));
    // The baseline is taken after the first profile load has shown the user. Only the second tap
    // on the already selected tab should add a profile request.
    const int profiles = requests("GET", "/api/user/profile");
    tapNav(0);
    WAIT_VERIFY(requests("GET", "/api/user/profile") > profiles);
    QTRY_COMPARE_WITH_TIMEOUT(shell->navBar()->highlightPosition(), 0.0, 2000);
  }

  void unreadDotFollowsTheCount() {
    waitForHomeLoaded();
    QVERIFY(shell->navBar()->isDotShown());
    // Setting the provider state directly hides the dot at once, with no request. The dot reads
    // the state, not the list.
    stores->unreadCountProvider().notifier().setState(0);
    QVERIFY(!shell->navBar()->isDotShown());
    sendRequests(2);
    tapNav(2);
    // 3 is the welcome notification plus the two transfer requests.
    WAIT_COMPARE(stores->unreadCountProvider().state(), 3);
    QVERIFY(shell->navBar()->isDotShown());
    WAIT_COMPARE(notifications()->items().size(), 3);
    QVERIFY(notifications()->showsMarkAllRead());

    tap(notifications()->markAllReadControl());
    WAIT_COMPARE(stores->unreadCountProvider().state(), 0);
    QVERIFY(!shell->navBar()->isDotShown());
    WAIT_VERIFY(!notifications()->showsMarkAllRead());
    for (NotificationItem* item : notifications()->items()) QVERIFY(!item->showsDot());
  }

  void openingAndDeletingNotifications() {
    waitForHomeLoaded();
    sendRequests(1);
    tapNav(2);
    // 2 is the welcome notification plus one transfer request.
    WAIT_COMPARE(notifications()->items().size(), 2);
    WAIT_COMPARE(stores->unreadCountProvider().state(), 2);
    const int marks = requests("PUT", "/api/user/notifications/read");

    // Deleting a collapsed unread one neither opens it nor marks it read.
    NotificationItem* first = notifications()->items()[0];
    // notificationId returns an optional. The value is known to be present here, since the item
    // came from the service's list.
    const qint64 firstId = *notificationId(first->notification());
    tap(first->deleteControl());
    WAIT_COMPARE(notifications()->items().size(), 1);
    WAIT_COMPARE(stores->unreadCountProvider().state(), 1);
    QVERIFY(!notifications()->expandedIds().contains(firstId));
    QCOMPARE(requests("PUT", "/api/user/notifications/read"), marks);

    // Opening an unread one expands it and marks it read once; opening it again collapses it
    // and sends nothing.
    NotificationItem* second = notifications()->items()[0];
    // After the deletion the remaining item moves up to index 0.
    const qint64 secondId = *notificationId(second->notification());
    tap(second);
    QVERIFY(notifications()->expandedIds().contains(secondId));
    WAIT_COMPARE(requests("PUT", "/api/user/notifications/read"), marks + 1);
    WAIT_COMPARE(stores->unreadCountProvider().state(), 0);
    WAIT_VERIFY(!notifications()->items()[0]->showsDot());
    // Once the item is expanded, its message has no line limit of 0 lines set, which the item
    // reports as 0.
    QCOMPARE(notifications()->items()[0]->messageMaxLines(), 0);
    tap(notifications()->items()[0]);
    QVERIFY(!notifications()->expandedIds().contains(secondId));
    // Settling first makes sure that a mark-read sent by the collapsing tap would already show in
    // the log.
    QVERIFY(uitest::settleClient(*stores));
    QCOMPARE(requests("PUT", "/api/user/notifications/read"), marks + 1);
  }

  void notificationWithoutReadIsDrawnUnreadButNotCounted() {
    waitForHomeLoaded();
    const std::string body = R"({"success":true,"notifications":[{"id":901,"title":"No flag","message":"m"},)"
                             R"({"id":902,"title":"Unread","read":false},{"id":903,"title":"Read","read":true}]})";
    // The same list is injected three times, so several fetches in a row all return it.
    injectStatus("/api/user/notifications", "GET", 200, body);
    injectStatus("/api/user/notifications", "GET", 200, body);
    injectStatus("/api/user/notifications", "GET", 200, body);
    tapNav(2);
    WAIT_COMPARE(notifications()->items().size(), 3);
    // The count is 1 because only 902 is counted. 901, which has no read field, is drawn with a
    // dot but not counted, and 903 is read.
    WAIT_COMPARE(stores->unreadCountProvider().state(), 1);
    QVERIFY(shell->navBar()->isDotShown());
    NotificationItem* noFlag = notifications()->items()[0];
    QVERIFY(noFlag->showsDot());
    QVERIFY(!notifications()->items()[2]->showsDot());

    // Opening it sends a mark-read call (the service knows no such id and refuses; nothing shows).
    const int marks = requests("PUT", "/api/user/notifications/read");
    tap(noFlag);
    WAIT_COMPARE(requests("PUT", "/api/user/notifications/read"), marks + 1);
    QVERIFY(notifications()->expandedIds().contains(901));
    QVERIFY(!root->snackBars()->isShowing());
  }

  // A page that goes while its request is on the wire is not touched by the answer: the shell
  // neither sets the count nor navigates, the notifications page hides no indicator of its own.
  // The work itself, which holds only the stores, still ends: the sign-out clears the tokens.
  void pageClosedWhileItsRequestIsOnTheWire_data() {
    QTest::addColumn<Held>("held");
    QTest::newRow("the shell's unread count") << Held::UnreadCount;
    QTest::newRow("the shell's sign-out") << Held::SignOut;
    QTest::newRow("the notifications page's pull") << Held::PullToRefresh;
  }
  void pageClosedWhileItsRequestIsOnTheWire() {
    QFETCH(Held, held);
    waitForHomeLoaded();
    sendRequests(2);
    QPointer<NotificationsPage> page;
    if (held == Held::PullToRefresh) {
      tapNav(2);
      WAIT_VERIFY(notifications());
      page = notifications();
    }
    QVERIFY(uitest::settleClient(*stores));
    // The real count after sendRequests(2) is 3. Setting 1 marks whether the held answer writes
    // the count after the shell has gone.
    stores->unreadCountProvider().notifier().setState(1);

    devservice_testing::Fault hold;
    hold.path = held == Held::SignOut ? "/api/auth/logout" : "/api/user/notifications";
    hold.method = held == Held::SignOut ? "POST" : "GET";
    // Holding two calls covers a request sent again after a refused CSRF token. The 3-second delay
    // leaves time to replace the page before any answer arrives.
    hold.count = 2;
    hold.delayMs = 3000;
    service->injectFault(hold);
    QCoro::Task<void> running = held == Held::UnreadCount ? shell->refreshUnreadCount()
                                : held == Held::SignOut   ? shell->signOutToLogin()
                                                          : page->pullToRefresh();
    ApiClient& api = stores->apiClientProvider().read();
    // The page is replaced only once a request is really on the wire, so the test covers the
    // answer arriving late.
    WAIT_VERIFY(api.exchangesUnderWay() > 0);

    auto* other = new Page;
    root->navigator()->replaceAll(other, PageTransition::None);
    WAIT_VERIFY(!shell && !page);
    // Guards the timing: if the task had already ended, the test would prove nothing about late
    // answers.
    QVERIFY2(!running.isReady(), "the answer came before the page went");
    WAIT_VERIFY(running.isReady());

    QCOMPARE(root->navigator()->top(), other);
    QCOMPARE(root->navigator()->depth(), 1);
    if (held == Held::UnreadCount) QCOMPARE(stores->unreadCountProvider().state(), 1);
    if (held == Held::SignOut) {
      // The sign-out work outlives the shell and still clears the stored token.
      QCOMPARE(await(stores->tokenStoreProvider().read().readJwtToken()), std::optional<QString>());
    }
    QVERIFY(uitest::settleClient(*stores));
  }

  void failedNotificationsLoadKeepsTheCount() {
    waitForHomeLoaded();
    // Four failures are injected, so repeated fetches while the tab opens all fail.
    for (int i = 0; i < 4; ++i) injectStatus("/api/user/notifications", "GET", 500, R"({"message":"down"})");
    tapNav(2);
    WAIT_COMPARE(notifications()->body(), NotificationsPage::Body::Failure);
    QVERIFY(uitest::settleClient(*stores));
    // After a failed list the count stays at the welcome notification's 1.
    QCOMPARE(stores->unreadCountProvider().state(), 1);
    QVERIFY(shell->navBar()->isDotShown());
    QVERIFY(!notifications()->showsMarkAllRead());
  }

  void rateLimitBannerSetBy429AndClosedByItsIcon() {
    waitForHomeLoaded();
    QVERIFY(!dashboard()->showsBanner());
    // Only one 429 is injected, so the reload at the end succeeds.
    injectStatus("/api/user/dashboard", "GET", 429, R"({"message":"Too many requests"})");
    tapNav(1);
    WAIT_VERIFY(dashboard()->showsBanner());
    WAIT_COMPARE(dashboard()->body(), DashboardPage::Body::Failure);
    QVERIFY(stores->rateLimitedProvider().state());

    tap(dashboard()->bannerCloseControl());
    QVERIFY(!dashboard()->showsBanner());
    QVERIFY(!stores->rateLimitedProvider().state());

    // The next successful load shows the record again, without the banner.
    tapNav(1);
    WAIT_COMPARE(dashboard()->body(), DashboardPage::Body::Data);
    QVERIFY(!dashboard()->showsBanner());
  }

  void aTapOnTheBalanceReloadsIt() {
    waitForHomeLoaded();
    // The balance call turns a failed answer into 0.
    injectStatus("/api/auth/balance", "GET", 500, R"({"message":"down"})");
    tap(shell->balanceCard());
    WAIT_COMPARE(shell->balanceText(), QString("0"));
    tap(shell->balanceCard());
    WAIT_COMPARE(shell->balanceText(), QString("100"));
  }

  void closingSendOrReceiveReloadsTheHome_data() {
    QTest::addColumn<bool>("send");
    QTest::newRow("send") << true;
    QTest::newRow("receive") << false;
  }
  void closingSendOrReceiveReloadsTheHome() {
    QFETCH(bool, send);
    waitForHomeLoaded();
    // The tap is aimed at (10,10) rather than the widget's centre.
    tap(dashboard()->findChild<QWidget*>(send ? "send" : "receive"), QPoint(10, 10));
    WAIT_COMPARE(root->navigator()->depth(), 2);
    root->navigator()->finishTransition();
    const int dashboards = requests("GET", "/api/user/dashboard");
    const int balances = requests("GET", "/api/auth/balance");
    const int lists = requests("GET", "/api/user/notifications");
    // The counts are taken after the push's transition has finished, so only the loads that follow
    // the pop raise them.
    root->navigator()->pop();
    root->navigator()->finishTransition();
    // The transfer pages load the balance of their own header too.
    WAIT_VERIFY(requests("GET", "/api/user/dashboard") > dashboards);
    WAIT_VERIFY(requests("GET", "/api/auth/balance") > balances);
    WAIT_VERIFY(requests("GET", "/api/user/notifications") > lists);
  }

  void userMenuDismissedLeavesTheUserSignedIn() {
    waitForHomeLoaded();
    tap(shell->userCard());
    QVERIFY(shell->openMenu());
    const QRect card(shell->userCard()->mapTo(root, QPoint(0, 0)), shell->userCard()->size());
    const QRect panel = shell->openMenu()->panel()->geometry();
    // QRect::bottom() is top+height-1, so a panel starting at card.bottom()+1 sits directly under
    // the card.
    QCOMPARE(panel.top(), card.bottom() + 1);
    QVERIFY(panel.left() <= card.left());
    // (200,600) in a 450x800 root lies below the panel, on the menu's backdrop.
    tap(shell->openMenu(), QPoint(200, 600));
    WAIT_VERIFY(!shell->openMenu());
    QVERIFY(uitest::settleClient(*stores));
    QVERIFY(!shell->signingOut());
    QCOMPARE(root->navigator()->top(), shell.data());
    QCOMPARE(requests("POST", "/api/auth/logout"), 0);
  }

  void signOutTwiceSignsOutOnceAndLeavesOnlyTheLoginPage() {
    waitForHomeLoaded();
    tap(shell->userCard());
    QVERIFY(shell->openMenu());
    // The menu entry starts a sign-out. The detached second call below must not send a second
    // logout request or push a second login page.
    tap(shell->openMenu()->findChild<UserMenuEntry*>("signOut"));
    QVERIFY(shell->signingOut());
    launchDetached(shell->signOutToLogin());
    QTRY_VERIFY_WITH_TIMEOUT(!shell, 10000);
    QCOMPARE(root->navigator()->depth(), 1);
    QVERIFY(qobject_cast<LoginPage*>(root->navigator()->top()));
    QCOMPARE(requests("POST", "/api/auth/logout"), 1);
    QCOMPARE(await(stores->tokenStoreProvider().read().readJwtToken()), std::optional<QString>());
    // Popping the only page leaves it in place, so the login page stays the single page.
    root->navigator()->pop();
    QCOMPARE(root->navigator()->depth(), 1);
  }

  void deletingTheAccount() {
    waitForHomeLoaded();
    tapNav(0);
    WAIT_VERIFY(profileTab() && profileTab()->profileView());
    root->navigator()->finishTransition();

    // Cancelling, or dismissing, sends nothing.
    for (const char* way : {"Cancel", "dismiss"}) {
      tap(profileTab()->findChild<QWidget*>("DELETE ACCOUNT"));
      WAIT_COMPARE(root->dialogs()->count(), 1);
      // Dismissing taps the dialog host at (5,5), outside the dialog's content.
      if (QByteArray(way) == "dismiss") {
        tap(root->dialogs(), QPoint(5, 5));
      } else {
        tap(root->dialogs()->top()->content()->findChild<QWidget*>(way));
      }
      WAIT_COMPARE(root->dialogs()->count(), 0);
    }
    QVERIFY(uitest::settleClient(*stores));
    QCOMPARE(requests("DELETE", "/api/user/account"), 0);
    QCOMPARE(root->navigator()->top(), shell.data());

    // A refused deletion keeps the user signed in and says why.
    injectStatus("/api/user/account", "DELETE", 500, R"({"message":"nope"})");
    tap(profileTab()->findChild<QWidget*>("DELETE ACCOUNT"));
    WAIT_COMPARE(root->dialogs()->count(), 1);
    tap(root->dialogs()->top()->content()->findChild<QWidget*>("Delete"));
    WAIT_VERIFY(root->snackBars()->isShowing());
    // A refused deletion shows a red snack bar for 4 seconds, and the user stays on the shell.
    QCOMPARE(root->snackBars()->current()->background, std::optional<QColor>(colors::red));
    QCOMPARE(root->snackBars()->current()->durationMs, 4000);
    QCOMPARE(root->navigator()->top(), shell.data());

    // Confirmed: the account goes and the login page is the only page.
    tap(profileTab()->findChild<QWidget*>("DELETE ACCOUNT"));
    WAIT_COMPARE(root->dialogs()->count(), 1);
    tap(root->dialogs()->top()->content()->findChild<QWidget*>("Delete"));
    QTRY_VERIFY_WITH_TIMEOUT(!shell, 10000);
    QCOMPARE(root->navigator()->depth(), 1);
    QVERIFY(qobject_cast<LoginPage*>(root->navigator()->top()));
    // 2 counts the refused attempt and the confirmed one.
    QCOMPARE(requests("DELETE", "/api/user/account"), 2);
    auto other = makeStores(QStringLiteral("gone%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8)));
    // A fresh container, with no session, proves the account is gone: a password login for it now
    // throws ApiException.
    QVERIFY_THROWS_EXCEPTION(ApiException,
                             await(loginWithPassword(other->apiClientProvider().read(), q(user), q(password))));
  }
};

// QTEST_MAIN builds the QApplication that the widgets and the event loop need, then runs every
// private slot in order.
QTEST_MAIN(HomeShellTest)
#include "home_shell_test.moc"
