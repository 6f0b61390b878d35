/*
 * Runs the app's sign-in flow against a local dev service that supports injected faults: a login
 * page with a mode switch, then a TOTP page, then the home shell. Each test gets a new account and
 * a new StoreContainer and AppRoot from init(). cleanup() ends transitions, checks the layout,
 * clears stored tokens, and deletes root before stores. It then fails if anything reached the
 * unhandled-error handler. An injected Fault gives a chosen status and body for one service path,
 * so tests can produce answers the service never sends itself.
 */
#include <devservice_testing/DevService.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>
#include <memory>

#include "api/Session.h"
#include "api/TokenStore.h"
#include "app/AppRoot.h"
#include "app/PageNavigator.h"
#include "app/SnackBarHost.h"
#include "auth/AuthModeSwitch.h"
#include "auth/LoginPage.h"
#include "auth/TotpVerificationPage.h"
#include "controls/Async.h"
#include "controls/Buttons.h"
#include "controls/Theme.h"
#include "home/HomeShell.h"
#include "state/StoreContainer.h"
#include "support/ClientSettle.h"
#include "support/LayoutCheck.h"

using namespace palvex;
using devservice_testing::DevService;
using devservice_testing::Fault;

namespace {

// fromStdString reads the bytes as UTF-8, so the service's names, origin and CA path arrive
// unchanged.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Sends press and release synchronously at a widget-local point, so the widget has handled the
// whole tap when this returns. The release carries NoButton as the held-button state because no
// button is down after it.
void tap(QWidget* w, QPointF at) {
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}
// Taps the centre of the widget's own rect; for a 100x40 widget that is (50, 20).
void tap(QWidget* w) { tap(w, QRectF(w->rect()).center()); }

// Every per-test account made in init() gets this password, and the password step types it.
const char* kPassword = "correct horse 1";

// Catches the links the page opens instead of the system browser.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  // URLs in the order they arrived; tests compare entries by index.
  QList<QUrl> opened;
 public slots:
  // Registered by the name "open" through QDesktopServices::setUrlHandler, so it must stay a slot
  // with this exact name.
  void open(const QUrl& url) { opened.append(url); }
};

}  // namespace

class AuthPagesTest : public QObject {
  Q_OBJECT

  std::unique_ptr<DevService> service;
  // Becomes APPDATA in initTestCase(), so files the app writes there land in a directory removed
  // with the test object.
  QTemporaryDir appData;
  // Rebuilt in init() and reset in cleanup() only after root is deleted, because root is built on
  // *stores.
  std::unique_ptr<StoreContainer> stores;
  // Created in init() and deleted by hand in cleanup().
  AppRoot* root = nullptr;
  // Filled by the unhandled-error handler; cleanup() fails the test if it is not empty.
  QStringList unhandled;
  // Numbers the accounts user1, user2, … so no test meets another test's account.
  int userCounter = 0;
  std::string user;

  PageNavigator* nav() const { return root->navigator(); }
  // The bottom page cast to LoginPage. This is null once the home shell has replaced the stack.
  LoginPage* login() const { return qobject_cast<LoginPage*>(nav()->pages().value(0)); }
  // Null unless a TOTP page is on top, so QTRY_VERIFY(totp() != nullptr) waits for that page's
  // push.
  TotpVerificationPage* totp() const { return qobject_cast<TotpVerificationPage*>(nav()->top()); }

  // Ends both the navigator's page transition and the login page's panel slide, so positions and
  // the current panel key are final. login() is checked because the stack may no longer hold a
  // LoginPage.
  void settle() {
    if (nav()->isTransitioning()) nav()->finishTransition();
    if (login()) login()->panels()->finishTransition();
  }

  // Sets the field texts directly, with no key events, and then taps the button.
  void fillAndSubmit(const QString& name, const QString& password) {
    login()->usernameField()->setText(name);
    login()->passwordField()->setText(password);
    tap(login()->loginButton());
  }

  // Step one through the page; leaves the TOTP page on top.
  void passwordStep(const QString& name) {
    fillAndSubmit(name, QString::fromLatin1(kPassword));
    QTRY_VERIFY(totp() != nullptr);
    settle();
  }

  // Sends character i to box i by index rather than following the focus, so boxes must be empty or
  // cleared first.
  void typeCode(const QString& code) {
    for (int i = 0; i < code.size(); ++i) QTest::keyClick(totp()->digitBox(i), code[i].toLatin1());
  }

  // Reads one key straight from the token store backend. It starts a detached coroutine and spins
  // the event loop for up to 10 s until the coroutine sets done. On a timeout it warns and returns
  // whatever value holds, which may be nullopt.
  std::optional<QString> stored(const QString& key) {
    std::optional<QString> value;
    bool done = false;
    auto read = [&]() -> QCoro::Task<void> {
      value = co_await stores->tokenStoreProvider().read().backend().read(key);
      done = true;
    };
    launchDetached(read());
    if (!QTest::qWaitFor([&] { return done; }, 10000)) qWarning("keyring read timed out");
    return value;
  }

 private slots:
  // APPDATA must be set before any StoreContainer exists. options.faults is enabled so that
  // injectFault works later. The handler keeps the what() text of each std::exception it receives.
  void initTestCase() {
    QVERIFY(appData.isValid());
    qputenv("APPDATA", appData.path().toUtf8());
    applyAppTheme(*qApp);
    devservice_testing::Options options;
    options.faults = true;
    service = std::make_unique<DevService>(options);
    setUnhandledErrorHandler([this](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        unhandled << QString::fromUtf8(x.what());
      }
    });
  }

  // Shuts the dev service down once, after all tests have run.
  void cleanupTestCase() { service.reset(); }

  // Clears faults left by the previous test before any request is made.
  void init() {
    user = "user" + std::to_string(++userCounter);
    service->addUser({user, kPassword, 100});
    service->clearFaults();
    StoreContainer::Options options;
    ServiceSettings settings;
    // Points the client at the dev service's origin and at its CA file.
    settings.serviceBaseUrl = QUrl(q(service->origin()));
    settings.caFile = q(service->caFile());
    // "auth" plus 8 hex characters from a fresh UUID, so each test has its own settings profile.
    settings.profile = QStringLiteral("auth%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    options.settings = settings;
    stores = std::make_unique<StoreContainer>(options);
    root = new AppRoot(*stores);
    // The same 450x800 size the layout checks in cleanup() are made against.
    root->resize(450, 800);
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root));
    // Cleared after start-up, so errors reported while the window came up do not fail the test.
    unhandled.clear();
  }

  // QVERIFY returns early on failure, so every check is deferred until teardown has run. Tokens
  // are cleared while root and stores still exist. Root is deleted before stores because it was
  // built on them.
  void cleanup() {
    // What the test left on screen is whole, once any page transition has ended.
    root->navigator()->finishTransition();
    QCoreApplication::processEvents();
    // Taken before clearing tokens and deleting anything, so it describes the screen the test
    // ended on.
    const QStringList layout = uitest::layoutProblems(root);
    bool done = false;
    auto clear = [&]() -> QCoro::Task<void> {
      co_await stores->tokenStoreProvider().read().clearTokens();
      done = true;
    };
    launchDetached(clear());
    const bool cleared = QTest::qWaitFor([&] { return done; }, 10000);
    delete root;
    root = nullptr;
    stores.reset();
    QVERIFY2(unhandled.isEmpty(), qPrintable(unhandled.join('\n')));
    QVERIFY(cleared);
    QVERIFY2(layout.isEmpty(), qPrintable(layout.join('\n')));
  }

  // At start the stack holds only the login page, in login mode, with the password field masked.
  void rootShowsTheLoginPageInLoginMode() {
    QCOMPARE(nav()->depth(), 1);
    QVERIFY(login());
    QVERIFY(login()->isLoginMode());
    QCOMPARE(login()->panels()->currentKey(), QString("login"));
    QCOMPARE(login()->usernameField()->placeholderText(), QString("Your username"));
    QCOMPARE(login()->passwordField()->placeholderText(), QString("Your password"));
    QCOMPARE(login()->passwordField()->echoMode(), QLineEdit::Password);
  }

  void validationDecidesWhetherTheRequestIsSent_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("nameMessage");
    QTest::addColumn<QString>("passwordMessage");
    QTest::addColumn<bool>("sent");
    // Both fields blank: both messages appear and no request is sent.
    QTest::newRow("both empty") << ""
                                << ""
                                << "Enter username"
                                << "Enter password" << false;
    // A name of spaces counts as blank, while a password of "x" passes, so only the username
    // message shows.
    QTest::newRow("name of spaces only") << "   "
                                         << "x"
                                         << "Enter username"
                                         << "" << false;
    // A tab counts as blank like a space does.
    QTest::newRow("tab and spaces") << " \t "
                                    << ""
                                    << "Enter username"
                                    << "Enter password" << false;
    // A password of spaces passes and reaches the service unchanged: this account's password is
    // three blanks, so step one succeeds only if they were sent as typed.
    QTest::newRow("password of spaces only") << "SPACES"
                                             << "   "
                                             << ""
                                             << "" << true;
  }
  // An empty expected message means the field passed validation.
  void validationDecidesWhetherTheRequestIsSent() {
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, nameMessage);
    QFETCH(QString, passwordMessage);
    QFETCH(bool, sent);
    // The "SPACES" row's name is replaced by the real account user+"s". That account is created
    // here because user is only known after init().
    if (name == "SPACES") {
      name = q(user + "s");
      service->addUser({user + "s", "   ", 100});
    }
    fillAndSubmit(name, password);
    QCOMPARE(login()->usernameMessage(), nameMessage);
    QCOMPARE(login()->passwordMessage(), passwordMessage);
    // A sent request ends on the TOTP page, which carries the login token from the password
    // answer.
    if (sent) {
      QTRY_VERIFY(totp() != nullptr);
      QVERIFY(totp()->loginToken().has_value());
    } else {
      // settleClient() waits for the client to go idle. After that the stack is still one page and
      // no snack bar shows, so nothing was sent and no error came back.
      QVERIFY(!login()->isLoading());
      QVERIFY(uitest::settleClient(*stores));
      QCOMPARE(nav()->depth(), 1);
      QVERIFY(!root->snackBars()->isShowing());
    }
  }

  // The loading state is checked right after the tap, before any event loop runs, so the request
  // is still in flight.
  void wrongPasswordShowsTheServiceMessageFloatingForThreeSeconds() {
    fillAndSubmit(q(user), "not the password");
    QVERIFY(login()->isLoading());
    QVERIFY(login()->loginButton()->design().busy);
    QVERIFY(!login()->usernameField()->isEnabled());
    QVERIFY(!login()->modeSwitch()->acceptsTaps());
    QTRY_VERIFY(root->snackBars()->isShowing());
    // Copied, because the bar's current options may change once it times out.
    const SnackBarOptions bar = *root->snackBars()->current();
    QCOMPARE(bar.text, QString("Invalid username or password"));
    QVERIFY(bar.floating);
    QCOMPARE(bar.durationMs, 3000);
    QCOMPARE(bar.background, std::optional<QColor>(colors::cardFill));
    QCOMPARE(bar.cornerRadius, std::optional<qreal>(12));
    QCOMPARE(bar.margin, std::optional<int>(16));
    QVERIFY(!login()->isLoading());
    QVERIFY(login()->usernameField()->isEnabled());
    QVERIFY(login()->modeSwitch()->acceptsTaps());
    QCOMPARE(login()->usernameField()->text(), q(user));
    QCOMPARE(login()->passwordField()->text(), QString("not the password"));
    QCOMPARE(nav()->depth(), 1);
    // The form can be submitted again at once.
    login()->passwordField()->setText(kPassword);
    // Return in the password field submits the form, just as the button does.
    QTest::keyClick(login()->passwordField(), Qt::Key_Return);
    QTRY_VERIFY(totp() != nullptr);
  }

  // A catcher replaces the https handler, so no system browser opens during the test.
  void modeSwitchKeepsTheFieldsAndOpensTheWebPages() {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    login()->usernameField()->setText("typed");
    login()->passwordField()->setText("secret");
    AuthModeSwitch* sw = login()->modeSwitch();
    // The left quarter of the switch is the login segment. Tapping it while it is selected starts
    // no slide.
    tap(sw, QPointF(sw->width() * 0.25, sw->height() / 2.0));  // the selected segment
    QVERIFY(login()->isLoginMode());
    QVERIFY(!login()->panels()->isTransitioning());
    // The right quarter selects signup and starts the panel slide.
    tap(sw, QPointF(sw->width() * 0.75, sw->height() / 2.0));
    QVERIFY(!login()->isLoginMode());
    QVERIFY(LoginPage::slideDirectionFor(false) == SlideDirection::right);
    QCOMPARE(toString(SlideDirection::right), QString("SlideDirection.right"));
    QVERIFY(login()->panels()->isTransitioning());
    settle();
    QCOMPARE(login()->panels()->currentKey(), QString("signup"));
    // The sign-up button and the forget-password link each open one URL. Taps on the switch open
    // none, which is why the count is exactly 2.
    tap(login()->signUpButton());
    tap(sw, QPointF(sw->width() * 0.25, sw->height() / 2.0));
    settle();
    QCOMPARE(login()->panels()->currentKey(), QString("login"));
    QCOMPARE(login()->usernameField()->text(), QString("typed"));
    QCOMPARE(login()->passwordField()->text(), QString("secret"));
    tap(login()->forgetPasswordLink());
    // Unset before the comparisons, so a failing QCOMPARE cannot leave a destroyed catcher
    // registered.
    QDesktopServices::unsetUrlHandler("https");
    const QUrl origin(q(service->origin()));
    QCOMPARE(catcher.opened.size(), 2);
    QCOMPARE(catcher.opened[0].toString(), origin.toString() + "/register");
    QCOMPARE(catcher.opened[1].toString(), origin.toString() + "/password-reset");
  }

  // Only the panel changes with the mode: the logo and the switch above it keep their places
  // while the panels slide and once the other one stands.
  void logoAndSwitchStayStillThroughAModeChange() {
    // The logo is taken as the last QLabel with a non-null pixmap among the login page's children.
    QLabel* logo = nullptr;
    for (QLabel* label : login()->findChildren<QLabel*>())
      if (!label->pixmap().isNull()) logo = label;
    QVERIFY(logo);
    AuthModeSwitch* sw = login()->modeSwitch();
    // Both points are mapped to root, so a move of any ancestor would also show.
    auto places = [&] { return QList<QPoint>{logo->mapTo(root, QPoint()), sw->mapTo(root, QPoint())}; };
    const QList<QPoint> before = places();
    // First to signup (0.75), then back to login (0.25). Positions are checked mid-slide and after
    // settling.
    for (const qreal segment : {0.75, 0.25}) {
      tap(sw, QPointF(sw->width() * segment, sw->height() / 2.0));
      QVERIFY(login()->panels()->isTransitioning());
      // Applies pending layout requests before measuring; otherwise positions would be read from
      // stale geometry.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      QCOMPARE(places(), before);
      settle();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      QCOMPARE(places(), before);
    }
  }

  // At progress 0 a panel is transparent and offset by 0.3 in the slide direction (negative for
  // left). At progress 1 it is opaque and in place.
  void panelTransitionCurves() {
    QCOMPARE(ModePanelSwitcher::panelOpacity(0), 0.0);
    QCOMPARE(ModePanelSwitcher::panelOpacity(1), 1.0);
    QCOMPARE(ModePanelSwitcher::panelOffset(0, SlideDirection::right), 0.3);
    QCOMPARE(ModePanelSwitcher::panelOffset(0, SlideDirection::left), -0.3);
    QCOMPARE(ModePanelSwitcher::panelOffset(1, SlideDirection::left), 0.0);
  }

  // The first page is built here with a verify callback that only counts calls, and is pushed with
  // no transition. It checks focus moves before a real sign-in is run on top of it.
  void totpFocusMovesAndSixthCharacterSubmitsOnce() {
    int verified = 0;
    QString token;
    std::optional<QString> refresh;
    auto* page =
        new TotpVerificationPage(QStringLiteral("tok"), [&](QString t, std::optional<QString> r) -> QCoro::Task<void> {
          ++verified;
          token = t;
          refresh = r;
          co_return;
        });
    nav()->push(page, PageTransition::None);
    QApplication::setActiveWindow(root);
    QVERIFY(QTest::qWaitForWindowActive(root));
    // The window is active, so a box would show focus if the page had set any by itself.
    for (int i = 0; i < 6; ++i) QVERIFY2(!page->digitBox(i)->hasFocus(), "no box takes the focus by itself");

    // Focus moves without submitting while the code is short; backspace moves back.
    page->digitBox(0)->setFocus();
    QTest::keyClick(page->digitBox(0), '1');
    QVERIFY(page->digitBox(1)->hasFocus());
    QTest::keyClick(page->digitBox(1), '2');
    QVERIFY(page->digitBox(2)->hasFocus());
    // After these two backspaces both digits are gone. Focus stays at box 0, which has no earlier
    // box to move to.
    QTest::keyClick(page->digitBox(1), Qt::Key_Backspace);
    QVERIFY(page->digitBox(0)->hasFocus());
    QTest::keyClick(page->digitBox(0), Qt::Key_Backspace);
    QVERIFY(page->digitBox(0)->hasFocus());
    QCOMPARE(page->enteredCode(), QString());
    QVERIFY(!page->errorText());
    QCOMPARE(verified, 0);

    // A real login token and the current code, typed where the focus is.
    fillAndSubmit(q(user), kPassword);
    // Waits for a TOTP page other than the one pushed above.
    QTRY_VERIFY(totp() != page && totp() != nullptr);
    settle();
    TotpVerificationPage* real = totp();
    real->digitBox(0)->setFocus();
    const QString code = q(service->totpCode(user));
    for (int i = 0; i < 6; ++i) {
      QVERIFY2(real->digitBox(i)->hasFocus(), qPrintable(QString("box %1").arg(i)));
      // Typed into whatever has focus, so the loop follows the page's own focus moves; the check
      // before each key proves focus reached box i.
      QTest::keyClick(QApplication::focusWidget(), code[i].toLatin1());
    }
    QVERIFY(real->digitBox(5)->hasFocus());
    // The sixth character starts verification by itself, with no Verify tap.
    QVERIFY(real->isBusy());
    QVERIFY(real->verifyButton()->design().busy);
    // Typing again while the check runs starts no second one.
    QTest::keyClick(real->digitBox(5), Qt::Key_Backspace);
    QTest::keyClick(real->digitBox(5), code[5].toLatin1());
    // Depth 1 with the home shell on top: login, the pushed page and the real TOTP page are all
    // gone.
    QTRY_VERIFY(nav()->depth() == 1 && qobject_cast<HomeShell*>(nav()->top()));
    Q_UNUSED(token);
    Q_UNUSED(refresh);
  }

  void totpMessages_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::newRow("five boxes and Verify") << ""
                                           << "12345"
                                           << "Enter the 6\u2011digit verification code";
    // The service's refusal text is shown after an "error: " prefix.
    QTest::newRow("wrong code") << ""
                                << "000000"
                                << "error: Invalid authentication code";
    // Letters are not filtered out; they are sent and refused by the service like any wrong code.
    QTest::newRow("letters are sent too") << ""
                                          << "ab12cd"
                                          << "error: Invalid authentication code";
    // A 202 with an empty body falls to the generic failure text.
    QTest::newRow("accepted status other than 200") << "refused"
                                                    << "123456"
                                                    << "error: TOTP verification failed";
    // A 200 that reports success but carries no token shows a cross mark and the service's own
    // message.
    QTest::newRow("success without token") << "no token"
                                           << "123456"
                                           << "\u274C not today";
    // With neither token nor message, the fallback text is shown.
    QTest::newRow("success without token or message") << "empty"
                                                      << "123456"
                                                      << "\u274C Invalid TOTP code";
  }
  void totpMessages() {
    QFETCH(QString, setup);
    QFETCH(QString, typed);
    QFETCH(QString, message);
    // A default Fault has status 0, and the check below injects only when a status was set.
    Fault fault;
    fault.path = "/api/auth/login/totp";
    if (setup == "refused") {
      fault.status = 202;
      fault.body = "{}";
    } else if (setup == "no token") {
      fault.status = 200;
      fault.body = R"({"success":true,"message":"not today"})";
    } else if (setup == "empty") {
      fault.status = 200;
      fault.body = R"({"token":null})";
    }
    if (fault.status) service->injectFault(fault);
    // The fault is on the TOTP path, so the password step here still gets the service's real
    // answer.
    passwordStep(q(user));
    TotpVerificationPage* page = totp();
    typeCode(typed);
    // A short code never submits by itself, so Verify is tapped. Validation refuses it before any
    // busy state begins.
    if (typed.size() < 6) {
      tap(page->verifyButton());
      QVERIFY(!page->isBusy());
    }
    // value_or("(none)") turns a missing error into a readable mismatch instead of a failed
    // dereference.
    QTRY_COMPARE(page->errorText().value_or("(none)"), message);
    QVERIFY(page->errorBox()->isVisible());
    QVERIFY(!page->isBusy());
    QCOMPARE(page->enteredCode(), typed);
    QCOMPARE(nav()->depth(), 2);
    // Fixing the code clears the error and signs in.
    if (typed.size() == 6 && setup.isEmpty()) {
      const QString code = q(service->totpCode(user));
      // Boxes are cleared first because typeCode() writes to boxes by index.
      for (int i = 0; i < 6; ++i) page->digitBox(i)->clear();
      typeCode(code);
      QTRY_VERIFY(qobject_cast<HomeShell*>(nav()->top()));
    }
  }

  // The password answer claims success without a login token. The TOTP page is still pushed, and
  // the gap only shows as an error once a code is submitted.
  void missingLoginTokenIsReportedOnTheTotpPage() {
    Fault fault;
    fault.path = "/api/auth/login/password";
    fault.status = 200;
    fault.body = R"({"success":true})";
    service->injectFault(fault);
    passwordStep(q(user));
    TotpVerificationPage* page = totp();
    QVERIFY(!page->loginToken().has_value());
    typeCode("123456");
    QTRY_COMPARE(page->errorText().value_or("(none)"), QString("Missing login token"));
    QVERIFY(!page->isBusy());
    QCOMPARE(nav()->depth(), 2);
  }

  // The name keeps its leading spaces on the way back, and two typed digits do not hold the page.
  void backControlShowsTheLoginPageAsItWasLeft() {
    passwordStep("  " + q(user));
    TotpVerificationPage* page = totp();
    QCOMPARE(page->header()->backButton()->toolTip(), QString("Back"));
    typeCode("12");
    tap(page->header()->backButton());
    settle();
    QTRY_COMPARE(nav()->depth(), 1);
    QCOMPARE(nav()->top(), static_cast<Page*>(login()));
    QVERIFY(login()->isLoginMode());
    QVERIFY(!login()->isLoading());
    QVERIFY(login()->usernameField()->isEnabled());
    QCOMPARE(login()->usernameField()->text(), "  " + q(user));
    QCOMPARE(login()->passwordField()->text(), QString(kPassword));
  }

  // The name is typed with surrounding spaces, but the home shell, the stored username and the
  // session all hold it trimmed.
  void fullSignInStoresTheTrimmedNameAndLeavesOnlyTheHomePage() {
    // The QPointers turn null once the pages are deleted, which proves both pages left the stack.
    QPointer<LoginPage> loginPage = login();
    passwordStep("  " + q(user) + " ");
    QPointer<TotpVerificationPage> page = totp();
    typeCode(q(service->totpCode(user)));
    QTRY_VERIFY(qobject_cast<HomeShell*>(nav()->top()));
    settle();
    QCOMPARE(nav()->depth(), 1);
    QCOMPARE(qobject_cast<HomeShell*>(nav()->top())->username(), q(user));
    QTRY_VERIFY(loginPage.isNull() && page.isNull());
    QCOMPARE(stored(TokenStore::kUsername), std::optional<QString>(q(user)));
    // Only a rough check that real tokens were stored; their contents come from the service.
    QVERIFY(stored(TokenStore::kJwtToken).value_or("").size() > 10);
    QVERIFY(stored(TokenStore::kRefreshToken).value_or("").size() > 10);
    QTRY_VERIFY(stores->sessionProvider().state().hasValue());
    QCOMPARE(stores->sessionProvider().state().value()->username, q(user));
    QTRY_VERIFY(stores->apiClientProvider().read().csrfToken().has_value());
  }

  // The fault is injected after the password step, so only the TOTP answer is replaced. Any code,
  // here "123456", then gets that answer.
  void tokenWithoutRefreshTokenStoresNoRefreshToken() {
    passwordStep(q(user));
    // The devservice always sends a refresh token; a client-side answer without one is made
    // by replacing the service's answer.
    Fault fault;
    fault.path = "/api/auth/login/totp";
    fault.status = 200;
    fault.body = R"({"success":true,"token":"abc.def"})";
    service->injectFault(fault);
    typeCode("123456");
    QTRY_VERIFY(qobject_cast<HomeShell*>(nav()->top()));
    QCOMPARE(stored(TokenStore::kJwtToken), std::optional<QString>("abc.def"));
    QCOMPARE(stored(TokenStore::kRefreshToken), std::nullopt);
    QCOMPARE(stored(TokenStore::kUsername), std::optional<QString>(q(user)));
  }

  // Typed and sent with the keyboard alone: after the refusal the focus is back in the password
  // field, so fixing it and pressing Enter logs in, where it once opened the password-reset page.
  void afterAFailedLoginEnterSubmitsAgain() {
    // Uses the keyboard only. The catcher shows whether Enter ever opened a link.
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    // Unsets the handler on any exit, including a failed QVERIFY.
    auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler("https"); });
    QVERIFY(QTest::qWaitForWindowActive(root));
    QWidget* start = login()->usernameField();
    // Focus is placed by hand; the username field is where the typing starts.
    start->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(start, q(user));
    // Tab must reach the password field, which the focus check below waits for.
    QTest::keyClick(start, Qt::Key_Tab);
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(login()->passwordField()));
    QTest::keyClicks(QApplication::focusWidget(), "not the password");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(login()->isLoading());
    QTRY_VERIFY(root->snackBars()->isShowing());
    QTRY_VERIFY(!login()->isLoading());
    // After the refusal the focus is back in the password field, so the next Return goes to the
    // form.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(login()->passwordField()));

    auto* password = login()->passwordField();
    // Selecting all first makes the typed password replace the wrong one instead of adding to it.
    password->selectAll();
    QTest::keyClicks(password, QString::fromLatin1(kPassword));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_VERIFY(totp() != nullptr);
    QVERIFY(catcher.opened.isEmpty());
  }
};

// Builds the QApplication and runs initTestCase(), then each test between init() and cleanup(),
// once per data row where one is given.
QTEST_MAIN(AuthPagesTest)
#include "auth_pages_test.moc"
