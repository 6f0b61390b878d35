// Alice sends a file to Bob through two complete applications in one process: each with its own
// stores, profile and token store, against a real devservice and the real crypto library.

#include <devservice_testing/DevService.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "RunTask.h"
#include "api/ServiceApi.h"
#include "app/AppRoot.h"
#include "app/DialogHost.h"
#include "app/PageNavigator.h"
#include "app/SnackBarHost.h"
#include "controls/AnimatedDotsText.h"
#include "controls/Buttons.h"
#include "controls/StatusChip.h"
#include "controls/TextView.h"
#include "crypto_bindings/CryptoBindings.h"
#include "home/HomeShell.h"
#include "state/StoreContainer.h"
#include "support/Drive.h"
#include "support/LayoutCheck.h"
#include "support/TestApp.h"
#include "transfer/IncomingRequestPage.h"
#include "transfer/IncomingRequestsPage.h"
#include "transfer/ReceiverDownloadPage.h"
#include "transfer/SendRequestPage.h"
#include "transfer/SenderTransferPage.h"
#include "transfer/TransferCommon.h"

using namespace palvex;

namespace {

constexpr int waitMs = testing::kDriveWaitMs;

using testing::await;
using testing::click;
using testing::dialogShows;
using testing::dialogTexts;
using testing::glowButton;
using testing::pushButton;
using testing::shown;
using testing::showsText;
using testing::showsTextNow;
using testing::visible;
using testing::voidAsBool;

using App = testing::TestApp;
using testing::ScriptedChooser;

// The label of the first status chip shown in a row or card; empty while a rebuild has not shown it.
QString chipLabel(QWidget* root) {
  // Returns an empty label for a null row, so wait conditions can call it before the row exists;
  // an empty label never equals a chip text such as "Uploaded" or "Downloaded".
  if (!root) return {};
  const QList<StatusChip*> chips = visible<StatusChip>(root);
  return chips.isEmpty() ? QString() : chips.first()->look().label;
}

// Both windows, as a person sees them now.
QStringList layoutProblemsOf(std::initializer_list<const App*> apps) {
  QStringList problems;
  for (const App* app : apps) {
    // Each problem is prefixed with the window's user name, so a failure message tells which of
    // the two windows broke.
    for (const QString& p : uitest::layoutProblems(app->root.get())) problems << app->name + ": " + p;
  }
  return problems;
}

// Uses the members alice_ and bob_, so it only works inside TwoPeopleTest methods. QVERIFY2
// returns from the enclosing function on failure, and the do-while(false) makes the macro one
// statement.
#define VERIFY_LAYOUTS()                                                       \
  do {                                                                         \
    const QStringList palvexProblems = layoutProblemsOf({&alice_, &bob_});     \
    QVERIFY2(palvexProblems.isEmpty(), qPrintable(palvexProblems.join('\n'))); \
  } while (false)

// Runs the event loop until `done`, checking both windows on every turn and noting what the
// topmost dialog of `app` showed meanwhile.
#define WAIT_WITH_LAYOUTS(done, timeoutMs, app, seen)                  \
  do {                                                                 \
    QElapsedTimer palvexWaited;                                        \
    palvexWaited.start();                                              \
    while (!(done) && palvexWaited.elapsed() < (timeoutMs)) {          \
      VERIFY_LAYOUTS();                                                \
      if ((app).dialogs()->top() && (app).dialogs()->top()->content()) \
        (seen) += dialogTexts((app).dialogs()->top()->content());      \
      QTest::qWait(5);                                                 \
    }                                                                  \
    QVERIFY(done);                                                     \
  } while (false)

// Streams the file through SHA-256 rather than loading it whole. If the file cannot be opened it
// returns an empty array.
QByteArray sha(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData(&f);
  return h.result();
}

}  // namespace

// QtTest runs the private slots in declaration order, and all three tests share the service and
// the two signed-in windows that initTestCase builds. Each test starts a new transfer from Alice's
// send page, so it relies on the test before it leaving Alice on SendRequestPage and Bob on a page
// that backToList or the lists can leave.
class TransferAppTest : public QObject, testing::TwoPeopleTest {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void aliceSendsAFileToBob();
  void aWrongCellEndsTheVisit();
  void aDownloadWithoutTheIdentityShowsTheLibrarysText();

 private:
  void signIn(App& app);
  QString requestTransferThroughThePage();
  QStringList acceptThroughThePages(const QString& transferId);
  SenderTransferPage* openAcceptedTransfer(const QString& transferId);
  void typeCells(SenderTransferPage* page, const QStringList& bobCells, bool spoilOne);
  void uploadFile(SenderTransferPage* page, const QString& path);
  ReceiverDownloadPage* openUploadedTransfer(const QString& transferId);
  TransferRow* incomingRow(int section, const QString& transferId);
  SentTransferCard* sentCard(const QString& transferId);
  void backToList(App& app);
};

void TransferAppTest::initTestCase() {
  QVERIFY(work_.isValid());
  // The crypto library file is chosen before any window is built.
  testing::useCryptoLibraryFile(QStringLiteral(PALVEX_TEST_CRYPTO_LIBRARY));
  startService();
  QVERIFY(startWindow(alice_, aliceUser_));
  QVERIFY(startWindow(bob_, bobUser_));
  signIn(alice_);
  signIn(bob_);
  // Each signed-in user starts on the home shell and opens the transfer screens from its dashboard.
  for (auto [app, action] : {std::pair{&alice_, "Send"}, std::pair{&bob_, "Receive"}}) {
    // Replacing the whole stack drops whatever page the session change showed after sign-in. The
    // dashboard's "Send" or "Receive" button then opens the transfer screen.
    app->nav()->replaceAll(new HomeShell(app->name), PageTransition::None);
    GlowButton* open = glowButton(app->top(), action);
    QVERIFY(open);
    click(open);
  }
  QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<SendRequestPage*>(alice_.top()), waitMs);
  QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<IncomingRequestsPage*>(bob_.top()), waitMs);
  // Ends the page transitions before the layout check, so the windows are checked as they settle.
  alice_.nav()->finishTransition();
  bob_.nav()->finishTransition();
  VERIFY_LAYOUTS();
}

// Closes both windows before the service, as closeAll promises.
void TransferAppTest::cleanupTestCase() { closeAll(); }

void TransferAppTest::signIn(App& app) { testing::signIn(app, *service_); }

SentTransferCard* TransferAppTest::sentCard(const QString& transferId) {
  return testing::sentCardOf(alice_.top(), transferId);
}

TransferRow* TransferAppTest::incomingRow(int section, const QString& transferId) {
  return testing::incomingRowOf(bob_.top(), section, transferId);
}

// Returns the new transfer's id, or an empty string on any failure, so the caller's QVERIFY fails.
// It snapshots the known ids, sends "  bob " with spaces around it, waits for the success
// snackbar, then finds the id absent from the snapshot.
QString TransferAppTest::requestTransferThroughThePage() {
  auto* page = qobject_cast<SendRequestPage*>(alice_.top());
  if (!page) return {};
  const QSet<QString> before = [&] {
    QSet<QString> ids;
    for (const QJsonValue& v : alice_.stores->sentTransfersProvider().state().value())
      ids.insert(v.toObject().value("transferId").toString());
    return ids;
  }();
  QLineEdit* field = page->form()->field();
  field->setFocus();
  QTest::keyClicks(field, "  bob ");
  click(page->form()->button());
  SnackBarHost* snacks = alice_.root->snackBars();
  // QTest macros execute a bare return on failure, which cannot compile in a function returning
  // QString. Each check is therefore wrapped in an immediately invoked lambda: the failure is
  // recorded and the helper carries on to its own guard.
  [&] {
    QTRY_VERIFY_WITH_TIMEOUT(snacks->current() && snacks->current()->text == "Request sent successfully!", waitMs);
  }();
  // The lambda only records the timeout, so the result is checked again here before anything
  // relies on it.
  if (!snacks->current() || snacks->current()->text != "Request sent successfully!") return {};
  snacks->hideCurrent();
  QString id;
  [&] {
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          const auto& state = alice_.stores->sentTransfersProvider().state();
          if (!state.hasValue()) return false;
          for (const QJsonValue& v : state.value()) {
            const QString candidate = v.toObject().value("transferId").toString();
            // If several new ids appear, the last one in the provider's order is taken.
            if (!before.contains(candidate)) id = candidate;
          }
          // Waits for the card to be rendered, not just for the id in the store.
          return !id.isEmpty() && sentCard(id) != nullptr;
        }(),
        waitMs);
  }();
  if (!id.isEmpty()) {
    SentTransferCard* card = sentCard(id);
    if (card) {
      [&] { QCOMPARE(card->directionText(), QStringLiteral("To: bob")); }();
      // Alice cannot open the card until Bob has accepted.
      [&] { QVERIFY(!card->isTappable()); }();
    }
  }
  // A successful send clears the recipient field.
  [&] { QCOMPARE(field->text(), QString()); }();
  return id;
}

// Drives Bob's side of acceptance and returns the 32 fingerprint cells, or a shorter or empty list
// on failure, which the callers' size check catches.
QStringList TransferAppTest::acceptThroughThePages(const QString& transferId) {
  QStringList cells;
  auto* list = qobject_cast<IncomingRequestsPage*>(bob_.top());
  if (!list) return cells;
  QTest::mouseClick(pushButton(list, "Refresh"), Qt::LeftButton);
  // Section 0 of Bob's list holds the pending requests.
  [&] { QTRY_VERIFY_WITH_TIMEOUT(incomingRow(0, transferId) && incomingRow(0, transferId)->isVisible(), waitMs); }();
  TransferRow* row = incomingRow(0, transferId);
  if (!row) return cells;
  [&] { QCOMPARE(row->directionText(), QStringLiteral("From: alice")); }();
  click(row);
  [&] { QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<IncomingRequestPage*>(bob_.top()) != nullptr, waitMs); }();
  auto* page = qobject_cast<IncomingRequestPage*>(bob_.top());
  if (!page) return cells;
  bob_.nav()->finishTransition();
  [&] { QCOMPARE(page->status(), QStringLiteral("pending")); }();
  [&] { VERIFY_LAYOUTS(); }();
  click(pushButton(page, "Accept"));
  QSet<QString> seen;
  [&] {
    // Waits for both the dialog text and its OK button, since clicking needs the button.
    WAIT_WITH_LAYOUTS(dialogShows(bob_.dialogs(), "Transfer accepted successfully!") &&
                          glowButton(bob_.dialogs()->top()->content(), "OK"),
                      waitMs, bob_, seen);
  }();
  [&] {
    QTest::qWait(20);
    VERIFY_LAYOUTS();
  }();
  // Guards against a failed wait that left no dialog to click.
  if (!bob_.dialogs()->top()) return cells;
  click(glowButton(bob_.dialogs()->top()->content(), "OK"));
  [&] { QTRY_VERIFY_WITH_TIMEOUT(page->fingerprint().has_value(), waitMs); }();
  [&] { QCOMPARE(page->status(), QStringLiteral("accepted")); }();
  QTest::qWait(50);
  const QList<FingerprintGrid*> grids = visible<FingerprintGrid>(page);
  // Exactly one grid must be visible; more or none means the page shows something unexpected.
  if (grids.size() != 1) return cells;
  cells = grids.first()->cells();
  [&] { QCOMPARE(cells.size(), 32); }();
  // The grid shows the fingerprint split into cells, so joining them must give it back unchanged.
  [&] { QCOMPARE(cells.join(QString()), *page->fingerprint()); }();
  [&] { QVERIFY(glowButton(page, "Close") != nullptr); }();
  [&] { VERIFY_LAYOUTS(); }();
  return cells;
}

// The card becomes tappable only once Bob's acceptance reaches Alice's refreshed list. The opened
// page must finish loading without error and ask for exactly 4 cells.
SenderTransferPage* TransferAppTest::openAcceptedTransfer(const QString& transferId) {
  auto* list = qobject_cast<SendRequestPage*>(alice_.top());
  if (!list) return nullptr;
  list->refreshSentTransfers();
  [&] {
    QTRY_VERIFY_WITH_TIMEOUT(
        sentCard(transferId) && sentCard(transferId)->isTappable() && sentCard(transferId)->isVisible(), waitMs);
  }();
  SentTransferCard* card = sentCard(transferId);
  if (!card) return nullptr;
  click(card);
  [&] { QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<SenderTransferPage*>(alice_.top()) != nullptr, waitMs); }();
  auto* page = qobject_cast<SenderTransferPage*>(alice_.top());
  if (!page) return nullptr;
  alice_.nav()->finishTransition();
  [&] { QTRY_VERIFY_WITH_TIMEOUT(!page->isLoading(), waitMs); }();
  [&] { QVERIFY(!page->errorText()); }();
  [&] { QCOMPARE(int(page->challengeCells().size()), 4); }();
  [&] { VERIFY_LAYOUTS(); }();
  return page;
}

// Checks that the check button stays disabled until every asked cell is filled. It then types
// Bob's cells into the fields, and with spoilOne makes the first one surely wrong.
void TransferAppTest::typeCells(SenderTransferPage* page, const QStringList& bobCells, bool spoilOne) {
  QVERIFY(page->checkButton());
  QVERIFY(!page->checkButton()->isEnabledForInput());
  bool first = true;
  for (int cell : page->challengeCells()) {
    QLineEdit* field = page->challengeField(cell);
    QVERIFY(field);
    // value() yields an empty string for an index outside the 32 cells, not a crash.
    QString text = bobCells.value(cell);
    // As read out aloud: one cell in capitals, which the input shows in lower case.
    if (first) text = text.toUpper();
    // Picks the replacement by the real cell's first character so it always differs. For example,
    // "0a" becomes "11" and "b3" becomes "00". This overrides the upper-casing for that cell.
    if (spoilOne && first) text = text.front() == QLatin1Char('0') ? "11" : "00";
    first = false;
    field->setFocus();
    QTest::keyClicks(field, text);
    // Every field must show lower case, including the upper-cased first cell.
    QCOMPARE(field->text(), text.toLower());
  }
  QVERIFY(page->checkButton()->isEnabledForInput());
  VERIFY_LAYOUTS();
}

void TransferAppTest::uploadFile(SenderTransferPage* page, const QString& path) {
  click(page->checkButton());
  QTRY_VERIFY_WITH_TIMEOUT(page->isVerified(), waitMs);
  QVERIFY(showsText(page, "All Requirements ready"));
  // The scripted chooser answers the next file dialog with this path.
  chooser_->file = path;
  click(glowButton(page, "Select File"));
  QTRY_VERIFY_WITH_TIMEOUT(page->selectedFilePath() == path, waitMs);
  QTest::qWait(20);
  QVERIFY(showsText(page, "Selected: " + QFileInfo(path).fileName()));
  VERIFY_LAYOUTS();
  // The page may be deleted when it closes after sending, so it is watched through a QPointer.
  QPointer<SenderTransferPage> guard(page);
  click(glowButton(page, "Send File"));
  QSet<QString> seen;
  // Allows up to 300000 ms, since encrypting and uploading a real file takes far longer than the
  // usual wait.
  WAIT_WITH_LAYOUTS(!guard || !guard->isShown(), 300000, alice_, seen);
  QVERIFY2(seen.contains("Encrypting file...") || seen.contains("Uploading file..."),
           qPrintable(QStringList(seen.values()).join(", ")));
  // Every piece but the last shows its share; the last one ends the dialog.
  if (QFileInfo(path).size() > (qint64(10) << 20)) {
    bool percentage = false;
    for (const QString& s : seen) percentage = percentage || s.endsWith('%');
    QVERIFY2(percentage, qPrintable(QStringList(seen.values()).join(", ")));
  }
  // A finished send returns Alice to the send page.
  QVERIFY(qobject_cast<SendRequestPage*>(alice_.top()));
  alice_.nav()->finishTransition();
  VERIFY_LAYOUTS();
}

// Section 1 holds uploaded transfers. The chip check comes first, so incomingRow is known to be
// non-null before isVisible is called on it.
ReceiverDownloadPage* TransferAppTest::openUploadedTransfer(const QString& transferId) {
  auto* list = qobject_cast<IncomingRequestsPage*>(bob_.top());
  if (!list) return nullptr;
  list->refreshIncomingLists();
  [&] {
    QTRY_VERIFY_WITH_TIMEOUT(
        chipLabel(incomingRow(1, transferId)) == "Uploaded" && incomingRow(1, transferId)->isVisible(), waitMs);
  }();
  TransferRow* row = incomingRow(1, transferId);
  if (!row) return nullptr;
  click(row);
  [&] { QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<ReceiverDownloadPage*>(bob_.top()) != nullptr, waitMs); }();
  bob_.nav()->finishTransition();
  [&] { VERIFY_LAYOUTS(); }();
  return qobject_cast<ReceiverDownloadPage*>(bob_.top());
}

void TransferAppTest::backToList(App& app) {
  Page* page = app.top();
  QVERIFY(page);
  GlowButton* close = glowButton(page, "Close");
  QVERIFY(close);
  click(close);
  // Waits until the page is replaced, so the caller sees the list underneath.
  QTRY_VERIFY_WITH_TIMEOUT(app.top() != page, waitMs);
  app.nav()->finishTransition();
}

void TransferAppTest::aliceSendsAFileToBob() {
  const QString id = requestTransferThroughThePage();
  QVERIFY(!id.isEmpty());
  VERIFY_LAYOUTS();
  const QStringList bobCells = acceptThroughThePages(id);
  QCOMPARE(bobCells.size(), 32);

  SenderTransferPage* sender = openAcceptedTransfer(id);
  QVERIFY(sender);
  QCOMPARE(*sender->fingerprint(), bobCells.join(QString()));
  typeCells(sender, bobCells, false);

  const QString source = work_.filePath("holiday-photos.bin");
  {
    QFile f(source);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Twelve 1 MiB blocks make the 12 << 20 byte file checked after download. The pattern mixes
    // the block index i and the offset j, so the blocks differ. For example, in block 0, j=0 gives
    // 0 and j=1 gives 31.
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < 12; ++i) {
      for (int j = 0; j < block.size(); ++j) block[j] = char((j * 31 + i * 7 + (j >> 9)) & 0xFF);
      f.write(block);
    }
  }
  uploadFile(sender, source);

  backToList(bob_);
  ReceiverDownloadPage* download = openUploadedTransfer(id);
  QVERIFY(download);
  QVERIFY(glowButton(download, "Download File"));
  const QString folder = work_.filePath("bob-downloads");
  chooser_->folder = folder;
  click(glowButton(download, "Download File"));
  QSet<QString> seen;
  // The success text names the saved file with native separators, so the expected path is built
  // the same way.
  WAIT_WITH_LAYOUTS(
      dialogShows(bob_.dialogs(), "File downloaded and decrypted successfully in\n" +
                                      QDir::toNativeSeparators(QDir(folder).filePath("holiday-photos.bin"))),
      300000, bob_, seen);
  // Download progress must have shown a size line such as "x MB" at least once.
  bool byteLine = false;
  for (const QString& s : seen) byteLine = byteLine || s.contains(" MB");
  QVERIFY2(byteLine, qPrintable(QStringList(seen.values()).join(", ")));
  QTest::qWait(20);
  VERIFY_LAYOUTS();
  QCOMPARE(chooser_->lastFolderTitle, QStringLiteral("Select folder to save decrypted file"));
  QPointer<ReceiverDownloadPage> guard(download);
  click(pushButton(bob_.dialogs()->top()->content(), "OK"));
  QTRY_VERIFY_WITH_TIMEOUT(!guard || !guard->isShown(), waitMs);
  // Pressing OK closes the download page and returns Bob to his list.
  QVERIFY(qobject_cast<IncomingRequestsPage*>(bob_.top()));
  bob_.nav()->finishTransition();
  VERIFY_LAYOUTS();

  const QString received = QDir(folder).filePath("holiday-photos.bin");
  QVERIFY2(QFile::exists(received), qPrintable(QDir(folder).entryList().join(", ")));
  QCOMPARE(QFileInfo(received).size(), qint64(12) << 20);
  // Equal size and equal SHA-256 show the file came through unchanged.
  QCOMPARE(sha(received), sha(source));

  // A downloaded transfer moves to section 2 and can no longer be opened.
  QTRY_COMPARE_WITH_TIMEOUT(chipLabel(incomingRow(2, id)), QStringLiteral("Downloaded"), waitMs);
  QVERIFY(!incomingRow(2, id)->isTappable());
  // Alice's list only updates after a refresh.
  qobject_cast<SendRequestPage*>(alice_.top())->refreshSentTransfers();
  QTRY_COMPARE_WITH_TIMEOUT(chipLabel(sentCard(id)), QStringLiteral("Downloaded"), waitMs);
  QVERIFY(!sentCard(id)->isTappable());
  VERIFY_LAYOUTS();
}

void TransferAppTest::aWrongCellEndsTheVisit() {
  const QString id = requestTransferThroughThePage();
  QVERIFY(!id.isEmpty());
  VERIFY_LAYOUTS();
  const QStringList bobCells = acceptThroughThePages(id);
  QCOMPARE(bobCells.size(), 32);
  backToList(bob_);

  SenderTransferPage* sender = openAcceptedTransfer(id);
  QVERIFY(sender);
  typeCells(sender, bobCells, true);
  click(sender->checkButton());
  // The wrong first cell makes the check fail with a dialog instead of verifying.
  QTRY_VERIFY_WITH_TIMEOUT(dialogShows(alice_.dialogs(), "fingerprint does not Match to your Receiver"), waitMs);
  QTest::qWait(20);
  VERIFY_LAYOUTS();
  QVERIFY(!sender->isVerified());
  QPointer<SenderTransferPage> guard(sender);
  click(pushButton(alice_.dialogs()->top()->content(), "OK"));
  // Pressing OK closes the sender page, ending the visit.
  QTRY_VERIFY_WITH_TIMEOUT(!guard || !guard->isShown(), waitMs);
  QCOMPARE(alice_.dialogs()->count(), 0);
  QVERIFY(qobject_cast<SendRequestPage*>(alice_.top()));
  // Nothing was sent: the transfer still waits for its file.
  alice_.nav()->finishTransition();
  QTRY_VERIFY_WITH_TIMEOUT(sentCard(id) && sentCard(id)->isTappable(), waitMs);
}

// After a normal upload, Bob's identity for the transfer is destroyed. The download must then fail
// with the library's "Identity not found" text in a red snackbar shown for 10000 ms, and the page
// stays open with its button ready.
void TransferAppTest::aDownloadWithoutTheIdentityShowsTheLibrarysText() {
  const QString id = requestTransferThroughThePage();
  QVERIFY(!id.isEmpty());
  VERIFY_LAYOUTS();
  const QStringList bobCells = acceptThroughThePages(id);
  QCOMPARE(bobCells.size(), 32);
  backToList(bob_);
  SenderTransferPage* sender = openAcceptedTransfer(id);
  QVERIFY(sender);
  typeCells(sender, bobCells, false);
  const QString source = work_.filePath("notes.txt");
  {
    QFile f(source);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("meeting notes\n");
  }
  uploadFile(sender, source);

  // Bob's client loses the identity it made when accepting, as after a restart.
  await(destroyIdentity(id));

  ReceiverDownloadPage* download = openUploadedTransfer(id);
  QVERIFY(download);
  chooser_->folder = work_.filePath("bob-second");
  click(glowButton(download, "Download File"));
  SnackBarHost* snacks = bob_.root->snackBars();
  QSet<QString> seen;
  // Waits for any snackbar, then checks its exact text, colour and duration.
  WAIT_WITH_LAYOUTS(snacks->current().has_value(), 300000, bob_, seen);
  QCOMPARE(snacks->current()->text, "Identity not found: " + id);
  QCOMPARE(snacks->current()->background, std::optional<QColor>(QColor(0xF4, 0x43, 0x36)));
  QCOMPARE(snacks->current()->durationMs, 10000);
  // The page must leave its busy state after the failure, so the button can be pressed again.
  QTRY_VERIFY_WITH_TIMEOUT(!download->isBusy(), waitMs);
  QCOMPARE(bob_.dialogs()->count(), 0);
  QVERIFY(download->isShown());
  QVERIFY(glowButton(download, "Download File"));
  VERIFY_LAYOUTS();
}

QTEST_MAIN(TransferAppTest)
#include "transfer_app_test.moc"
