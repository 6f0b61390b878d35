// The application as assistive technology sees it: every screen walked through its accessible
// tree, and Alice's sign-in and a whole transfer to Bob done through accessibility actions alone
// (names, press actions, editable texts), the way a screen reader or a GUI test tool drives it.
// Two complete applications in one process, against a real devservice and the real crypto library.

#include <devservice_testing/DevService.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

#include "api/ServiceApi.h"
#include "app/AppRoot.h"
#include "app/DialogHost.h"
#include "app/PageNavigator.h"
#include "app/SnackBarHost.h"
#include "auth/LoginPage.h"
#include "controls/Buttons.h"
#include "controls/Decoration.h"
#include "controls/Theme.h"
#include "crypto_bindings/CryptoBindings.h"
#include "home/HomeShell.h"
#include "state/StoreContainer.h"
#include "support/TestApp.h"
#include "transfer/TransferCommon.h"

using namespace palvex;

namespace {

// Every wait helper and the final Refresh loop use this timeout by default. It is one minute in
// milliseconds, because screens rebuild from the event loop after round trips to the service.
constexpr int waitMs = 60000;

// Gives each role the screens use a short word for paths, describeNode and the expected focus
// orders. Any other role prints as "role N" with its number, so an unexpected role still shows
// distinctly in a failure message.
QString roleName(QAccessible::Role role) {
  switch (role) {
    case QAccessible::Button:
      return QStringLiteral("button");
    case QAccessible::StaticText:
      return QStringLiteral("label");
    case QAccessible::EditableText:
      return QStringLiteral("text");
    case QAccessible::PageTab:
      return QStringLiteral("tab");
    case QAccessible::PageTabList:
      return QStringLiteral("tab list");
    case QAccessible::Grouping:
      return QStringLiteral("grouping");
    case QAccessible::Dialog:
      return QStringLiteral("dialog");
    case QAccessible::AlertMessage:
      return QStringLiteral("alert");
    case QAccessible::Client:
      return QStringLiteral("filler");
    case QAccessible::Link:
      return QStringLiteral("link");
    case QAccessible::MenuItem:
      return QStringLiteral("menu item");
    case QAccessible::PopupMenu:
      return QStringLiteral("menu");
    case QAccessible::ProgressBar:
      return QStringLiteral("progress bar");
    case QAccessible::Window:
      return QStringLiteral("window");
    case QAccessible::ScrollBar:
      return QStringLiteral("scroll bar");
    default:
      return QStringLiteral("role %1").arg(int(role));
  }
}

// A button named Login yields `button "Login"`. The expected focus orders are written in exactly
// this form, so changing the quotes or spacing here breaks those comparisons.
QString describeNode(QAccessibleInterface* node) {
  return roleName(node->role()) + " \"" + node->text(QAccessible::Name) + "\"";
}

// Null nodes, invalid nodes and invisible nodes all count as absent.
bool isShowing(QAccessibleInterface* node) { return node && node->isValid() && !node->state().invisible; }

// A node without an action interface counts as not pressable, the same as one whose actions lack
// press.
bool hasPress(QAccessibleInterface* node) {
  QAccessibleActionInterface* actions = node->actionInterface();
  return actions && actions->actionNames().contains(QAccessibleActionInterface::pressAction());
}

// Every showing node under `node`, depth first in tree order, with its path of names.
void walk(QAccessibleInterface* node, const QString& path,
          const std::function<void(QAccessibleInterface*, const QString&)>& visit) {
  // A hidden node ends the walk for its whole subtree, so visible children of a hidden parent are
  // never visited.
  if (!isShowing(node)) return;
  // Pre-order: the parent is visited before its children, which gives tree order to every finder
  // built on walk.
  visit(node, path);
  for (int i = 0; i < node->childCount(); ++i) {
    QAccessibleInterface* child = node->child(i);
    // The path grows one step per level, as in `window > grouping "X" > button "Send"`. Null
    // children are skipped.
    if (child) walk(child, path + " > " + describeNode(child), visit);
  }
}

// Also used on QApplication::focusWidget() to read what the keyboard is on.
QAccessibleInterface* treeOf(QWidget* window) { return QAccessible::queryAccessibleInterface(window); }

// Lists one line per showing node with its full path. It serves as the failure message when a node
// cannot be found.
QString dump(QWidget* window) {
  QStringList lines;
  walk(treeOf(window), QStringLiteral("window"), [&](QAccessibleInterface*, const QString& path) { lines << path; });
  return lines.join('\n');
}

// What a screen reader needs of a screen: nothing decorative, no control that reads as an
// unnamed filler, every button and tab pressable, everything pressable reachable from the keyboard.
QStringList problemsOf(QWidget* window) {
  // Each rule appends "path: problem". An empty list means the screen passes, and CHECK_SCREEN
  // prints every entry otherwise.
  QStringList problems;
  walk(treeOf(window), QStringLiteral("window"), [&](QAccessibleInterface* node, const QString& path) {
    // A decoration widget in the tree is reported once, and the early return keeps the rules below
    // from adding more messages about the same node.
    if (auto* w = qobject_cast<QWidget*>(node->object()); w && isDecoration(w)) {
      problems << path + ": decoration in the tree";
      return;
    }
    const QAccessible::Role role = node->role();
    // Leaves and pressable nodes are treated as controls a screen reader stops on. Containers with
    // children are exempt from the name and filler rules.
    const bool leaf = node->childCount() == 0;
    const bool pressable = hasPress(node);
    const QString name = node->text(QAccessible::Name);
    if (role == QAccessible::NoRole) problems << path + ": no role";
    if ((leaf || pressable) && role == QAccessible::Client) problems << path + ": a control read as a filler";
    // Progress bars, scroll bars and separators may stay unnamed. Every other control needs a
    // name.
    const bool namelessByNature =
        role == QAccessible::ProgressBar || role == QAccessible::ScrollBar || role == QAccessible::Separator;
    // trimmed() makes a name of only spaces count as missing.
    if ((leaf || pressable) && name.trimmed().isEmpty() && !namelessByNature) problems << path + ": no name";
    // Buttons, tabs, links and menu items must offer press, because the tests below operate them
    // only through press.
    const bool operable = role == QAccessible::Button || role == QAccessible::PageTab || role == QAccessible::Link ||
                          role == QAccessible::MenuItem;
    if (operable && !pressable) problems << path + ": no press action";
    // A disabled control may be unfocusable. An enabled pressable one must take focus, or a
    // keyboard user could never reach it.
    if (pressable && !node->state().focusable && !node->state().disabled) {
      problems << path + ": pressable but not reachable from the keyboard";
    }
  });
  return problems;
}

// Collects every showing node of the role whose name passes the predicate, in tree order. The path
// is left empty because the callback ignores it.
QList<QAccessibleInterface*> findAll(QWidget* window, QAccessible::Role role,
                                     const std::function<bool(const QString&)>& nameMatches) {
  QList<QAccessibleInterface*> found;
  walk(treeOf(window), {}, [&](QAccessibleInterface* node, const QString&) {
    if (node->role() == role && nameMatches(node->text(QAccessible::Name))) found << node;
  });
  return found;
}

// What a card says: a button's name holds all its texts; a grouping's are its labels.
QString cardText(QAccessibleInterface* node) {
  // A leaf card, such as a row button, returns its own name. Otherwise the StaticText names below
  // it are joined with spaces in tree order. For example, labels "To: bob", "ID: x" and "Pending"
  // give "To: bob ID: x Pending", which is the form the predicates below match against.
  if (node->childCount() == 0) return node->text(QAccessible::Name);
  QStringList texts;
  walk(node, {}, [&](QAccessibleInterface* n, const QString&) {
    if (n->role() == QAccessible::StaticText) texts << n->text(QAccessible::Name);
  });
  return texts.join(' ');
}

// Like findAll, but it matches the card's combined text instead of the node's own name.
QList<QAccessibleInterface*> findCards(QWidget* window, QAccessible::Role role,
                                       const std::function<bool(const QString&)>& textMatches) {
  QList<QAccessibleInterface*> found;
  walk(treeOf(window), {}, [&](QAccessibleInterface* node, const QString&) {
    if (node->role() == role && textMatches(cardText(node))) found << node;
  });
  return found;
}

// Polls with the event loop running until a card matches or `ms` passes. The result of qWaitFor is
// dropped because callers test the returned pointer, which is null on timeout.
QAccessibleInterface* waitForCard(QWidget* window, QAccessible::Role role,
                                  const std::function<bool(const QString&)>& textMatches, int ms = waitMs) {
  QAccessibleInterface* node = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        // value(0) gives null for an empty list, so no match simply keeps the wait going.
        node = findCards(window, role, textMatches).value(0);
        return node != nullptr;
      },
      ms);
  return node;
}

// Exact name match only. Of several matches the first in tree order wins, and the result is null
// when none exists.
QAccessibleInterface* findNode(QWidget* window, QAccessible::Role role, const QString& name) {
  const QList<QAccessibleInterface*> all = findAll(window, role, [&](const QString& n) { return n == name; });
  return all.value(0);
}

// Waits for a node to show in the tree, as a rebuild shows it from the event loop.
QAccessibleInterface* waitFor(QWidget* window, QAccessible::Role role, const QString& name, int ms = waitMs) {
  // The assignment inside the predicate keeps the last lookup, so the node found on the successful
  // poll is returned.
  QAccessibleInterface* node = nullptr;
  (void)QTest::qWaitFor([&] { return (node = findNode(window, role, name)) != nullptr; }, ms);
  return node;
}

// Same as waitFor, but the name goes through a predicate, for texts that are not known in full.
QAccessibleInterface* waitForMatch(QWidget* window, QAccessible::Role role,
                                   const std::function<bool(const QString&)>& nameMatches, int ms = waitMs) {
  QAccessibleInterface* node = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        node = findAll(window, role, nameMatches).value(0);
        return node != nullptr;
      },
      ms);
  return node;
}

// Returns false for a null node or one without press, so QVERIFY(press(...)) fails cleanly instead
// of dereferencing null.
bool press(QAccessibleInterface* node) {
  if (!node || !hasPress(node)) return false;
  node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  return true;
}

// As a screen reader's "set text" does: through the field's editable text.
bool typeInto(QAccessibleInterface* field, const QString& text) {
  // Both interfaces are needed: the text interface gives the current length and the editable one
  // replaces the text.
  if (!field || !field->editableTextInterface() || !field->textInterface()) return false;
  const int length = field->textInterface()->characterCount();
  // Replacing from 0 to the full length overwrites everything. For example, the 16 characters of
  // "not the password" are replaced whole by the real password rather than appended to.
  field->editableTextInterface()->replaceText(0, length, text);
  return true;
}

// A null node reads as not selected, so QVERIFY(isSelected(findNode(...))) also fails when the
// node is missing.
bool isSelected(QAccessibleInterface* node) { return node && node->state().selected; }

using App = testing::TestApp;
using testing::ScriptedChooser;

// Returns an empty array when the file cannot be opened. The transfer test checks that the
// received file exists before comparing hashes.
QByteArray sha(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// `state` must be a string literal because it is pasted next to QStringLiteral. do/while(false)
// makes the macro one statement. QVERIFY2 returns from the enclosing function on failure, so the
// macro only works in void functions.
#define CHECK_SCREEN(app, state)                                                                     \
  do {                                                                                               \
    const QStringList problems = problemsOf((app).window());                                         \
    QVERIFY2(problems.isEmpty(), qPrintable(QStringLiteral(state ":\n  ") + problems.join("\n  "))); \
  } while (false)

}  // namespace

// work_, service_, chooser_, alice_, bob_ and helpers such as startService, startWindow and
// closeAll are not declared here and come from testing::TwoPeopleTest.
class AccessibilityTest : public QObject, testing::TwoPeopleTest {
  Q_OBJECT

 private slots:
  // QtTest runs private slots in declaration order. initTestCase opens both windows, the keyboard
  // test then sees alice_'s login page before the transfer test signs in, and cleanupTestCase runs
  // last.
  void initTestCase();
  void cleanupTestCase();
  void theLoginPageTakesTheKeyboard();
  void signInAndATransferThroughTheTree();

 private:
  // These are plain private functions, not slots, so QtTest does not run them as tests of their
  // own.
  void signInThroughTheTree(App& app);
  void walkTheHomeTabs(App& app);
};

void AccessibilityTest::initTestCase() {
  // The work directory must exist, because the transfer test writes the source file and the
  // download folder into it.
  QVERIFY(work_.isValid());
  applyAppTheme(*qApp);
  testing::useCryptoLibraryFile(QStringLiteral(PALVEX_TEST_CRYPTO_LIBRARY));
  startService();
  // Both windows start on the login page and stay open across the test functions until
  // cleanupTestCase.
  QVERIFY(startWindow(alice_, aliceUser_, "alice-a11y"));
  QVERIFY(startWindow(bob_, bobUser_, "bob-a11y"));
}

// Closes both windows.
void AccessibilityTest::cleanupTestCase() { closeAll(); }

// Tab walks the form in the order it is laid out, and Space and Enter press what has the focus.
void AccessibilityTest::theLoginPageTakesTheKeyboard() {
  QWidget* window = alice_.window();
  auto* login = qobject_cast<LoginPage*>(alice_.root->navigator()->top());
  QVERIFY(login);
  alice_.root->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(alice_.root.get()));
  // Focus starts on the username field, and one Backtab moves it to the stop before that, so the
  // recorded order begins at the switch.
  login->usernameField()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  QStringList order;
  // Six stops, where the sixth repeats the first: after the Login button, Tab wraps back to the
  // switch's tab list.
  for (int i = 0; i < 6; ++i) {
    QAccessibleInterface* focused = treeOf(QApplication::focusWidget());
    QVERIFY(focused);
    order << describeNode(focused);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  QCOMPARE(order, QStringList({"tab list \"\"", "text \"USERNAME\"", "text \"PASSWORD\"", "link \"Forget password?\"",
                               "button \"Login\"", "tab list \"\""}));

  // Enter on the focused Login button submits the form, which asks for the missing fields.
  login->loginButton()->setFocus(Qt::TabFocusReason);
  // This wait uses five seconds instead of waitMs because the messages come from local validation.
  QTest::keyClick(login->loginButton(), Qt::Key_Return);
  QVERIFY(waitFor(window, QAccessible::StaticText, "Enter username", 5000));
  QVERIFY(findNode(window, QAccessible::StaticText, "Enter password"));
  CHECK_SCREEN(alice_, "login page with field messages");

  // Right on the switch shows the sign-up panel, Left the login form again.
  QAccessibleInterface* tabs = nullptr;
  // The login switch is picked out as a tab list with exactly two tabs. The walk does not stop at
  // a match, so the last such node in tree order is kept.
  walk(treeOf(window), {}, [&](QAccessibleInterface* node, const QString&) {
    if (node->role() == QAccessible::PageTabList && node->childCount() == 2) tabs = node;
  });
  QVERIFY(tabs);
  auto* switchWidget = qobject_cast<QWidget*>(tabs->object());
  QVERIFY(switchWidget);
  switchWidget->setFocus(Qt::TabFocusReason);
  QTest::keyClick(switchWidget, Qt::Key_Right);
  // QTRY_VERIFY polls, because the mode changes through the event loop after the key press.
  QTRY_VERIFY(!login->isLoginMode());
  QTest::keyClick(switchWidget, Qt::Key_Left);
  QTRY_VERIFY(login->isLoginMode());
}

// The steps run in order: check the switch, make a failed login that raises an alert, log in, get
// the code error, enter the real code, land on HOME. Both apps go through the same steps.
void AccessibilityTest::signInThroughTheTree(App& app) {
  QWidget* window = app.window();
  CHECK_SCREEN(app, "login page");

  // The switch is a tab list: "Sign Up" shows the sign-up panel and its button.
  QAccessibleInterface* signUpTab = waitFor(window, QAccessible::PageTab, "Sign Up");
  QAccessibleInterface* logInTab = findNode(window, QAccessible::PageTab, "Log In");
  QVERIFY(signUpTab && logInTab);
  QVERIFY(isSelected(logInTab));
  QVERIFY(!isSelected(signUpTab));
  QVERIFY(press(signUpTab));
  QTRY_VERIFY(isSelected(findNode(window, QAccessible::PageTab, "Sign Up")));
  // Requires both conditions at once: a Sign Up button present and no Login button. A dump of the
  // tree is printed if the switch did not swap the panels.
  QTRY_VERIFY2(findNode(window, QAccessible::Button, "Sign Up") && !findNode(window, QAccessible::Button, "Login"),
               qPrintable(dump(window)));
  CHECK_SCREEN(app, "sign-up panel");
  QVERIFY(press(findNode(window, QAccessible::PageTab, "Log In")));
  QTRY_VERIFY(findNode(window, QAccessible::Button, "Login") && !findNode(window, QAccessible::Button, "Sign Up"));

  // Fields named by their captions, filled as a screen reader fills them. A wrong password is
  // announced as an alert.
  QVERIFY(typeInto(findNode(window, QAccessible::EditableText, "USERNAME"), app.name));
  QVERIFY(typeInto(findNode(window, QAccessible::EditableText, "PASSWORD"), "not the password"));
  QVERIFY(press(findNode(window, QAccessible::Button, "Login")));
  // Any alert with a non-empty name counts; its wording is not pinned.
  QAccessibleInterface* alert =
      waitForMatch(window, QAccessible::AlertMessage, [](const QString& n) { return !n.isEmpty(); });
  QVERIFY(alert);
  QVERIFY(waitFor(window, QAccessible::Button, "Login"));
  // Waits until Login is no longer busy, so the screen check sees the page after the failed
  // request, not during it.
  QTRY_VERIFY(!findNode(window, QAccessible::Button, "Login")->state().busy);
  CHECK_SCREEN(app, "login page with its error");
  // Hides the snack bar and waits until no alert remains, so no later wait can match this old
  // alert.
  app.root->snackBars()->hideCurrent();
  QTRY_VERIFY(!findAll(window, QAccessible::AlertMessage, [](const QString&) { return true; }).size());
  QVERIFY(typeInto(findNode(window, QAccessible::EditableText, "PASSWORD"), app.password));
  QVERIFY(press(findNode(window, QAccessible::Button, "Login")));

  // The code boxes are named by the line that asks for the code.
  const QString prompt = QStringLiteral("Enter the 6\u2011digit code from your authenticator app");
  QVERIFY(waitFor(window, QAccessible::EditableText, prompt));
  // Ends the page transition at once, so the screen check sees the settled code page.
  app.root->navigator()->finishTransition();
  CHECK_SCREEN(app, "code page");
  QVERIFY(findNode(window, QAccessible::Button, "Back"));
  QAccessibleInterface* verify = findNode(window, QAccessible::Button, "Verify & Continue");
  // Pressing Verify with empty boxes is what makes the verification-code message appear.
  QVERIFY(press(verify));
  QVERIFY(waitFor(window, QAccessible::StaticText, QStringLiteral("Enter the 6\u2011digit verification code")));
  CHECK_SCREEN(app, "code page with its error");

  // All six boxes share the prompt as their name, so they are found by it in tree order.
  const QList<QAccessibleInterface*> boxes =
      findAll(window, QAccessible::EditableText, [&](const QString& n) { return n == prompt; });
  QCOMPARE(boxes.size(), 6);
  // Asks the service for the user's current code. mid(i, 1) puts one character into each box,
  // first to last.
  const QString code = QString::fromStdString(service_->totpCode(app.name.toStdString()));
  for (int i = 0; i < 6; ++i) QVERIFY(typeInto(boxes[i], code.mid(i, 1)));
  QVERIFY(press(findNode(window, QAccessible::Button, "Verify & Continue")));

  // The home shell: its bar is a tab list with HOME selected.
  QAccessibleInterface* home = waitFor(window, QAccessible::PageTab, "HOME");
  QVERIFY(home);
  QVERIFY(isSelected(home));
  QVERIFY(waitFor(window, QAccessible::Button, "Send"));
  // Settles the transition so that later lookups and focus moves see only the home shell.
  app.root->navigator()->finishTransition();
}

void AccessibilityTest::walkTheHomeTabs(App& app) {
  QWidget* window = app.window();
  const QString user = app.name;
  // The user card is a button whose name is the greeting, and the balance is a button named by its
  // amount.
  QVERIFY(waitFor(window, QAccessible::Button, "Hello, " + user));
  QVERIFY(waitFor(window, QAccessible::Button, "500 tokens"));
  QVERIFY(findNode(window, QAccessible::Button, "Receive"));
  CHECK_SCREEN(app, "dashboard");

  // Tab goes through the dashboard in the order it is laid out, the bar last.
  app.root->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(app.root.get()));
  // Focus starts on the balance button so the walk through the dashboard begins at a known stop.
  qobject_cast<QWidget*>(findNode(window, QAccessible::Button, "500 tokens")->object())->setFocus(Qt::TabFocusReason);
  QStringList dashboardOrder;
  // Seven Tabs are taken but only six stops are compared. If the activity list is present, its
  // stop is dropped and six remain; if not, the seventh stop is ignored.
  for (int i = 0; i < 7; ++i) {
    const QString stop = describeNode(treeOf(QApplication::focusWidget()));
    // The activity list, where there is one, is a stop of its own so its rows can be scrolled.
    if (stop != "filler \"RECENT ACTIVITY\"") dashboardOrder << stop;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  // The sixth stop is the balance button again, showing Tab wraps from the bar back to the start.
  QCOMPARE(dashboardOrder.mid(0, 6),
           QStringList({"button \"500 tokens\"", "button \"Hello, " + user + "\"", "button \"Send\"",
                        "button \"Receive\"", "tab list \"\"", "button \"500 tokens\""}));

  // PROFILE through its tab; the profile's card is a grouping named by the user's name.
  QVERIFY(press(findNode(window, QAccessible::PageTab, "PROFILE")));
  QVERIFY(waitFor(window, QAccessible::Button, "SIGN OUT"));
  QVERIFY(isSelected(findNode(window, QAccessible::PageTab, "PROFILE")));
  QVERIFY(!isSelected(findNode(window, QAccessible::PageTab, "HOME")));
  // The profile card's grouping carries the user's name, which comes from the profile store.
  QVERIFY(findNode(window, QAccessible::Grouping, user));
  CHECK_SCREEN(app, "profile tab");

  // The delete dialog is a dialog named by its title; Cancel closes it.
  QVERIFY(press(findNode(window, QAccessible::Button, "DELETE ACCOUNT")));
  QAccessibleInterface* dialog = waitFor(window, QAccessible::Dialog, "Delete Account");
  QVERIFY(dialog);
  // A dialog must report itself as modal.
  QVERIFY(dialog->state().modal);
  CHECK_SCREEN(app, "delete account dialog");
  // The keyboard is in the dialog: Tab cycles through its two actions, Space presses one.
  auto* dialogWidget = qobject_cast<QWidget*>(dialog->object());
  QVERIFY(dialogWidget);
  // The window has to be active for QApplication::focusWidget() to be set, so it is activated
  // again before reading focus.
  app.root->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(app.root.get()));
  // Waits until focus has moved inside the dialog before recording the order.
  QTRY_VERIFY(QApplication::focusWidget() && dialogWidget->isAncestorOf(QApplication::focusWidget()));
  QStringList focusOrder;
  // Three stops, Cancel then Delete then Cancel, show that Tab cycles within the dialog's two
  // buttons.
  for (int i = 0; i < 3; ++i) {
    focusOrder << treeOf(QApplication::focusWidget())->text(QAccessible::Name);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  QCOMPARE(focusOrder, QStringList({"Cancel", "Delete", "Cancel"}));
  // Now on "Delete"; Backtab goes back to "Cancel".
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  QCOMPARE(treeOf(QApplication::focusWidget())->text(QAccessible::Name), QStringLiteral("Cancel"));
  // Space closes the dialog from the keyboard. It is then reopened and closed with an accessible
  // press, so both paths are covered.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  QTRY_VERIFY(!findNode(window, QAccessible::Dialog, "Delete Account"));
  QVERIFY(press(findNode(window, QAccessible::Button, "DELETE ACCOUNT")));
  QVERIFY(waitFor(window, QAccessible::Dialog, "Delete Account"));
  QVERIFY(press(findNode(window, QAccessible::Button, "Cancel")));
  QTRY_VERIFY(!findNode(window, QAccessible::Dialog, "Delete Account"));

  QVERIFY(press(findNode(window, QAccessible::PageTab, "NOTIFICATIONS")));
  QVERIFY(waitFor(window, QAccessible::Button, "MARK ALL READ"));
  QTRY_VERIFY(isSelected(findNode(window, QAccessible::PageTab, "NOTIFICATIONS")));
  // Waits until no progress bar shows, so the notifications have finished loading before the
  // screen check.
  QTRY_VERIFY(!findAll(window, QAccessible::ProgressBar, [](const QString&) { return true; }).size());
  CHECK_SCREEN(app, "notifications tab");

  // The user card opens the menu; its entry is a menu item.
  QVERIFY(press(findNode(window, QAccessible::Button, "Hello, " + user)));
  QVERIFY(waitFor(window, QAccessible::MenuItem, "Sign Out"));
  CHECK_SCREEN(app, "user menu");
  // The open menu has the keyboard on its entry; Tab stays there and Escape closes the menu.
  QTRY_VERIFY(QApplication::focusWidget() &&
              describeNode(treeOf(QApplication::focusWidget())) == QStringLiteral("menu item \"Sign Out\""));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  // After Tab, focus is still on the same entry, so Tab does not leave the open menu.
  QCOMPARE(describeNode(treeOf(QApplication::focusWidget())), QStringLiteral("menu item \"Sign Out\""));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  QTRY_VERIFY(!findNode(window, QAccessible::MenuItem, "Sign Out"));

  // Returning to HOME leaves the dashboard with its Send button for the transfer test.
  QVERIFY(press(findNode(window, QAccessible::PageTab, "HOME")));
  QVERIFY(waitFor(window, QAccessible::Button, "Send"));
  QTRY_VERIFY(isSelected(findNode(window, QAccessible::PageTab, "HOME")));
}

// The order matters. alice_ signs in and walks her tabs, then bob_ signs in. Then come the
// request, the acceptance, the fingerprint, the challenge (failed once, then passed), the upload,
// and the download, whose file hash must match the source.
void AccessibilityTest::signInAndATransferThroughTheTree() {
  signInThroughTheTree(alice_);
  walkTheHomeTabs(alice_);
  signInThroughTheTree(bob_);
  QWidget* a = alice_.window();
  QWidget* b = bob_.window();

  // Alice opens the send page and asks Bob for a transfer.
  QVERIFY(press(findNode(a, QAccessible::Button, "Send")));
  QAccessibleInterface* recipient = waitFor(a, QAccessible::EditableText, "Recipient username");
  QVERIFY(recipient);
  alice_.root->navigator()->finishTransition();
  QVERIFY(waitFor(a, QAccessible::StaticText, "500 tokens"));
  CHECK_SCREEN(alice_, "send page");
  QVERIFY(typeInto(recipient, "bob"));
  QVERIFY(press(findNode(a, QAccessible::Button, "Send Request")));
  QVERIFY(waitFor(a, QAccessible::AlertMessage, "Request sent successfully!"));
  // Matches the card text, for example "To: bob ID: 42 Pending", and not the grouping's name.
  auto toBobPending = [](const QString& n) { return n.startsWith("To: bob ID: ") && n.endsWith("Pending"); };
  QAccessibleInterface* pendingCard = waitForCard(a, QAccessible::Grouping, toBobPending);
  QVERIFY(pendingCard);
  // The grouping's own name is only its first line. The ID and status are in its labels.
  QCOMPARE(pendingCard->text(QAccessible::Name), QStringLiteral("To: bob"));
  CHECK_SCREEN(alice_, "send page with the new request");
  QString transferId;
  {
    const QString card = cardText(pendingCard);
    // Captures the first run of non-space characters after "ID: ", which is the transfer's ID on
    // the card.
    const QRegularExpressionMatch m = QRegularExpression("ID: (\\S+)").match(card);
    QVERIFY(m.hasMatch());
    transferId = m.captured(1);
  }
  // Builds a card predicate for one status of this transfer. For example, rowOf("Accepted")
  // matches any card text that contains "ID: " plus the ID and ends in "Accepted".
  auto rowOf = [&](const QString& status) {
    return [transferId, status](const QString& n) { return n.contains("ID: " + transferId) && n.endsWith(status); };
  };

  // Bob opens the receive page, finds the request and accepts it.
  QVERIFY(press(findNode(b, QAccessible::Button, "Receive")));
  QVERIFY(waitFor(b, QAccessible::Button, "Refresh"));
  bob_.root->navigator()->finishTransition();
  QVERIFY(press(findNode(b, QAccessible::Button, "Refresh")));
  // Bob's rows are leaf buttons, so cardText reads their name, which holds all of the row's texts.
  QAccessibleInterface* row = waitForCard(b, QAccessible::Button, [&](const QString& n) {
    return n.startsWith("From: alice ID: " + transferId) && n.endsWith("Pending");
  });
  QVERIFY(row);
  CHECK_SCREEN(bob_, "receive page");
  QVERIFY(press(row));
  QVERIFY(waitFor(b, QAccessible::Button, "Accept"));
  bob_.root->navigator()->finishTransition();
  QVERIFY(findNode(b, QAccessible::Button, "Reject"));
  CHECK_SCREEN(bob_, "pending request");
  QVERIFY(press(findNode(b, QAccessible::Button, "Accept")));
  QVERIFY(waitFor(b, QAccessible::Dialog, "Transfer accepted successfully!"));
  CHECK_SCREEN(bob_, "accept dialog");
  QVERIFY(press(findNode(b, QAccessible::Button, "OK")));

  // The fingerprint: 32 labels, each its number and its two characters.
  static const QRegularExpression cellForm("^(\\d\\d): (.{2})$");
  auto isCell = [](const QString& n) { return cellForm.match(n).hasMatch(); };
  // Waits for exactly 32 cells, since the fingerprint fills in after the accept dialog closes.
  QTRY_COMPARE_WITH_TIMEOUT(findAll(b, QAccessible::StaticText, isCell).size(), 32, waitMs);
  // QStringList(32) holds 32 empty strings. Each cell fills the slot for its number, and none may
  // stay empty afterwards.
  QStringList bobCells(32);
  for (QAccessibleInterface* cell : findAll(b, QAccessible::StaticText, isCell)) {
    const QRegularExpressionMatch m = cellForm.match(cell->text(QAccessible::Name));
    bobCells[m.captured(1).toInt() - 1] = m.captured(2);
  }
  QVERIFY(!bobCells.contains(QString()));
  QVERIFY(findNode(b, QAccessible::StaticText, "Public Key Fingerprint"));
  CHECK_SCREEN(bob_, "accepted request with its fingerprint");

  // Back on his list, Bob's accepted request opens on its fingerprint again.
  QVERIFY(press(findNode(b, QAccessible::Button, "Close")));
  QVERIFY(waitFor(b, QAccessible::Button, "Refresh"));
  bob_.root->navigator()->finishTransition();
  QVERIFY(press(findNode(b, QAccessible::Button, "Refresh")));
  QAccessibleInterface* accepted = waitForCard(b, QAccessible::Button, rowOf("Accepted"));
  QVERIFY(accepted);
  CHECK_SCREEN(bob_, "receive page with the accepted request");
  QVERIFY(press(accepted));
  // Reopening from the list must show the same 32 cells, compared number by number with the cells
  // read first.
  QTRY_COMPARE_WITH_TIMEOUT(findAll(b, QAccessible::StaticText, isCell).size(), 32, waitMs);
  bob_.root->navigator()->finishTransition();
  for (QAccessibleInterface* cell : findAll(b, QAccessible::StaticText, isCell)) {
    const QRegularExpressionMatch m = cellForm.match(cell->text(QAccessible::Name));
    QCOMPARE(m.captured(2), bobCells[m.captured(1).toInt() - 1]);
  }
  CHECK_SCREEN(bob_, "accepted request opened from the list");
  QVERIFY(press(findNode(b, QAccessible::Button, "Close")));
  QVERIFY(waitFor(b, QAccessible::Button, "Refresh"));
  bob_.root->navigator()->finishTransition();

  // The challenge: four inputs named by their cell numbers, the rest labels; Check waits for all
  // four. A wrong cell first: the mismatch dialog, whose OK leaves the page.
  static const QRegularExpression numberForm("^\\d\\d$");
  auto isNumber = [](const QString& n) { return numberForm.match(n).hasMatch(); };
  // The first pass spoils one value, gets the mismatch dialog, and OK leaves the page. The second
  // pass types the right values and breaks after Check, staying on the page.
  for (const bool spoil : {true, false}) {
    QVERIFY(press(findNode(a, QAccessible::Button, "Refresh")));
    QAccessibleInterface* card = waitForCard(a, QAccessible::Button, rowOf("Accepted"));
    QVERIFY(card);
    QVERIFY(press(card));
    QTRY_COMPARE_WITH_TIMEOUT(findAll(a, QAccessible::EditableText, isNumber).size(), 4, waitMs);
    alice_.root->navigator()->finishTransition();
    // 28 labels is 32 cells minus the 4 that became inputs.
    QCOMPARE(findAll(a, QAccessible::StaticText, isCell).size(), 28);
    QAccessibleInterface* check = findNode(a, QAccessible::Button, "Check");
    QVERIFY(check);
    // Check stays disabled until all four inputs are filled.
    QVERIFY(check->state().disabled);
    CHECK_SCREEN(alice_, "fingerprint challenge");
    bool first = true;
    for (QAccessibleInterface* input : findAll(a, QAccessible::EditableText, isNumber)) {
      // An input named "05" reads cell 5, at index 4 of bobCells.
      const int cell = input->text(QAccessible::Name).toInt() - 1;
      // Read out aloud, typed in capitals: the input holds it in lower case.
      QString typed = first ? bobCells[cell].toUpper() : bobCells[cell];
      // "zz" replaces the first value, or "yy" when the right value is "zz", so the spoiled value
      // always differs.
      if (spoil && first) typed = bobCells[cell] == "zz" ? "yy" : "zz";
      first = false;
      QVERIFY(typeInto(input, typed));
      // The field's value must equal the lowercased text typed, which covers the uppercase first
      // input.
      QCOMPARE(input->text(QAccessible::Value), typed.toLower());
    }
    QTRY_VERIFY(!findNode(a, QAccessible::Button, "Check")->state().disabled);
    CHECK_SCREEN(alice_, "fingerprint challenge typed");
    QVERIFY(press(findNode(a, QAccessible::Button, "Check")));
    if (!spoil) break;
    QVERIFY(waitFor(a, QAccessible::Dialog, "fingerprint does not Match to your Receiver"));
    CHECK_SCREEN(alice_, "mismatch dialog");
    QVERIFY(press(findNode(a, QAccessible::Button, "OK")));
    // After the mismatch OK, the recipient field shows again, and the loop's next pass starts from
    // Refresh on that page.
    QVERIFY(waitFor(a, QAccessible::EditableText, "Recipient username"));
    alice_.root->navigator()->finishTransition();
  }

  // A 300 KiB source file whose content is computed from each byte's index, so it is the same on
  // every run and its hash can be compared after the download.
  const QString source = work_.filePath("report.pdf");
  {
    QFile f(source);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QByteArray data(300 * 1024, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i) data[i] = char((i * 131 + (i >> 7)) & 0xFF);
    f.write(data);
  }
  // After a passed challenge, the page offers Select File and reports its requirements ready.
  QVERIFY(waitFor(a, QAccessible::Button, "Select File"));
  QVERIFY(findNode(a, QAccessible::StaticText, "All Requirements ready"));
  CHECK_SCREEN(alice_, "ready to choose a file");
  // Set before the press that asks for a file, so the choice returns this path.
  chooser_->file = source;
  QVERIFY(press(findNode(a, QAccessible::Button, "Select File")));
  QAccessibleInterface* sendFile = waitFor(a, QAccessible::Button, "Send File");
  QVERIFY(sendFile);
  QVERIFY(findNode(a, QAccessible::Button, "Change"));
  CHECK_SCREEN(alice_, "file chosen");
  QVERIFY(press(sendFile));
  // After the upload the page closes, back on the list where the card reads "Uploaded".
  QVERIFY(waitForCard(a, QAccessible::Grouping, rowOf("Uploaded"), 300000));
  alice_.root->navigator()->finishTransition();

  // Bob opens the uploaded request and downloads the file.
  QVERIFY(press(findNode(b, QAccessible::Button, "Refresh")));
  QAccessibleInterface* uploaded = waitForCard(b, QAccessible::Button, rowOf("Uploaded"));
  QVERIFY(uploaded);
  QVERIFY(press(uploaded));
  QAccessibleInterface* download = waitFor(b, QAccessible::Button, "Download File");
  QVERIFY(download);
  bob_.root->navigator()->finishTransition();
  QVERIFY(findNode(b, QAccessible::Button, "Back"));
  CHECK_SCREEN(bob_, "file ready for download");
  const QString folder = work_.filePath("bob-downloads");
  // The folder must exist before it is offered as the download target.
  QDir().mkpath(folder);
  chooser_->folder = folder;
  QVERIFY(press(download));
  // The dialog's name holds a line break and the saved path in native separators, so it must be
  // built the same way to match exactly.
  const QString done =
      "File downloaded and decrypted successfully in\n" + QDir::toNativeSeparators(QDir(folder).filePath("report.pdf"));
  QAccessibleInterface* doneDialog = waitFor(b, QAccessible::Dialog, done, 300000);
  QVERIFY(doneDialog);
  CHECK_SCREEN(bob_, "download done dialog");
  QVERIFY(press(findNode(b, QAccessible::Button, "OK")));
  QVERIFY(waitFor(b, QAccessible::Button, "Refresh"));
  // The service marks the transfer downloaded on its own time; Refresh until the list says so.
  QAccessibleInterface* downloaded = nullptr;
  // Each round presses Refresh and waits up to 2 seconds. The loop ends on a match or once waitMs
  // has passed, so it can overrun by up to one round.
  QElapsedTimer patience;
  patience.start();
  while (!downloaded && patience.elapsed() < waitMs) {
    QVERIFY(press(findNode(b, QAccessible::Button, "Refresh")));
    downloaded = waitForCard(b, QAccessible::Grouping, rowOf("Downloaded"), 2000);
  }
  // On failure the whole tree of bob_'s window is printed to show what the list held.
  QVERIFY2(downloaded, qPrintable(dump(b)));
  CHECK_SCREEN(bob_, "receive page with the downloaded request");

  const QString received = QDir(folder).filePath("report.pdf");
  // On failure the folder's entries are listed, to show what was saved instead.
  QVERIFY2(QFile::exists(received), qPrintable(QDir(folder).entryList().join(", ")));
  // Equal SHA-256 hashes show that the decrypted download matches the source byte for byte.
  QCOMPARE(sha(received), sha(source));
}

// Creates the application and runs the slots. The .moc include is needed because the Q_OBJECT
// class is defined in this .cpp file.
QTEST_MAIN(AccessibilityTest)
#include "accessibility_test.moc"
