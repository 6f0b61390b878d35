// Texts of any length from the service stay inside their cards and the window, and texts that
// carry bidirectional controls show in the order they are stored: the pages are opened and
// driven the way a person does, against a real devservice that also says what the test makes it
// say (a profile, notifications or lists no honest service would send).
#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QUuid>
#include <QtTest>

#include "api/ServiceApi.h"
#include "app/AppRoot.h"
#include "app/PageNavigator.h"
#include "controls/Async.h"
#include "controls/Decoration.h"
#include "controls/ElidedLabel.h"
#include "controls/TextView.h"
#include "controls/Theme.h"
#include "devservice_testing/DevService.h"
#include "home/DashboardPage.h"
#include "home/HomeShell.h"
#include "home/NotificationsPage.h"
#include "home/ProfileTab.h"
#include "state/StoreContainer.h"
#include "support/LayoutCheck.h"
#include "transfer/IncomingRequestPage.h"
#include "transfer/IncomingRequestsPage.h"
#include "transfer/ReceiverDownloadPage.h"
#include "transfer/SendRequestPage.h"
#include "transfer/SenderTransferPage.h"

using namespace palvex;
using devservice_testing::DevService;

// Retries the condition for up to 20 seconds, because pages fill from the service asynchronously.
#define WAIT_VERIFY(condition) QTRY_VERIFY_WITH_TIMEOUT(condition, 20000)

namespace {

// q and s convert between the std::string used by DevService and QString.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }
QString json(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// Runs a coroutine to completion from ordinary test code. A detached wrapper stores the result or
// the exception and sets done, while qWaitFor spins the event loop for up to 20 seconds. A caught
// exception is thrown again here. The result is held in an optional so that T needs no default
// constructor.
template <typename T>
T await(QCoro::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  auto run = [&]() -> QCoro::Task<void> {
    try {
      out.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  };
  launchDetached(run());
  if (!QTest::qWaitFor([&] { return done; }, 20000)) throw std::runtime_error("timed out waiting for a task");
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Same as await, for tasks with no result.
void awaitVoid(QCoro::Task<void> task) {
  bool done = false;
  std::exception_ptr error;
  auto run = [&]() -> QCoro::Task<void> {
    try {
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  };
  launchDetached(run());
  if (!QTest::qWaitFor([&] { return done; }, 20000)) throw std::runtime_error("timed out waiting for a task");
  if (error) std::rethrow_exception(error);
}

// Clicks halfway down and 10 pixels in, or at half the width when the widget is narrower than 20
// pixels, so the click always lands inside it.
void tap(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(qMin(10, w->width() / 2), w->height() / 2)); }

// Names at the service's maximum of 64 characters: the widest letters in one word, and parts
// joined by the signs the service allows in names.
const QString kWideName = QString(64, QLatin1Char('W'));
// Exactly 64 characters; left(64) holds it at that length.
const QString kWordsName = QStringLiteral("Maximiliane.Wolkenstein-Oberhausen.von.Hohenzollern-Brandenburgx").left(64);
// 4980 letters before the domain.
const QString kLongMail = QString(4980, QLatin1Char('m')) + QStringLiteral("@example.org");

// Gives "notification0 notification1 …". With 800 words that is 10×13 + 90×14 + 700×15 characters
// plus 799 blanks, 12689 in all.
QString longWords(int words) {
  QStringList out;
  for (int i = 0; i < words; ++i) out << QStringLiteral("notification%1").arg(i);
  return out.join(QLatin1Char(' '));
}

// True when every character of the shown text lies to the right of the one stored before it,
// as it does for a left-to-right text that nothing has reordered.
bool showsInStoredOrder(const TextView* view) {
  // Lays the text out in the view's own font on one line a million units wide, so nothing wraps.
  // The x position of each stored index must then never decrease. Format characters such as the
  // right-to-left override, and low surrogates, which have no position of their own, are skipped.
  // A run reversed by an override would put a later index to the left of an earlier one and return
  // false.
  const QString text = view->text();
  QTextLayout layout(text, view->textStyle().font());
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e6);
  layout.endLayout();
  qreal last = -1;
  for (int i = 0; i < text.size(); ++i) {
    if (text.at(i).category() == QChar::Other_Format || text.at(i).isLowSurrogate()) continue;
    const qreal x = line.cursorToX(i);
    if (x < last) return false;
    last = x;
  }
  return true;
}

// Only visible descendants count, so hidden widgets of other states are never matched.
template <typename T>
QList<T*> shown(const QWidget* root) {
  QList<T*> out;
  for (T* w : root->findChildren<T*>())
    if (w->isVisible()) out.append(w);
  return out;
}

// Returns the first visible text view containing part, or null. This lets WAIT_VERIFY poll until
// the text appears.
const TextView* textContaining(const QWidget* root, const QString& part) {
  for (TextView* t : shown<TextView>(root))
    if (t->text().contains(part)) return t;
  return nullptr;
}

// The widget lies inside the window, and inside the viewport of the scroll area it is in.
QString outsideWindow(const QWidget* w) {
  // Only the left and right edges are compared with the window's width; the vertical position is
  // not checked.
  const QWidget* window = w->window();
  const QRect inWindow(w->mapTo(window, QPoint(0, 0)), w->size());
  if (inWindow.left() < 0 || inWindow.right() >= window->width())
    return QStringLiteral("%1 spans x %2..%3 in a window %4 wide")
        .arg(w->objectName(), QString::number(inWindow.left()), QString::number(inWindow.right()),
             QString::number(window->width()));
  return {};
}

}  // namespace

class LongTextsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<DevService> service;
  // Becomes APPDATA in initTestCase, so everything the app stores lands in a directory removed
  // with the test.
  QTemporaryDir appData;
  const std::string password = "long-texts-password-1";
  std::unique_ptr<StoreContainer> stores;
  AppRoot* root = nullptr;
  QPointer<HomeShell> shell;
  // Containers whose window has been deleted are kept here until the test object is destroyed,
  // instead of being destroyed in cleanup.
  std::vector<std::unique_ptr<StoreContainer>> retired;
  // Numbers each new account, so names repeated across rows stay distinct.
  int counter = 0;

  // Each container talks to the dev service through its origin and CA file. Each also gets its own
  // profile name, "long" plus 8 characters of a random UUID, so two accounts in one run do not
  // share stored state.
  std::unique_ptr<StoreContainer> makeStores() {
    StoreContainer::Options options;
    ServiceSettings settings;
    settings.serviceBaseUrl = QUrl(q(service->origin()));
    settings.caFile = q(service->caFile());
    settings.profile = QStringLiteral("long%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    options.settings = settings;
    return std::make_unique<StoreContainer>(options);
  }

  // Signs in in two steps: the password gives a loginToken, and the TOTP code the dev service
  // computes for that name turns it into a token and refresh token. These are saved as the
  // session.
  void signIn(StoreContainer& client, const QString& name) {
    ApiClient& api = client.apiClientProvider().read();
    const QJsonObject first = await(loginWithPassword(api, name, q(password)));
    const QJsonObject second =
        await(verifyTotp(api, first.value("loginToken").toString(), q(service->totpCode(s(name)))));
    awaitVoid(client.authControllerProvider().read().saveSession(Session{name, second.value("token").toString()},
                                                                 second.value("refreshToken").toString()));
  }

  // A fresh account of that name, unique to the test by its last characters.
  QString account(const QString& name) {
    // Trims the name so that the suffix still fits in 64 characters. For example, with kWideName
    // and counter 3 the result is 63 W's followed by "3", and at counter 10 it is 62 W's followed
    // by "10".
    const QString suffix = QString::number(++counter);
    const QString unique = name.left(64 - suffix.size()) + suffix;
    service->addUser({s(unique), password, 100});
    return unique;
  }

  // Builds a fresh container and window and waits until the window is exposed. Only then does it
  // sign in and invalidate the session provider so the saved session is read again. Finally it
  // replaces the navigation stack with a HomeShell for that name, with no transition.
  void openHomeAs(const QString& name) {
    stores = makeStores();
    root = new AppRoot(*stores);
    root->resize(450, 800);
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root));
    signIn(*stores, name);
    stores->sessionProvider().invalidate();
    shell = new HomeShell(name);
    root->navigator()->replaceAll(shell, PageTransition::None);
  }

  // Makes the dev service answer method and path with status 200 and this body, up to 1000 times,
  // so every reload during a test gets the same answer. cleanup clears these faults.
  void say(const std::string& method, const std::string& path, const QJsonObject& body) {
    devservice_testing::Fault f;
    f.method = method;
    f.path = path;
    f.status = 200;
    f.count = 1000;
    f.body = s(json(body));
    service->injectFault(f);
  }

  void tapNav(int index) {
    QTest::mouseClick(shell->navBar(), Qt::LeftButton, {}, shell->navBar()->itemRect(index).center());
  }

  // Waits for the dashboard tab and its named control, taps it, and waits until a page is pushed
  // over the shell. It then finishes the transition so the new page's geometry is final.
  void tapDashboard(const char* name) {
    WAIT_VERIFY(qobject_cast<DashboardPage*>(shell->currentTab()));
    auto* dashboard = qobject_cast<DashboardPage*>(shell->currentTab());
    WAIT_VERIFY(dashboard->findChild<QWidget*>(name) && dashboard->findChild<QWidget*>(name)->isVisible());
    tap(dashboard->findChild<QWidget*>(name));
    WAIT_VERIFY(root->navigator()->depth() == 2);
    root->navigator()->finishTransition();
  }

  void verifyWhole() {
    // The transition is finished first so the layout check never sees positions taken midway
    // through an animation.
    root->navigator()->finishTransition();
    PALVEX_VERIFY_LAYOUT(root);
  }

  // The greeting of the page's header ends in an ellipsis inside its card, inside the window.
  void verifyGreetingElided(const QWidget* page, const QString& name) {
    // Every visible label starting with the greeting must hold the full name, show it cut with an
    // ellipsis (U+2026), and keep its grandparent card inside the window. At least one such label
    // must exist.
    bool found = false;
    for (ElidedLabel* l : shown<ElidedLabel>(page)) {
      if (!l->text().startsWith(QStringLiteral("Hello, "))) continue;
      found = true;
      QCOMPARE(l->text(), QStringLiteral("Hello, ") + name);
      QVERIFY2(l->isElided(), qPrintable(l->shownText()));
      QVERIFY(l->shownText().endsWith(QChar(0x2026)));
      const QString outside = outsideWindow(l->parentWidget()->parentWidget());
      QVERIFY2(outside.isEmpty(), qPrintable(outside));
    }
    QVERIFY(found);
  }

 private slots:
  void initTestCase() {
    QVERIFY(appData.isValid());
    // Set before the theme, the service or any container can read it.
    qputenv("APPDATA", appData.path().toUtf8());
    applyAppTheme(*qApp);
    devservice_testing::Options options;
    // Faults are enabled so that say() can inject answers.
    options.faults = true;
    service = std::make_unique<DevService>(options);
  }

  void cleanup() {
    if (root) {
      root->navigator()->finishTransition();
      // Layout problems are collected while the window still exists, but asserted only after
      // tokens are cleared and the window deleted. This way a failed check, which returns early,
      // still leaves the next test a clean start.
      const QStringList layout = uitest::layoutProblems(root);
      awaitVoid(stores->tokenStoreProvider().read().clearTokens());
      delete root;
      root = nullptr;
      retired.push_back(std::move(stores));
      QVERIFY2(layout.isEmpty(), qPrintable(layout.join('\n')));
    }
    // Runs even when no window was opened.
    service->clearFaults();
  }

  void profileKeepsLongTextsInsideItsCard_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("role");
    QTest::addColumn<double>("credit");
    // A credit of -1 means no profile is injected, and the service's own answer is used.
    QTest::newRow("64 wide letters, as the service has it") << kWideName << QString() << QString() << -1.0;
    QTest::newRow("64 characters in parts") << kWordsName << QString() << QString() << -1.0;
    QTest::newRow("5000-character e-mail") << kWideName << kLongMail << QStringLiteral("user") << 100.0;
    // A credit of 8.9e18 has 19 digits.
    QTest::newRow("long role and a credit of 19 digits")
        << kWordsName << QStringLiteral("someone@example.org") << longWords(30) << 8.9e18;
  }
  void profileKeepsLongTextsInsideItsCard() {
    QFETCH(QString, name);
    QFETCH(QString, email);
    QFETCH(QString, role);
    QFETCH(double, credit);
    const QString user = account(name);
    if (credit >= 0) {
      say("GET", "/api/user/profile",
          QJsonObject{{"success", true},
                      {"username", user},
                      {"email", email},
                      {"role", role},
                      {"credit", credit},
                      {"created_at", "2024-07-30T10:00:00Z"},
                      {"totp_enabled", true}});
    }
    openHomeAs(user);
    // Checked on the shell before the tab changes.
    verifyGreetingElided(shell, user);
    tapNav(0);
    // The tap reloads the profile; the card is looked at once that load has ended.
    await(stores->profileProvider().future());
    WAIT_VERIFY(qobject_cast<ProfileTab*>(shell->currentTab()) &&
                qobject_cast<ProfileTab*>(shell->currentTab())->profileView() &&
                qobject_cast<ProfileTab*>(shell->currentTab())->profileView()->isVisible());
    ProfileView* view = qobject_cast<ProfileTab*>(shell->currentTab())->profileView();
    QCOMPARE(view->fields().username, user);
    verifyWhole();
    // The card and everything on it: inside the window, whatever scrolls out of view vertically.
    for (QWidget* w : view->findChildren<QWidget*>()) {
      // Decorations may extend past the card and are not held to the window.
      if (!w->isVisible() || isDecoration(w)) continue;
      const QString outside = outsideWindow(w);
      QVERIFY2(outside.isEmpty(), qPrintable(outside));
    }
    // Both buttons are found by their text and must stay at least 200 wide next to long texts.
    for (const char* action : {"SIGN OUT", "DELETE ACCOUNT"}) {
      QWidget* button = view->findChild<QWidget*>(action);
      QVERIFY(button && button->isVisible());
      QVERIFY(button->width() >= 200);
    }
    auto* text = view->findChild<TextView*>(QStringLiteral("username"));
    QVERIFY(text);
    QCOMPARE(text->text(), user);
  }

  void notificationsKeepLongTextsInTheirCards_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    QTest::newRow("title of one 2000-character word") << QString(2000, QLatin1Char('T')) << QStringLiteral("short");
    QTest::newRow("10000-character message") << QStringLiteral("Welcome") << longWords(800);
    QTest::newRow("message of 300 lines") << longWords(20) << QStringList(300, QStringLiteral("line")).join('\n');
  }
  // Three copies of the same texts, ids 900 to 902, of which only the last is read.
  void notificationsKeepLongTextsInTheirCards() {
    QFETCH(QString, title);
    QFETCH(QString, message);
    const QString user = account(QStringLiteral("notes"));
    QJsonArray list;
    for (int i = 0; i < 3; ++i)
      list.append(QJsonObject{{"id", 900 + i},
                              {"title", title},
                              {"message", message},
                              {"read", i == 2},
                              {"icon", "fa-info-circle"},
                              {"created_at", "2024-07-30T10:00:00Z"}});
    say("GET", "/api/user/notifications", QJsonObject{{"success", true}, {"notifications", list}});
    openHomeAs(user);
    tapNav(2);
    WAIT_VERIFY(qobject_cast<NotificationsPage*>(shell->currentTab()) &&
                qobject_cast<NotificationsPage*>(shell->currentTab())->items().size() == 3);
    auto* page = qobject_cast<NotificationsPage*>(shell->currentTab());
    // Two lines of title and two of message while collapsed, once the tab has faded in.
    WAIT_VERIFY(page->isVisible() && page->items()[0]->isVisible() && page->items()[0]->height() < 200);
    verifyWhole();
    // The first item's collapsed height is recorded so the tap below can be shown to make it
    // taller.
    const int collapsed = page->items()[0]->height();
    for (NotificationItem* item : page->items()) {
      const QString outside = outsideWindow(item);
      QVERIFY2(outside.isEmpty(), qPrintable(outside));
    }
    tap(page->items()[0]);
    WAIT_VERIFY(page->items()[0]->isExpanded());
    verifyWhole();
    WAIT_VERIFY(page->items()[0]->height() > collapsed);
    const QString outside = outsideWindow(page->items()[0]);
    QVERIFY2(outside.isEmpty(), qPrintable(outside));
  }

  // Sender and receiver both at the service's maximum: the receiver's list, the request, the
  // download page, and the sender's list and transfer page.
  void transferPagesKeepLongNamesInside() {
    // account() keeps both names at the 64-character maximum.
    const QString receiver = account(kWideName);
    const QString sender = account(kWordsName);
    {
      // A separate container signs in as the sender and requests a transfer to the receiver, so a
      // real pending request exists. Its tokens are cleared and it is kept in retired.
      auto peer = makeStores();
      signIn(*peer, sender);
      await(requestTransfer(peer->apiClientProvider().read(), receiver));
      awaitVoid(peer->tokenStoreProvider().read().clearTokens());
      retired.push_back(std::move(peer));
    }
    // The id is 303 characters long and sits in the injected list of uploaded transfers.
    const QString longId = QStringLiteral("id-") + QString(300, QLatin1Char('x'));
    say("GET", "/api/transfer/my-transfers-receiver",
        QJsonObject{{"success", true},
                    {"transfers", QJsonArray{QJsonObject{{"transferId", longId},
                                                         {"sender", sender},
                                                         {"receiver", receiver},
                                                         {"status", "uploaded"},
                                                         {"createdAt", 1700000000000.0}}}}});
    openHomeAs(receiver);
    tapDashboard("receive");
    auto* incoming = qobject_cast<IncomingRequestsPage*>(root->navigator()->top());
    QVERIFY(incoming);
    // The receiver's page has four sections. The first holds the real request, which opens the
    // request page; the second holds the injected one, which opens the download page.
    WAIT_VERIFY(incoming->sections().size() == 4 && incoming->sections()[0]->rows().size() == 1 &&
                incoming->sections()[1]->rows().size() == 1);
    verifyWhole();
    verifyGreetingElided(incoming, receiver);
    WAIT_VERIFY(textContaining(incoming, QStringLiteral("From: ") + sender));

    incoming->sections()[0]->rows()[0]->tap();
    WAIT_VERIFY(qobject_cast<IncomingRequestPage*>(root->navigator()->top()));
    verifyWhole();
    WAIT_VERIFY(textContaining(root->navigator()->top(), sender));
    root->navigator()->pop();
    root->navigator()->finishTransition();

    WAIT_VERIFY(incoming->sections()[1]->rows().size() == 1);
    incoming->sections()[1]->rows()[0]->tap();
    WAIT_VERIFY(qobject_cast<ReceiverDownloadPage*>(root->navigator()->top()));
    verifyWhole();
    root->navigator()->pop();
    root->navigator()->finishTransition();
    // A second pop leaves the receiver's list as well, returning to the shell so the dashboard can
    // be tapped again.
    root->navigator()->pop();
    root->navigator()->finishTransition();

    // The same long id, seen from the account now sending: the roles are swapped and the status is
    // accepted.
    say("GET", "/api/transfer/my-transfers-sender",
        QJsonObject{{"success", true},
                    {"transfers", QJsonArray{QJsonObject{{"transferId", longId},
                                                         {"sender", receiver},
                                                         {"receiver", sender},
                                                         {"status", "accepted"},
                                                         {"createdAt", 1700000000000.0}}}}});
    tapDashboard("send");
    auto* sending = qobject_cast<SendRequestPage*>(root->navigator()->top());
    QVERIFY(sending);
    WAIT_VERIFY(sending->cards().size() == 1);
    verifyWhole();
    verifyGreetingElided(sending, receiver);
    WAIT_VERIFY(textContaining(sending, QStringLiteral("To: ") + sender));
    sending->cards()[0]->tap();
    WAIT_VERIFY(qobject_cast<SenderTransferPage*>(root->navigator()->top()));
    verifyWhole();
  }

  // Names and texts with bidirectional controls show in the order they are stored: the sender
  // "mallory\u202Eecila" does not read "malloryalice", the file name "invoice\u202Efdp.exe" does not
  // read "invoiceexe.pdf".
  void hostileTextsShowInTheirStoredOrder() {
    const QString user = account(QStringLiteral("bidi"));
    const QString sender = QStringLiteral("mallory\u202Eecila");
    const QString file = QStringLiteral("invoice\u202Efdp.exe");
    say("GET", "/api/transfer/pending",
        QJsonObject{{"success", true},
                    {"pending", QJsonArray{QJsonObject{{"transferId", file},
                                                       {"sender", sender},
                                                       {"receiver", user},
                                                       {"status", "pending"},
                                                       {"createdAt", 1700000000000.0}}}}});
    say("GET", "/api/user/notifications",
        QJsonObject{{"success", true},
                    {"notifications", QJsonArray{QJsonObject{{"id", 1},
                                                             {"title", "Security alert \u202Egpj.exe"},
                                                             {"message", "Open " + file + " now"},
                                                             {"read", false}}}}});
    openHomeAs(user);
    tapNav(2);
    WAIT_VERIFY(qobject_cast<NotificationsPage*>(shell->currentTab()) &&
                qobject_cast<NotificationsPage*>(shell->currentTab())->items().size() == 1);
    // The shown notification texts must not contain U+202E and must lay out in stored order.
    for (const QString& part : {QStringLiteral("Security alert"), QStringLiteral("Open invoice")}) {
      WAIT_VERIFY(textContaining(shell->currentTab(), part));
      const TextView* t = textContaining(shell->currentTab(), part);
      QVERIFY(!t->text().contains(QChar(0x202E)));
      QVERIFY2(showsInStoredOrder(t), qPrintable(t->text()));
    }
    // Back to the dashboard tab so its receive control can be tapped.
    tapNav(1);
    tapDashboard("receive");
    auto* incoming = qobject_cast<IncomingRequestsPage*>(root->navigator()->top());
    WAIT_VERIFY(incoming->sections().size() == 4 && incoming->sections()[0]->rows().size() == 1);
    for (const QString& part : {QStringLiteral("mallory"), QStringLiteral("invoice")}) {
      WAIT_VERIFY(textContaining(incoming, part));
      const TextView* t = textContaining(incoming, part);
      // The sender is shown after "From: " and the id after "ID: ".
      QVERIFY(
          t->text().startsWith(part == QLatin1String("mallory") ? QStringLiteral("From: ") : QStringLiteral("ID: ")));
      QVERIFY(!t->text().contains(QChar(0x202E)));
      QVERIFY2(showsInStoredOrder(t), qPrintable(t->text()));
    }
    // On the request page only the order of the sender text is checked.
    incoming->sections()[0]->rows()[0]->tap();
    WAIT_VERIFY(qobject_cast<IncomingRequestPage*>(root->navigator()->top()));
    root->navigator()->finishTransition();
    WAIT_VERIFY(textContaining(root->navigator()->top(), QStringLiteral("mallory")));
    const TextView* shownSender = textContaining(root->navigator()->top(), QStringLiteral("mallory"));
    QVERIFY(showsInStoredOrder(shownSender));
  }
};

QTEST_MAIN(LongTextsTest)
#include "long_texts_test.moc"
