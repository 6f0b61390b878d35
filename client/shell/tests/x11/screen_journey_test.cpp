// Two whole applications in windows of a real X server, driven through a transfer from Alice to
// Bob, its failures and the notifications it leaves. At every step, and many times while each
// snack bar, dialog and page transition shows, what the server shows for each window must be
// what Qt renders for that window in the same state. The backdrops hold still, so the two can
// be compared; their frames keep running as ever.

#include <devservice_testing/DevService.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QScopeGuard>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>

#include "app/SnackBarHost.h"
#include "controls/AnimatedBackground.h"
#include "controls/BackdropProbe.h"
#include "controls/Buttons.h"
#include "controls/PaintCache.h"
#include "controls/StatusChip.h"
#include "crypto_bindings/CryptoBindings.h"
#include "home/HomeShell.h"
#include "home/NotificationsPage.h"
#include "home/ProfileTab.h"
#include "support/Drive.h"
#include "support/ImageCompare.h"
#include "support/TestApp.h"
#include "transfer/IncomingRequestPage.h"
#include "transfer/IncomingRequestsPage.h"
#include "transfer/ReceiverDownloadPage.h"
#include "transfer/SendRequestPage.h"
#include "transfer/SenderTransferPage.h"

using namespace palvex;
using namespace palvex::testing;

namespace {

constexpr int waitMs = kDriveWaitMs;
constexpr int kTolerance = 2;

using App = TestApp;

// The server's pixels of `window` against what Qt renders for it, once the repaints that are
// due have gone out; nothing runs in between, so both show the same state.
int differenceNow(QWidget* window, QImage* server, QImage* rendered) {
  // A layout that settles or a widget that shows posts its repaint, which posts the window's
  // update in turn; a few rounds see every one of them out. No timer runs meanwhile.
  for (int round = 0; round < 4; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
  }
  *server = windowPixels(window);
  // Painted from scratch, so a kept painting that outlived a change shows as a difference.
  setPaintCachesBypassed(true);
  *rendered = window->grab().toImage();
  setPaintCachesBypassed(false);
  return largestDifference(*server, *rendered);
}

// The same, where a repaint that a busy machine put off (a list rebuilt by a timer, a layout
// that settles in steps) may take some event-loop turns to reach the server: the screen must
// show what Qt renders within a fraction of a second, far less than any snack bar, dialog or
// list stays. Where it does not, both pictures are kept for a look.
int screenDifference(QWidget* window, const QString& step) {
  constexpr int kSettleMs = 300;
  QImage server;
  QImage rendered;
  int difference = differenceNow(window, &server, &rendered);
  QElapsedTimer settling;
  settling.start();
  while (difference > kTolerance && settling.elapsed() < kSettleMs) {
    QTest::qWait(10);
    difference = differenceNow(window, &server, &rendered);
  }
  if (difference > kTolerance) {
    static int kept = 0;
    const QString folder = QDir::temp().filePath(QStringLiteral("palvex-screen-diffs"));
    QDir().mkpath(folder);
    const QString stem = QStringLiteral("%1/%2-%3")
                             .arg(folder)
                             .arg(++kept, 3, 10, QLatin1Char('0'))
                             .arg(QString(step).replace(' ', '-'));
    server.save(stem + QStringLiteral("-server.png"));
    rendered.save(stem + QStringLiteral("-qt.png"));
  }
  return difference;
}

QPointer<QGraphicsOpacityEffect> snackFade(App& app) {
  return app.root->snackBars()->findChild<QGraphicsOpacityEffect*>();
}

}  // namespace

class ScreenJourneyTest : public QObject, TwoPeopleTest {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void requestsThatFailShowTheirSnackBars();
  void aRequestIsSentAndAccepted();
  void theFileGoesUpAfterARefusal();
  void theFileComesDown();
  // A download attempt uses up the receiver's identity, so the cut one is of another transfer.
  void aCutDownloadShowsItsFailure();
  void notificationsShowInTheirCards();
  // A third user, named with the service's longest name in its widest letters, opens PROFILE.
  void aLongNameShowsInsideTheProfile();

 private:
  void startApp(App& app, const devservice_testing::User& user, QPoint at);
  // Both windows, now.
  void compareScreens(const QString& step);
  // Runs the event loop until `done`, comparing both windows every `everyMs`.
  void compareUntil(const std::function<bool()>& done, const QString& step, int timeoutMs = waitMs, int everyMs = 5);
  // From the moment the snack bar with `text` shows in `app` until it has gone: both windows at
  // every turn, as it fades in, stays and fades out.
  void watchSnackBar(App& app, const QString& text);
  void request(const QString& receiver, const QString& answer);
  QSet<QString> sentIds();
  TransferRow* incomingRow(int section, const QString& transferId);
  SentTransferCard* sentCard(const QString& transferId);
  void closePage(App& app);
  void goBack(App& app);
  // Alice asks, Bob accepts: sets transferId_ and cells_.
  void requestAndAccept();
  // Alice answers the challenge and sends a file, the first time refused for want of tokens.
  void sendFile(bool refusedFirst);
  // Bob downloads it, whole or cut off halfway.
  void download(bool cut);

  QList<App*> compared_{&alice_, &bob_};  // the windows every step compares
  QString transferId_;
  QStringList cells_;  // the fingerprint Bob's page showed
  QString downloads_;
};

void ScreenJourneyTest::initTestCase() {
  QVERIFY(work_.isValid());
  QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
  BackdropProbe::holdStill(true);
  useCryptoLibraryFile(QStringLiteral(PALVEX_TEST_CRYPTO_LIBRARY));
  startService({.users = {}, .faults = true});
  // Side by side: the server keeps no pixels of a window that another one covers.
  startApp(alice_, aliceUser_, QPoint(0, 0));
  startApp(bob_, bobUser_, QPoint(470, 0));
  QTRY_VERIFY_WITH_TIMEOUT(screenDifference(alice_.window(), "login") <= kTolerance, waitMs);
  signIn(alice_, *service_);
  signIn(bob_, *service_);
  for (App* app : {&alice_, &bob_}) app->nav()->replaceAll(new HomeShell(app->name), PageTransition::None);
  compareUntil([&] { return !alice_.top()->findChildren<GlowButton*>().isEmpty(); }, "home");
  // The dashboard opens the transfer screens, each sliding up over the shell.
  click(glowButton(alice_.top(), "Send"));
  click(glowButton(bob_.top(), "Receive"));
  compareUntil(
      [&] { return qobject_cast<SendRequestPage*>(alice_.top()) && qobject_cast<IncomingRequestsPage*>(bob_.top()); },
      "opening the transfer pages");
  compareUntil([&] { return !alice_.nav()->isTransitioning() && !bob_.nav()->isTransitioning(); },
               "transfer pages sliding up");
  compareScreens("transfer pages");
}

void ScreenJourneyTest::cleanupTestCase() {
  closeAll();
  BackdropProbe::holdStill(false);
}

void ScreenJourneyTest::startApp(App& app, const devservice_testing::User& user, QPoint at) {
  QVERIFY(startWindow(app, user));
  app.root->move(at);
  QTRY_COMPARE_WITH_TIMEOUT(app.root->windowHandle()->position(), at, waitMs);
}

void ScreenJourneyTest::compareScreens(const QString& step) {
  if (QTest::currentTestFailed()) return;  // the first fault is the one to read
  for (App* app : compared_) {
    const int difference = screenDifference(app->window(), app->name + "-" + step);
    QVERIFY2(difference <= kTolerance,
             qPrintable(QStringLiteral("%1, %2: the server's pixels differ from Qt's by %3 of 255")
                            .arg(app->name, step)
                            .arg(difference)));
  }
}

void ScreenJourneyTest::compareUntil(const std::function<bool()>& done, const QString& step, int timeoutMs,
                                     int everyMs) {
  if (QTest::currentTestFailed()) return;  // the first fault is the one to read
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < timeoutMs) {
    compareScreens(step);
    if (QTest::currentTestFailed()) return;
    QTest::qWait(everyMs);
  }
  QVERIFY2(done(), qPrintable(step));
  compareScreens(step);
}

void ScreenJourneyTest::watchSnackBar(App& app, const QString& text) {
  if (QTest::currentTestFailed()) return;  // the first fault is the one to read
  SnackBarHost* snacks = app.root->snackBars();
  auto showing = [&] { return snacks->current() && snacks->current()->text == text; };
  compareUntil(showing, "waiting for \"" + text + "\"");
  if (QTest::currentTestFailed()) return;
  const QPointer<QGraphicsOpacityEffect> fade = snackFade(app);
  QVERIFY(fade);
  int fadingIn = 0;
  int staying = 0;
  int fadingOut = 0;
  bool stood = false;
  QElapsedTimer waited;
  waited.start();
  while (showing() && waited.elapsed() < waitMs) {
    const qreal opacity = fade->opacity();
    if (opacity >= 1) {
      stood = true;
      ++staying;
    } else if (opacity > 0) {
      ++(stood ? fadingOut : fadingIn);
    }
    compareScreens(QStringLiteral("\"%1\" at opacity %2").arg(text).arg(opacity, 0, 'f', 2));
    if (QTest::currentTestFailed()) return;
    QTest::qWait(staying > 0 ? 40 : 5);
  }
  QVERIFY(!showing());
  // The fades last a quarter of a second; a machine busy enough to skip them entirely still
  // shows the bar while it stays.
  QVERIFY2(staying > 3, qPrintable(QStringLiteral("%1 %2 %3").arg(fadingIn).arg(staying).arg(fadingOut)));
  compareScreens("after \"" + text + "\"");
}

void ScreenJourneyTest::request(const QString& receiver, const QString& answer) {
  if (QTest::currentTestFailed()) return;  // the first fault is the one to read
  auto* page = qobject_cast<SendRequestPage*>(alice_.top());
  QVERIFY(page);
  QLineEdit* field = page->form()->field();
  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, receiver);
  compareScreens("typed " + receiver);
  click(page->form()->button());
  watchSnackBar(alice_, answer);
}

QSet<QString> ScreenJourneyTest::sentIds() {
  QSet<QString> ids;
  const auto& state = alice_.stores->sentTransfersProvider().state();
  if (!state.hasValue()) return ids;
  for (const QJsonValue& v : state.value()) ids.insert(v.toObject().value("transferId").toString());
  return ids;
}

SentTransferCard* ScreenJourneyTest::sentCard(const QString& transferId) {
  return sentCardOf(alice_.top(), transferId);
}

TransferRow* ScreenJourneyTest::incomingRow(int section, const QString& transferId) {
  return incomingRowOf(bob_.top(), section, transferId);
}

void ScreenJourneyTest::closePage(App& app) {
  if (QTest::currentTestFailed()) return;  // the first fault is the one to read
  Page* page = app.top();
  QVERIFY(page);
  click(glowButton(page, "Close"));
  compareUntil([&] { return app.top() != page && !app.nav()->isTransitioning(); }, "closing a page");
}

void ScreenJourneyTest::requestsThatFailShowTheirSnackBars() {
  request("alice", "You can't request to yourself");
  request("nobody-by-that-name", "Receiver not found");
}

void ScreenJourneyTest::aRequestIsSentAndAccepted() { requestAndAccept(); }

void ScreenJourneyTest::theFileGoesUpAfterARefusal() { sendFile(true); }

void ScreenJourneyTest::theFileComesDown() { download(false); }

void ScreenJourneyTest::aCutDownloadShowsItsFailure() {
  requestAndAccept();
  sendFile(false);
  download(true);
}

void ScreenJourneyTest::goBack(App& app) {
  if (QTest::currentTestFailed()) return;
  Page* page = app.top();
  QVERIFY(page);
  click(shown<IconButton>(page, [](IconButton* b) { return b->accessibleName() == "Back"; }));
  compareUntil([&] { return app.top() != page && !app.nav()->isTransitioning(); }, "going back");
}

void ScreenJourneyTest::requestAndAccept() {
  if (QTest::currentTestFailed()) return;
  const QSet<QString> before = sentIds();
  request("bob", "Request sent successfully!");
  compareUntil(
      [&] {
        const QSet<QString> added = sentIds() - before;
        transferId_ = added.isEmpty() ? QString() : *added.begin();
        return !transferId_.isEmpty() && sentCard(transferId_);
      },
      "the new request in the list");

  // Bob accepts it.
  auto* list = qobject_cast<IncomingRequestsPage*>(bob_.top());
  QVERIFY(list);
  click(pushButton(list, "Refresh"));
  compareUntil([&] { return incomingRow(0, transferId_) && incomingRow(0, transferId_)->isVisible(); },
               "the request arrives");
  QVERIFY(!QTest::currentTestFailed());
  click(incomingRow(0, transferId_));
  compareUntil([&] { return qobject_cast<IncomingRequestPage*>(bob_.top()) && !bob_.nav()->isTransitioning(); },
               "opening the request");
  auto* incoming = qobject_cast<IncomingRequestPage*>(bob_.top());
  QVERIFY(incoming);
  click(pushButton(incoming, "Accept"));
  compareUntil([&] { return dialogShows(bob_.dialogs(), "Transfer accepted successfully!"); }, "accepting");
  for (int i = 0; i < 10; ++i) {
    compareScreens("the accept dialog");
    QTest::qWait(30);
  }
  QVERIFY(!QTest::currentTestFailed());
  click(glowButton(bob_.dialogs()->top()->content(), "OK"));
  compareUntil([&] { return incoming->fingerprint().has_value() && bob_.dialogs()->count() == 0; }, "the fingerprint");
  cells_ =
      visible<FingerprintGrid>(incoming).value(0) ? visible<FingerprintGrid>(incoming).first()->cells() : QStringList();
  QCOMPARE(cells_.size(), 32);
  closePage(bob_);
}

void ScreenJourneyTest::sendFile(bool refusedFirst) {
  QVERIFY(!QTest::currentTestFailed());
  QVERIFY(!transferId_.isEmpty());
  // Alice answers the challenge.
  QVERIFY(!QTest::currentTestFailed());
  auto* sendPage = qobject_cast<SendRequestPage*>(alice_.top());
  QVERIFY(sendPage);
  sendPage->refreshSentTransfers();
  compareUntil(
      [&] {
        return sentCard(transferId_) && sentCard(transferId_)->isTappable() && sentCard(transferId_)->isVisible();
      },
      "the accepted request");
  click(sentCard(transferId_));
  compareUntil(
      [&] {
        auto* page = qobject_cast<SenderTransferPage*>(alice_.top());
        return page && !page->isLoading() && !alice_.nav()->isTransitioning();
      },
      "opening the accepted transfer");
  auto* sender = qobject_cast<SenderTransferPage*>(alice_.top());
  QVERIFY(sender);
  for (int cell : sender->challengeCells()) {
    QLineEdit* field = sender->challengeField(cell);
    QVERIFY(field);
    field->setFocus();
    QTest::keyClicks(field, cells_.value(cell));
    compareScreens("a challenge cell typed");
  }
  click(sender->checkButton());
  compareUntil([&] { return sender->isVerified(); }, "the challenge checked");
  const QString source = work_.filePath("report.bin");
  {
    QFile f(source);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(3 << 20, 'r'));
  }
  chooser_->file = source;
  click(glowButton(sender, "Select File"));
  compareUntil([&] { return sender->selectedFilePath() == source; }, "the file chosen");

  if (refusedFirst) {
    // The service says the tokens do not suffice.
    devservice_testing::Fault refused;
    refused.path = "/api/transfer/upload-chunked/*";
    refused.method = "POST";
    refused.status = 402;
    refused.body = R"({"message":"no tokens"})";
    refused.contentType = "application/json";
    service_->injectFault(refused);
    click(glowButton(sender, "Send File"));
    watchSnackBar(alice_, "Insufficient tokens for this upload.");
    compareUntil([&] { return alice_.dialogs()->count() == 0 && glowButton(sender, "Send File"); },
                 "after the refused upload");
  }

  // Sent again, with a progress dialog on the way.
  QPointer<SenderTransferPage> guard(sender);
  click(glowButton(sender, "Send File"));
  compareUntil([&] { return !guard || !guard->isShown(); }, "uploading", 300000, 50);
  watchSnackBar(alice_, "File uploaded successfully!");
}

void ScreenJourneyTest::download(bool cut) {
  QVERIFY(!QTest::currentTestFailed());
  QVERIFY(!transferId_.isEmpty());
  auto* lists = qobject_cast<IncomingRequestsPage*>(bob_.top());
  QVERIFY(lists);
  lists->refreshIncomingLists();
  compareUntil(
      [&] {
        TransferRow* row = incomingRow(1, transferId_);
        const QList<StatusChip*> chips = row ? visible<StatusChip>(row) : QList<StatusChip*>();
        return row && row->isVisible() && !chips.isEmpty() && chips.first()->look().label == "Uploaded";
      },
      "the uploaded file");
  QVERIFY(!QTest::currentTestFailed());
  click(incomingRow(1, transferId_));
  compareUntil([&] { return qobject_cast<ReceiverDownloadPage*>(bob_.top()) && !bob_.nav()->isTransitioning(); },
               "opening the download");
  auto* page = qobject_cast<ReceiverDownloadPage*>(bob_.top());
  QVERIFY(page);
  const QString folder = work_.filePath("bob-downloads-" + transferId_);
  chooser_->folder = folder;
  if (cut) {
    devservice_testing::Fault fault;
    fault.path = "/api/transfer/download/*";
    fault.method = "GET";
    fault.cut = true;
    service_->injectFault(fault);
  }
  click(glowButton(page, "Download File"));
  if (cut) {
    SnackBarHost* snacks = bob_.root->snackBars();
    compareUntil([&] { return snacks->current().has_value(); }, "downloading until the cut", 300000, 50);
    QVERIFY(!QTest::currentTestFailed());
    QCOMPARE(snacks->current()->background, std::optional<QColor>(QColor(0xF4, 0x43, 0x36)));
    watchSnackBar(bob_, snacks->current()->text);
    compareUntil([&] { return !page->isBusy() && bob_.dialogs()->count() == 0; }, "after the cut download");
    goBack(bob_);
    return;
  }
  compareUntil(
      [&] {
        return dialogShows(bob_.dialogs(), "File downloaded and decrypted successfully in\n" +
                                               QDir::toNativeSeparators(QDir(folder).filePath("report.bin")));
      },
      "downloading", 300000, 50);
  for (int i = 0; i < 10; ++i) {
    compareScreens("the download dialog");
    QTest::qWait(30);
  }
  QPointer<ReceiverDownloadPage> guard(page);
  QVERIFY(!QTest::currentTestFailed());
  click(pushButton(bob_.dialogs()->top()->content(), "OK"));
  compareUntil([&] { return (!guard || !guard->isShown()) && !bob_.nav()->isTransitioning(); }, "back to the list");
  QVERIFY(QFile::exists(QDir(folder).filePath("report.bin")));
}

void ScreenJourneyTest::notificationsShowInTheirCards() {
  // Back on Bob's home shell: its NOTIFICATIONS tab holds what the transfers left.
  goBack(bob_);
  QVERIFY(!QTest::currentTestFailed());
  auto* shell = qobject_cast<HomeShell*>(bob_.top());
  QVERIFY(shell);
  BottomNavBar* bar = shell->navBar();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->itemRect(2).center());
  auto page = [&] { return qobject_cast<NotificationsPage*>(shell->currentTab()); };
  compareUntil([&] { return page() && page()->body() == NotificationsPage::Body::List && page()->items().size() >= 2; },
               "the notifications");
  QVERIFY(!QTest::currentTestFailed());
  const int count = int(page()->items().size());

  click(page()->items().first());
  compareUntil([&] { return page()->items().first()->isExpanded(); }, "a notification opened");
  for (int i = 0; i < 10; ++i) {
    compareScreens("a notification opening");
    QTest::qWait(30);
  }

  click(page()->items().last()->deleteControl());
  compareUntil([&] { return int(page()->items().size()) == count - 1; }, "a notification deleted");
  for (int i = 0; i < 10; ++i) {
    compareScreens("after the delete");
    QTest::qWait(30);
  }

  QVERIFY(!QTest::currentTestFailed());
  QTRY_VERIFY_WITH_TIMEOUT(page()->showsMarkAllRead(), waitMs);
  click(page()->markAllReadControl());
  compareUntil([&] { return !page()->showsMarkAllRead(); }, "all marked read");
  for (int i = 0; i < 10; ++i) {
    compareScreens("after mark all read");
    QTest::qWait(30);
  }
}

void ScreenJourneyTest::aLongNameShowsInsideTheProfile() {
  const devservice_testing::User wide{std::string(64, 'W'), "wide-password-1", 100};
  service_->addUser(wide);
  App carol;
  startApp(carol, wide, QPoint(830, 0));
  QVERIFY(!QTest::currentTestFailed());
  compared_ = {&carol};
  auto restore = qScopeGuard([&] {
    compared_ = {&alice_, &bob_};
    carol.root.reset();
    carol.stores.reset();
  });
  signIn(carol, *service_);
  carol.nav()->replaceAll(new HomeShell(carol.name), PageTransition::None);
  auto* shell = qobject_cast<HomeShell*>(carol.top());
  QVERIFY(shell);
  compareUntil([&] { return !shell->findChildren<GlowButton*>().isEmpty(); }, "the long name's home");
  QVERIFY(!QTest::currentTestFailed());

  BottomNavBar* bar = shell->navBar();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->itemRect(0).center());
  auto view = [&]() -> ProfileView* {
    auto* tab = qobject_cast<ProfileTab*>(shell->currentTab());
    return tab && tab->profileView() && tab->profileView()->isVisible() ? tab->profileView() : nullptr;
  };
  compareUntil([&] { return view() != nullptr; }, "the long name's profile");
  QVERIFY(!QTest::currentTestFailed());
  QCOMPARE(view()->fields().username, carol.name);
  for (int i = 0; i < 10; ++i) {
    compareScreens("the long name's profile");
    QTest::qWait(30);
  }
  // The card keeps inside the window what the screen was compared for.
  const QRect window = carol.window()->rect();
  const QRect card(view()->mapTo(carol.window(), QPoint(0, 0)), view()->size());
  QVERIFY2(window.left() <= card.left() && card.right() <= window.right(),
           qPrintable(QStringLiteral("the profile card spans x %1..%2").arg(card.left()).arg(card.right())));
}

QTEST_MAIN(ScreenJourneyTest)
#include "screen_journey_test.moc"
