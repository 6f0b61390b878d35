/*
 * Registers screenshots of the login page and the TOTP code page in their various states. Each
 * shot builds a holder widget that owns its own StoreContainer and an AppRoot whose first page is
 * the login page. The prepare step then fills fields, submits, shows an error, switches to
 * sign-up, or pushes a TotpVerificationPage without animation. Some steps then wait so that
 * animations reach the frame being grabbed.
 */
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QVBoxLayout>

#include "app/AppRoot.h"
#include "app/PageNavigator.h"
#include "auth/LoginPage.h"
#include "auth/TotpVerificationPage.h"
#include "controls/Async.h"
#include "shots/Shots.h"
#include "state/StoreContainer.h"

namespace palvex::shots {

namespace {

// Spins the event loop in 5 ms slices for `ms` milliseconds, so timers and animations move on
// before the grab.
void wait(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The window's root on stores of its own, with the login page as its first page.
QWidget* window() {
  auto* holder = new QWidget;
  // Parented to the holder, so the stores live as long as the root that reads them.
  auto* stores = new StoreContainer(holder);
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new AppRoot(*stores));
  return holder;
}

AppRoot* rootOf(QWidget* w) { return w->findChild<AppRoot*>(); }
// value(0) gives null on an empty stack, and qobject_cast gives null when the first page is not a
// LoginPage.
LoginPage* loginOf(QWidget* w) { return qobject_cast<LoginPage*>(rootOf(w)->navigator()->pages().value(0)); }

TotpVerificationPage* pushTotp(QWidget* w) {
  // The verify callback finishes at once and does nothing with the code it is given.
  auto* page = new TotpVerificationPage(QStringLiteral("token"),
                                        [](QString, std::optional<QString>) -> QCoro::Task<void> { co_return; });
  rootOf(w)->navigator()->push(page, PageTransition::None);
  return page;
}

const Registrar registrar([] {
  add({"login_idle", {450, 800}, window, nullptr});

  // Submits with a username but no password, so the shot shows the page's reaction to the missing
  // field.
  add({"login_password_missing", {450, 800}, window, [](QWidget* w) {
         LoginPage* page = loginOf(w);
         page->usernameField()->setText("alice");
         page->passwordField()->setFocus();
         launchDetached(page->submitLogin());
       }});

  add({"login_validation_messages", {450, 800}, window, [](QWidget* w) {
         LoginPage* page = loginOf(w);
         page->usernameField()->setText("   ");
         launchDetached(page->submitLogin());
       }});

  add({"login_error_snackbar", {450, 800}, window, [](QWidget* w) {
         LoginPage* page = loginOf(w);
         page->usernameField()->setText("alice");
         page->passwordField()->setText("wrong");
         page->showLoginError("Invalid username or password");
         // The 400 ms wait lets the error's snack bar animate in.
         wait(400);
       }});

  add({"login_switching_to_signup", {450, 800}, window, [](QWidget* w) {
         loginOf(w)->setLoginMode(false);
         // This shot waits 200 ms into the switch; the sign-up shot below waits 500 ms.
         wait(200);
       }});

  add({"login_signup_mode", {450, 800}, window, [](QWidget* w) {
         loginOf(w)->setLoginMode(false);
         wait(500);
       }});

  add({"totp_empty", {450, 800}, window, [](QWidget* w) { pushTotp(w); }});

  add({"totp_typing", {450, 800}, window, [](QWidget* w) {
         TotpVerificationPage* page = pushTotp(w);
         page->digitBox(0)->setText("4");
         page->digitBox(1)->setText("7");
         page->digitBox(2)->setFocus();
       }});

  add({"totp_five_boxes_error", {450, 800}, window, [](QWidget* w) {
         TotpVerificationPage* page = pushTotp(w);
         // Only five digit boxes are filled before submitting.
         for (int i = 0; i < 5; ++i) page->digitBox(i)->setText(QString::number(i + 1));
         launchDetached(page->submitTotpCode());
       }});
});

}  // namespace

}  // namespace palvex::shots
