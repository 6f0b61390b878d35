// The transfer screens on their own: date readings, list rows and sections, and the page
// states that need no service (nobody is signed in, or the stores hold a session only).

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QTimeZone>
#include <QVBoxLayout>
#include <stdexcept>

#include "api/ApiException.h"
#include "api/TokenStore.h"
#include "app/AppRoot.h"
#include "app/DialogHost.h"
#include "app/PageNavigator.h"
#include "app/SnackBarHost.h"
#include "controls/AnimatedDotsText.h"
#include "controls/Async.h"
#include "controls/Buttons.h"
#include "controls/Spinner.h"
#include "controls/StatusChip.h"
#include "controls/TextView.h"
#include "state/StoreContainer.h"
#include "support/ClientSettle.h"
#include "support/LayoutCheck.h"
#include "transfer/IncomingRequestPage.h"
#include "transfer/IncomingRequestsPage.h"
#include "transfer/ReceiverDownloadPage.h"
#include "transfer/SendRequestPage.h"
#include "transfer/SenderTransferPage.h"
#include "transfer/TransferCommon.h"

using namespace palvex;

namespace {

// Exercises the transfer screens with no reachable service: free functions that read dates and
// build row text, list rows and sections built straight from JSON records, and pages pushed onto
// an AppRoot whose stores hold either nothing or a saved session. App builds that root for each
// test and waits for pending client calls before tearing it down. Helpers find widgets visible
// within the window by exact text or label, so assertions read only what a user could see. Pages
// are driven through their apply() messages, their fields and buttons, and scripted FileChooser
// and Gate objects that let a test decide when and how a choice or an accept step ends. The
// fingerprint constant has 64 hex characters, giving 32 two-character cells.
const QString fingerprint = QStringLiteral("3fa94c0be1d27a6658c0f1e93b7d24aa09c5e81f6b3d7702c4e8a15f93b06dd1");

// Collects descendants of type W that would show if the window were shown; isVisibleTo(window)
// does not depend on whether the top window is mapped, so only views inside hidden parents drop
// out. Results keep findChildren's order.
template <typename W>
QList<W*> visible(QWidget* root) {
  QList<W*> out;
  for (W* w : root->findChildren<W*>())
    if (w->isVisibleTo(root->window())) out.append(w);
  return out;
}

// The getters below look at what is on screen now. Views that a rebuild adds show from the
// event loop, so a test waits for them (QTRY_*) before it acts on them or on their absence.
bool showsText(QWidget* root, const QString& text) {
  for (TextView* t : visible<TextView>(root))
    if (t->text() == text) return true;
  return false;
}

// Matches on the button's design label, not on a text property, and returns the first match or
// nullptr, so callers use it both to find a button and to assert it is absent.
GlowButton* glowButton(QWidget* root, const QString& label) {
  for (GlowButton* b : visible<GlowButton>(root))
    if (b->design().label == label) return b;
  return nullptr;
}

// Exact, case-sensitive match on the button text; nullptr when no visible button carries it.
QPushButton* pushButton(QWidget* root, const QString& text) {
  for (QPushButton* b : visible<QPushButton>(root))
    if (b->text() == text) return b;
  return nullptr;
}

// Builds a transfer record with the fixed id "t-1". An Undefined argument leaves its key out
// entirely, which differs from passing an explicit null, so tests can tell a missing field from a
// null one.
QJsonObject record(const QJsonValue& sender, const QJsonValue& receiver, const QJsonValue& status,
                   const QJsonValue& createdAt = QJsonValue(QJsonValue::Undefined)) {
  QJsonObject r{{"transferId", "t-1"}};
  if (!sender.isUndefined()) r.insert("sender", sender);
  if (!receiver.isUndefined()) r.insert("receiver", receiver);
  if (!status.isUndefined()) r.insert("status", status);
  if (!createdAt.isUndefined()) r.insert("createdAt", createdAt);
  return r;
}

// Shared Undefined value that tells record() and the data rows that a key is not present.
const QJsonValue absent(QJsonValue::Undefined);

// FileChooser whose answers are set beforehand: both calls count into calls and return the stored
// optional at once, so an empty optional acts as the user cancelling the dialog.
class Chooser : public FileChooser {
 public:
  std::optional<QString> file;
  std::optional<QString> folder;
  int calls = 0;
  QCoro::Task<std::optional<QString>> chooseFile(QWidget*) override {
    ++calls;
    co_return file;
  }
  QCoro::Task<std::optional<QString>> chooseFolder(QWidget*, QString) override {
    ++calls;
    co_return folder;
  }
};

// One application on stores of its own; `username` set: that user's session is in its store.
struct App {
  // In-memory secure store handed to the StoreContainer; entries written before the container is
  // built are what the session store finds at start.
  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  std::unique_ptr<StoreContainer> stores;
  // Declared after stores, so under reverse member destruction the root never outlives the stores
  // it was built on; the destructor also resets it explicitly first.
  std::unique_ptr<AppRoot> root;

  // An empty username leaves the secure store empty, so nobody is signed in; a name writes a token
  // and that name under TokenStore's keys.
  explicit App(const QString& username = {}) {
    if (!username.isEmpty()) {
      backend->entries()->insert(TokenStore::kJwtToken, "token");
      backend->entries()->insert(TokenStore::kUsername, username);
    }
    StoreContainer::Options options;
    ServiceSettings settings;
    settings.serviceBaseUrl = QUrl("https://127.0.0.1:9");
    settings.profile = "pages";
    options.settings = settings;
    options.secureStore = backend;
    stores = std::make_unique<StoreContainer>(options);
    root = std::make_unique<AppRoot>(*stores);
    root->resize(450, 800);
    root->show();
  }
  ~App() {
    // The refused service calls end first, so nothing is left waiting on a closed client.
    (void)QTest::qWaitFor([this] { return uitest::clientIdle(*stores); }, 20000);
    root.reset();
    // Runs the deleteLater requests made during teardown so the widgets are gone before the next
    // test builds its own App.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Pushes with no transition and waits up to 5 s for the page to show; a timeout is not reported
  // here, so callers that need a view on screen recheck with QTRY_*.
  template <typename P>
  P* push(P* page) {
    root->navigator()->push(page, PageTransition::None);
    (void)QTest::qWaitFor([page] { return page->isVisible(); }, 5000);
    return page;
  }
};

}  // namespace

// Each *_data slot feeds rows to the slot of the same name without the suffix, which then runs
// once per row.
class TransferPagesTest : public QObject {
  Q_OBJECT

 private slots:
  void isoDates_data();
  void isoDates();
  void recordDates_data();
  void recordDates();
  void rowDirections_data();
  void rowDirections();
  void sectionsFilterExactlyAndTapOnlyWhereAllowed();
  void sectionStates();
  void incomingRequestStates();
  void fingerprintCellsDropAnOddCharacterAndShowLowerCase();
  void downloadAreaFollowsTheExactStatus_data();
  void downloadAreaFollowsTheExactStatus();
  void cancelledFolderChooserReturnsToDownloadFile();
  void challengeInputsAndCheck();
  void wrongCellShowsTheMismatchDialogAndOkLeaves();
  void fileChoiceKeepsAnEarlierFileOnCancel();
  void sendRequestRefusesBlankAndOwnName();
  void theFirstPageAfterAnAccountSwitchGreetsTheNewUser();
  void sentCardsOpenOnlyWhenAccepted();
  void shownFileNames_data();
  void shownFileNames();
  void transferIdsBreakBetweenTheirGroups_data();
  void transferIdsBreakBetweenTheirGroups();
  void refreshIsOneControl();
  void acceptDialogFollowsItsContent_data();
  void acceptDialogFollowsItsContent();
  void uploadDialogFollowsItsProgress();
  void downloadDialogFollowsItsProgress();
};

// Each row pairs an input with the instant parseDateOrNull must produce. Text without a zone is
// read in the system zone; text with Z or an offset is compared as UTC. Example: 14:05 at +03:30
// is 10:35 UTC. An invalid expected value means the text must be rejected.
void TransferPagesTest::isoDates_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QDateTime>("expected");
  const QTimeZone local = QTimeZone::systemTimeZone();
  QTest::newRow("date only, local") << "2024-07-30" << QDateTime(QDate(2024, 7, 30), QTime(0, 0), local);
  QTest::newRow("compact, local") << "20240730T1405" << QDateTime(QDate(2024, 7, 30), QTime(14, 5), local);
  QTest::newRow("space and seconds") << "2024-07-30 14:05:09" << QDateTime(QDate(2024, 7, 30), QTime(14, 5, 9), local);
  QTest::newRow("Z") << "2024-07-30T14:05:00Z" << QDateTime(QDate(2024, 7, 30), QTime(14, 5), Qt::UTC);
  QTest::newRow("offset with minutes and comma fraction")
      << "2024-07-30T14:05:00,123+03:30" << QDateTime(QDate(2024, 7, 30), QTime(10, 35, 0, 123), Qt::UTC);
  QTest::newRow("compact offset") << "2024-07-30T14:05+0330" << QDateTime(QDate(2024, 7, 30), QTime(10, 35), Qt::UTC);
  // The "-05" after the hour is a negative five-hour offset, so 14:00 at -05 is 19:00 UTC.
  QTest::newRow("hours-only offset") << "2024-07-30T14-05" << QDateTime(QDate(2024, 7, 30), QTime(19, 0), Qt::UTC);
  QTest::newRow("six-digit signed year") << "+002024-07-30" << QDateTime(QDate(2024, 7, 30), QTime(0, 0), local);
  // A bare count of milliseconds, which recordMillis accepts, is not a date to this parser.
  QTest::newRow("milliseconds are no date") << "1722333900000" << QDateTime();
  QTest::newRow("empty") << "" << QDateTime();
  QTest::newRow("month 13") << "2024-13-01" << QDateTime();
  QTest::newRow("words") << "yesterday" << QDateTime();
}

// Validity is compared first, then the instant in epoch milliseconds, so two values in different
// zones for the same instant count as equal.
void TransferPagesTest::isoDates() {
  QFETCH(QString, text);
  QFETCH(QDateTime, expected);
  const QDateTime parsed = parseDateOrNull(text);
  QCOMPARE(parsed.isValid(), expected.isValid());
  if (expected.isValid()) QCOMPARE(parsed.toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
}

// recordMillis accepts an integral number or a text of digits; ISO text, fractions, null, absent
// values and numbers past the qint64 range all read as 0, and a negative count stays negative.
void TransferPagesTest::recordDates_data() {
  QTest::addColumn<QJsonValue>("createdAt");
  QTest::addColumn<qint64>("millis");
  QTest::newRow("number") << QJsonValue(1722333900000.0) << qint64(1722333900000);
  QTest::newRow("numeric text") << QJsonValue("1722333900000") << qint64(1722333900000);
  QTest::newRow("ISO text reads 0") << QJsonValue("2024-07-30T14:05:00Z") << qint64(0);
  QTest::newRow("fraction reads 0") << QJsonValue(1.5) << qint64(0);
  QTest::newRow("null reads 0") << QJsonValue(QJsonValue::Null) << qint64(0);
  QTest::newRow("absent reads 0") << QJsonValue(QJsonValue::Undefined) << qint64(0);
  QTest::newRow("beyond the calendar reads 0") << QJsonValue(1e20) << qint64(0);
  QTest::newRow("negative") << QJsonValue(-86400000.0) << qint64(-86400000);
}

// Whatever the reading, recordDateText must still give a "year/MM/dd HH:mm" shape; the pattern
// allows a minus sign and any number of year digits, so readings far from the present still match.
void TransferPagesTest::recordDates() {
  QFETCH(QJsonValue, createdAt);
  QFETCH(qint64, millis);
  QCOMPARE(recordMillis(createdAt), millis);
  const QString text = recordDateText(createdAt);
  QVERIFY2(QRegularExpression(R"(^-?\d+/\d\d/\d\d \d\d:\d\d$)").match(text).hasMatch(), qPrintable(text));
}

// A record whose sender equals the signed-in name, compared case-sensitively, reads as outgoing
// "To: receiver"; anything else reads as incoming "From: sender". With no user, an absent sender
// equals the empty name and reads as outgoing; with a user it reads as incoming with an empty
// name.
void TransferPagesTest::rowDirections_data() {
  QTest::addColumn<QJsonValue>("sender");
  QTest::addColumn<QJsonValue>("receiver");
  QTest::addColumn<QString>("currentUsername");
  QTest::addColumn<QString>("direction");
  QTest::newRow("incoming") << QJsonValue("alice") << QJsonValue("bob") << "bob"
                            << "From: alice";
  QTest::newRow("outgoing") << QJsonValue("bob") << QJsonValue("carol") << "bob"
                            << "To: carol";
  QTest::newRow("no sender, no user") << absent << QJsonValue("carol") << ""
                                      << "To: carol";
  QTest::newRow("no sender, a user") << absent << QJsonValue("carol") << "bob"
                                     << "From: ";
  QTest::newRow("case matters") << QJsonValue("Bob") << QJsonValue("carol") << "bob"
                                << "From: Bob";
}

// Both row kinds must give the same direction text for one record; the card needs the stores,
// hence an App per row.
void TransferPagesTest::rowDirections() {
  QFETCH(QJsonValue, sender);
  QFETCH(QJsonValue, receiver);
  QFETCH(QString, currentUsername);
  QFETCH(QString, direction);
  const QJsonObject r = record(sender, receiver, "pending", 0.0);
  QCOMPARE(TransferRow(r, currentUsername, nullptr).directionText(), direction);
  App app;
  QCOMPARE(SentTransferCard(*app.stores, r, currentUsername, nullptr).directionText(), direction);
}

// One tap handler serves every row and receives the record and the status text the row holds.
void TransferPagesTest::sectionsFilterExactlyAndTapOnlyWhereAllowed() {
  const QJsonArray list{record("alice", "bob", "ACCEPTED"), record("alice", "bob", "downloaded"),
                        record("alice", "bob", absent)};
  QList<QJsonObject> tapped;
  QStringList statuses;
  TransferSection all(
      "Pending Requests", AsyncValue<QJsonArray>::data(list), "bob", nullptr, "No pending requests",
      [&](const QJsonObject& r, const QString& s) {
        tapped.append(r);
        statuses.append(s);
      },
      nullptr);
  QCOMPARE(all.rows().size(), 3);
  const QList<TransferRow*> rows = all.rows();
  // The chip ignores case: "ACCEPTED" shows Accepted, and a record with no status shows Pending.
  QCOMPARE(rows[0]->findChild<StatusChip*>()->look().label, QStringLiteral("Accepted"));
  QCOMPARE(rows[2]->findChild<StatusChip*>()->look().label, QStringLiteral("Pending"));
  // The record with no status passes an empty QString to the handler, not the chip's "Pending".
  rows[2]->tap();
  QCOMPARE(statuses, QStringList{QString()});

  // The filter compares the raw status exactly, so "ACCEPTED" fails only("accepted") and that
  // section ends with no rows.
  auto only = [](QString status) {
    return [status](const QJsonObject& r) { return r.value("status").toString() == status; };
  };
  TransferSection accepted(
      "Accepted Requests", AsyncValue<QJsonArray>::data(list), "bob", only("accepted"), "No accepted requests",
      [](const QJsonObject&, const QString&) {}, nullptr);
  QCOMPARE(accepted.rows().size(), 0);
  // No tap handler is given, so its one row must not be tappable.
  TransferSection downloaded("Downloaded Requests", AsyncValue<QJsonArray>::data(list), "bob", only("downloaded"),
                             "No downloaded requests", nullptr, nullptr);
  QCOMPARE(downloaded.rows().size(), 1);
  QVERIFY(!downloaded.rows()[0]->isTappable());
}

// A section has three states from its AsyncValue: data with no rows shows the empty text, a
// failure shows "Error: " followed by the exception's text, and a default-built value, still
// loading, shows neither rows nor the empty text.
void TransferPagesTest::sectionStates() {
  auto texts = [](QWidget& w) {
    QStringList out;
    for (TextView* t : w.findChildren<TextView*>()) out.append(t->text());
    return out;
  };
  TransferSection empty("Pending Requests", AsyncValue<QJsonArray>::data({}), "", nullptr, "No pending requests",
                        nullptr, nullptr);
  QVERIFY(texts(empty).contains("No pending requests"));
  TransferSection failed("Pending Requests",
                         AsyncValue<QJsonArray>::failure(std::make_exception_ptr(std::runtime_error("Not logged in"))),
                         "", nullptr, "No pending requests", nullptr, nullptr);
  QVERIFY(texts(failed).contains("Error: Exception: Not logged in"));
  TransferSection loading("Pending Requests", AsyncValue<QJsonArray>(), "", nullptr, "No pending requests", nullptr,
                          nullptr);
  QVERIFY(!texts(loading).contains("No pending requests"));
  QCOMPARE(loading.rows().size(), 0);

  // The page itself with nobody signed in: every section shows the store's failure.
  App app;
  // With nobody signed in the page must show the failure text exactly four times; QTRY waits
  // because sections rebuild from the event loop.
  auto* page = app.push(new IncomingRequestsPage(*app.stores));
  auto failures = [page] {
    int n = 0;
    for (TextView* t : visible<TextView>(page)) n += t->text() == "Error: Exception: Not logged in";
    return n;
  };
  QTRY_COMPARE(failures(), 4);
  QTRY_VERIFY(pushButton(page, "Refresh"));
}

void TransferPagesTest::incomingRequestStates() {
  App app;
  const QDateTime created(QDate(2024, 7, 30), QTime(14, 5));
  // A request opened already rejected offers only Close, with no Accept or Reject.
  auto* rejected = app.push(new IncomingRequestPage(*app.stores, "t-1", "alice", false, created, "rejected"));
  QTRY_VERIFY(showsText(rejected, "This transfer has been rejected."));
  QTRY_VERIFY(glowButton(rejected, "Close"));
  QVERIFY(!pushButton(rejected, "Accept"));
  QVERIFY(!pushButton(rejected, "Reject"));

  auto* pending = app.push(new IncomingRequestPage(*app.stores, "t-2", "alice", false, created, "pending"));
  QTRY_VERIFY(pushButton(pending, "Accept") && pushButton(pending, "Reject"));
  QVERIFY(!glowButton(pending, "Close"));
  // Accepting with a fingerprint shows the Accepted state and the fingerprint grid.
  pending->apply(MarkAccepted{fingerprint});
  QTRY_VERIFY(showsText(pending, "Accepted"));
  QTRY_VERIFY(showsText(pending, "Public Key Fingerprint"));
  // MarkBusy hides the grid and the answer buttons and offers Close instead.
  pending->apply(MarkBusy{});
  QTRY_VERIFY(visible<FingerprintGrid>(pending).isEmpty());
  QTRY_VERIFY(glowButton(pending, "Close"));
  QTRY_VERIFY(!pushButton(pending, "Accept"));
  // MarkRejected while busy updates the status but leaves the page busy.
  pending->apply(MarkRejected{});
  QCOMPARE(pending->status(), QStringLiteral("rejected"));
  QVERIFY(pending->isBusy());

  // Opened for an accepted request after a restart: no identity is held, so Accept and Reject return.
  auto* accepted = app.push(new IncomingRequestPage(*app.stores, "t-3", "alice", true, created, "accepted"));
  QTRY_VERIFY(!accepted->isBusy() && pushButton(accepted, "Accept"));
  QVERIFY(!accepted->fingerprint());
}

// Cells take characters two at a time, lower-cased, and a trailing odd character is dropped, so
// "ABCDe" gives "ab" and "cd". cellNumber is one-based and zero-padded: 0 gives "01", 31 gives
// "32".
void TransferPagesTest::fingerprintCellsDropAnOddCharacterAndShowLowerCase() {
  QCOMPARE(FingerprintGrid(fingerprint).cells().size(), 32);
  const FingerprintGrid odd("ABCDe");
  QCOMPARE(odd.cells(), (QStringList{"ab", "cd"}));
  QCOMPARE(cellNumber(0), QStringLiteral("01"));
  QCOMPARE(cellNumber(31), QStringLiteral("32"));
}

// The status match is case-sensitive: only "accepted" shows the waiting text and only "uploaded"
// shows the download button; "Uploaded" and "downloaded" show neither.
void TransferPagesTest::downloadAreaFollowsTheExactStatus_data() {
  QTest::addColumn<QString>("status");
  QTest::addColumn<bool>("waiting");
  QTest::addColumn<bool>("button");
  QTest::newRow("accepted") << "accepted" << true << false;
  QTest::newRow("uploaded") << "uploaded" << false << true;
  QTest::newRow("Uploaded") << "Uploaded" << false << false;
  QTest::newRow("downloaded") << "downloaded" << false << false;
}

void TransferPagesTest::downloadAreaFollowsTheExactStatus() {
  QFETCH(QString, status);
  QFETCH(bool, waiting);
  QFETCH(bool, button);
  App app;
  auto* page = app.push(new ReceiverDownloadPage(*app.stores, "t-1", "alice", status, QDateTime::currentDateTime()));
  QCOMPARE(showsText(page, "Waiting for file..."), waiting);
  QCOMPARE(glowButton(page, "Download File") != nullptr, button);
}

// The chooser's folder stays empty, so the download sees a cancel: no dialog opens, busy clears
// and the Download File button returns.
void TransferPagesTest::cancelledFolderChooserReturnsToDownloadFile() {
  App app;
  auto chooser = std::make_shared<Chooser>();
  setFileChooser(chooser);
  auto* page =
      app.push(new ReceiverDownloadPage(*app.stores, "t-1", "alice", "uploaded", QDateTime::currentDateTime()));
  page->startDownload();
  QTRY_COMPARE(chooser->calls, 1);
  QTRY_VERIFY(!page->isBusy());
  QCOMPARE(app.root->dialogs()->count(), 0);
  QTRY_VERIFY(glowButton(page, "Download File"));
  // The chooser is process-wide; clearing it keeps later tests from reaching this test's chooser.
  setFileChooser(nullptr);
}

namespace {

// Builds a page in the accepted state and hands it a four-cell challenge as the engine would; each
// cell's input reports its text changes back to the page as ChallengeInputChanged messages.
SenderTransferPage* challengedPage(App& app, const QString& role = "sender") {
  auto* page = new SenderTransferPage(*app.stores, "t-1", "bob", role, "accepted", QDateTime::currentDateTime());
  // The engine's own answer (nobody signed in) must find the page not yet shown: the page goes
  // on once that run has ended and let go of the page's host (held by the page and this read).
  QCoreApplication::sendPostedEvents(page, QEvent::MetaCall);
  (void)QTest::qWaitFor([page] { return page->host().use_count() <= 2; }, 30000);
  app.push(page);
  FingerprintChallenge c;
  c.receiverPublicKey = "key";
  c.fingerprint = fingerprint;
  // Cells are zero-based and cell n holds fingerprint characters 2n and 2n+1, so cell 29 is
  // mid(58, 2).
  c.challengeCells = {3, 11, 20, 29};
  for (int cell : c.challengeCells) {
    auto input = std::make_shared<ChallengeInput>();
    QObject::connect(input.get(), &ChallengeInput::textChanged, page,
                     [page, cell] { page->apply(ChallengeInputChanged{cell}); });
    c.challengeInputs.insert(cell, input);
  }
  page->apply(ApplyChallenge{c});
  return page;
}

}  // namespace

void TransferPagesTest::challengeInputsAndCheck() {
  App app;
  SenderTransferPage* page = challengedPage(app);
  QTRY_VERIFY(showsText(page, "Ready"));
  QTRY_VERIFY(showsText(page, "To"));
  QLineEdit* first = page->challengeField(3);
  QVERIFY(first);
  // A field keeps at most two characters, lower-cased: typing "ABC" leaves "ab".
  QTest::keyClicks(first, "ABC");
  QCOMPARE(first->text(), QStringLiteral("ab"));
  // The check button stays off while any field is empty or wrong.
  QVERIFY(!page->checkButton()->isEnabledForInput());
  for (int cell : {11, 20}) page->challengeField(cell)->setText(fingerprint.mid(2 * cell, 2));
  // A space followed by a letter is no match, so the button stays off.
  page->challengeField(29)->setText(" a");
  QVERIFY(!page->checkButton()->isEnabledForInput());
  page->challengeField(29)->setText(fingerprint.mid(58, 2));
  QVERIFY(page->checkButton()->isEnabledForInput());
  // A single character is incomplete and turns the button off again.
  page->challengeField(11)->setText("e");
  QVERIFY(!page->checkButton()->isEnabledForInput());
  // An upper-case copy of the right pair counts as a match once every field is right.
  page->challengeField(11)->setText(fingerprint.mid(22, 2).toUpper());
  first->setText(fingerprint.mid(6, 2));
  QVERIFY(page->checkButton()->isEnabledForInput());
  // A passed check marks the page verified and moves it on to file selection.
  page->checkFingerprintChallenge();
  QVERIFY(page->isVerified());
  QTRY_VERIFY(showsText(page, "All Requirements ready"));
  QTRY_VERIFY(glowButton(page, "Select File"));

  // In the receiver role the counterpart label reads From instead of To.
  SenderTransferPage* receiverRole = challengedPage(app, "receiver");
  QTRY_VERIFY(showsText(receiverRole, "From"));
}

void TransferPagesTest::wrongCellShowsTheMismatchDialogAndOkLeaves() {
  App app;
  SenderTransferPage* page = challengedPage(app);
  for (int cell : page->challengeCells()) page->challengeField(cell)->setText(fingerprint.mid(2 * cell, 2));
  // Picks a pair that cannot equal the real cell: "11" when the cell starts with "0", otherwise
  // "00".
  page->challengeField(29)->setText(fingerprint.mid(58, 1) == "0" ? "11" : "00");
  page->checkFingerprintChallenge();
  QVERIFY(!page->isVerified());
  // A mismatch opens exactly one dialog and leaves the other fields as typed.
  QCOMPARE(app.root->dialogs()->count(), 1);
  QWidget* dialog = app.root->dialogs()->top()->content();
  QTRY_VERIFY(showsText(dialog, "May be some one trying to hack your file"));
  QCOMPARE(page->challengeField(20)->text(), fingerprint.mid(40, 2));
  // The page may be deleted once OK leaves it, so a QPointer guards the later read.
  QPointer<SenderTransferPage> guard(page);
  QPushButton* ok = nullptr;
  QTRY_VERIFY((ok = pushButton(dialog, "OK")));
  QTest::mouseClick(ok, Qt::LeftButton);
  // OK takes the user off the page: it is gone or no longer shown, and no dialog remains.
  QTRY_VERIFY(!guard || !guard->isShown());
  QCOMPARE(app.root->dialogs()->count(), 0);
}

void TransferPagesTest::fileChoiceKeepsAnEarlierFileOnCancel() {
  App app;
  auto chooser = std::make_shared<Chooser>();
  setFileChooser(chooser);
  SenderTransferPage* page = challengedPage(app);
  for (int cell : page->challengeCells()) page->challengeField(cell)->setText(fingerprint.mid(2 * cell, 2));
  page->checkFingerprintChallenge();
  // Set before the tap, because the chooser answers with whatever it holds at call time.
  chooser->file = "/home/alice/report.pdf";
  GlowButton* button = nullptr;
  QTRY_VERIFY((button = glowButton(page, "Select File")));
  QTest::mouseClick(button, Qt::LeftButton);
  QTRY_COMPARE(page->selectedFilePath(), std::optional<QString>("/home/alice/report.pdf"));
  QTRY_VERIFY(showsText(page, "Selected: report.pdf"));
  // An empty answer now stands for cancelling the second choice; the earlier path must survive it.
  chooser->file.reset();
  QTRY_VERIFY((button = glowButton(page, "Change")));
  QTest::mouseClick(button, Qt::LeftButton);
  // The chooser answers at once, so the page has taken its answer by the time the call counts.
  QTRY_COMPARE(chooser->calls, 2);
  QCOMPARE(page->selectedFilePath(), std::optional<QString>("/home/alice/report.pdf"));
  chooser->file = "/home/alice/notes.txt";
  QTest::mouseClick(button, Qt::LeftButton);
  QTRY_VERIFY(showsText(page, "Selected: notes.txt"));
  QTRY_VERIFY(glowButton(page, "Send File"));
  // Layout is checked once a file is chosen and Send File shows.
  PALVEX_VERIFY_LAYOUT(app.root.get());
  // MarkUploading turns the send button into a working "Uploading..." one, and MarkUploadDone
  // brings Send File back.
  page->apply(MarkUploading{});
  QTRY_VERIFY(glowButton(page, "Uploading..."));
  QVERIFY(glowButton(page, "Uploading...")->isWorking());
  page->apply(MarkUploadDone{});
  QTRY_VERIFY(glowButton(page, "Send File"));
  setFileChooser(nullptr);
}

void TransferPagesTest::sendRequestRefusesBlankAndOwnName() {
  App app("alice");
  auto* page = app.push(new SendRequestPage(*app.stores));
  // Waits for the saved session to load so the page knows the signed-in name before the checks.
  QTRY_VERIFY(app.stores->sessionProvider().state().hasValue());
  // Blank input is refused inside the form and never makes the page busy.
  page->form()->field()->setText("   ");
  QTest::mouseClick(page->form()->button(), Qt::LeftButton);
  QTRY_COMPARE(page->form()->errorText(), QStringLiteral("Enter recipient username"));
  QVERIFY(!page->isBusy());
  // The name is trimmed before it is compared with the signed-in one, so padding does not hide the
  // user's own name; the refusal comes as a 4-second snack bar and the field keeps its untrimmed
  // text.
  page->form()->field()->setText("  alice ");
  QTest::mouseClick(page->form()->button(), Qt::LeftButton);
  SnackBarHost* snacks = app.root->snackBars();
  QTRY_VERIFY(snacks->current().has_value());
  QCOMPARE(snacks->current()->text, QStringLiteral("You can't request to yourself"));
  QCOMPARE(snacks->current()->durationMs, 4000);
  QVERIFY(!page->isBusy());
  QCOMPARE(page->form()->field()->text(), QStringLiteral("  alice "));
}

// One person signs out and another signs in on the same window. Once the session store holds a
// session again it is the one just saved, so each transfer page greets the new person from its
// first frame.
void TransferPagesTest::theFirstPageAfterAnAccountSwitchGreetsTheNewUser() {
  App app("alice");
  QTRY_VERIFY(app.stores->sessionProvider().state().hasValue());
  bool switched = false;
  // The coroutine runs detached and takes both arguments by reference; they stay alive because the
  // test waits on switched, which flips only after logout and the new session save have both
  // finished.
  launchDetached([](AuthController& auth, bool& done) -> QCoro::Task<void> {
    co_await auth.logout();
    Session carol{QStringLiteral("carol"), QStringLiteral("token-2")};
    co_await auth.saveSession(std::move(carol), std::nullopt);
    done = true;
  }(app.stores->authControllerProvider().read(), switched));
  QTRY_VERIFY(switched);
  // The session store must hold a value again before any page is opened.
  QTRY_VERIFY(app.stores->sessionProvider().state().hasValue());
  // Accepts the greeting in either a QLabel or a TextView.
  auto greets = [](QWidget* page, const QString& name) {
    for (QLabel* label : visible<QLabel>(page))
      if (label->text() == "Hello, " + name) return true;
    return showsText(page, "Hello, " + name);
  };
  // Each page is checked on its first look, with no QTRY, so a greeting left over from the earlier
  // user would fail here.
  for (int which = 0; which < 2; ++which) {
    QPointer<Page> page = app.push(which == 0 ? static_cast<Page*>(new SendRequestPage(*app.stores))
                                              : static_cast<Page*>(new IncomingRequestsPage(*app.stores)));
    QVERIFY(!greets(page, QStringLiteral("alice")));
    QVERIFY(greets(page, QStringLiteral("carol")));
    // Pops the page and waits until it is hidden or deleted before the next one is pushed.
    app.root->navigator()->popPage(page);
    QTRY_VERIFY(!page || !page->isVisible());
  }
}

// The chip reads the status without regard to case; only an accepted status makes a sent card
// tappable, and unknown or absent statuses show Pending.
void TransferPagesTest::sentCardsOpenOnlyWhenAccepted() {
  App app;
  struct Case {
    QJsonValue status;
    QString chip;
    bool tappable;
  };
  for (const Case& c :
       {Case{"ACCEPTED", "Accepted", true}, Case{"accepted", "Accepted", true}, Case{"whatever", "Pending", false},
        Case{"uploaded", "Uploaded", false}, Case{absent, "Pending", false}}) {
    SentTransferCard card(*app.stores, record("alice", "bob", c.status, 0.0), "alice", nullptr);
    QCOMPARE(card.findChild<StatusChip*>()->look().label, c.chip);
    QCOMPARE(card.isTappable(), c.tappable);
  }
  // Opening and closing the sender transfer page runs the return callback.
  auto* list = app.push(new SendRequestPage(*app.stores));
  int returned = 0;
  auto* card = new SentTransferCard(*app.stores, record("alice", "bob", "accepted", 0.0), "alice", [&] { ++returned; });
  card->setParent(list);
  card->tap();
  // finishTransition completes the push and then the pop at once, after which the card's return
  // callback must have run exactly once.
  QTRY_VERIFY(qobject_cast<SenderTransferPage*>(app.root->navigator()->top()));
  app.root->navigator()->finishTransition();
  app.root->navigator()->pop();
  app.root->navigator()->finishTransition();
  QTRY_COMPARE(returned, 1);
}

// Only the last path part is shown, and dots in folder names do not matter; on Windows both slash
// kinds separate parts.
void TransferPagesTest::shownFileNames_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("shown");
  QTest::newRow("full path") << "/home/alice/Pictures/holiday.zip"
                             << "holiday.zip";
  QTest::newRow("bare name") << "notes.txt"
                             << "notes.txt";
  QTest::newRow("dots in folders") << "/srv/a.b/c.d/archive.tar.gz"
                                   << "archive.tar.gz";
#ifdef Q_OS_WIN
  QTest::newRow("windows path") << "C:\\Users\\alice\\report.pdf"
                                << "report.pdf";
  QTest::newRow("mixed separators") << "C:/Users\\alice/report.pdf"
                                    << "report.pdf";
#else
  // Here a backslash is a character of the name, not a separator.
  QTest::newRow("backslash in a name") << "/home/alice/a\\b.txt"
                                       << "a\\b.txt";
#endif
}

void TransferPagesTest::shownFileNames() {
  QFETCH(QString, path);
  QFETCH(QString, shown);
  QCOMPARE(SenderTransferPage::shownFileName(path), shown);
}

// Ids of different shapes: a hyphenated one, a long run with no hyphens, and a short one.
void TransferPagesTest::transferIdsBreakBetweenTheirGroups_data() {
  QTest::addColumn<QString>("id");
  QTest::newRow("uuid") << "3f2a9c1e-77b4-4c52-9a0e-0d5b6e8f1a24";
  QTest::newRow("no hyphens") << "3f2a9c1e77b44c529a0e0d5b6e8f1a24ab";
  QTest::newRow("short") << "t-1";
}

// At the window's width and a little less, the id line keeps "ID:" with the id, ends no line
// inside a group (so no short tail), and fits the row it is given.
void TransferPagesTest::transferIdsBreakBetweenTheirGroups() {
  QFETCH(QString, id);
  App app;
  // Widths run from well under the App window's 450 up to it.
  for (int width : {340, 380, 420, 450}) {
    QWidget list;
    auto* column = new QVBoxLayout(&list);
    // 16-pixel side margins leave the card the width minus 32.
    column->setContentsMargins(16, 0, 16, 0);
    auto* card = new SentTransferCard(
        *app.stores, QJsonObject{{"transferId", id}, {"sender", "alice"}, {"receiver", "bob"}, {"status", "pending"}},
        "alice", nullptr);
    column->addWidget(card);
    column->addStretch(1);
    list.resize(width, 400);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    // One pass of the event loop lets pending layout events run before the id line is measured.
    QTest::qWait(0);
    TextView* line = nullptr;
    for (TextView* t : card->findChildren<TextView*>())
      if (t->text() == "ID: " + id) line = t;
    QVERIFY(line);
    // Lays out again the same text the view uses, with transferIdLayoutText's break points, in the
    // view's font and at its width, to see where each line ends.
    QTextLayout layout(transferIdLayoutText(id), line->textStyle().font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    const QString laid = transferIdLayoutText(id);
    for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
      l.setLineWidth(line->width());
      // Any zero-width spaces are dropped so a line's length counts only shown characters.
      lines << laid.mid(l.textStart(), l.textLength()).remove(QChar(0x200B));
    }
    layout.endLayout();
    const QString where = QStringLiteral("width %1: %2").arg(line->width()).arg(lines.join(" | "));
    QVERIFY2(lines.first().size() > 4, qPrintable(where));  // "ID:" and a space never alone
    // A wrapped id must end on at least four characters, so no group is cut into a short tail.
    if (lines.size() > 1) QVERIFY2(lines.last().size() >= 4, qPrintable(where));
    const QStringList problems = uitest::layoutProblems(&list);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
  }
}

void TransferPagesTest::refreshIsOneControl() {
  App app;
  auto* page = app.push(new IncomingRequestsPage(*app.stores));
  QPushButton* refresh = nullptr;
  QTRY_VERIFY((refresh = pushButton(page, "Refresh")));
  // The control carries an icon as well as the word.
  QVERIFY(!refresh->icon().isNull());
  // A tap on the icon's end of the control refreshes as well as one on the word.
  QSignalSpy reloaded(&app.stores->pendingTransfersProvider(), &StoreBase::settled);
  QTest::mouseClick(refresh, Qt::LeftButton, {}, QPoint(8, refresh->height() / 2));
  QTRY_VERIFY(reloaded.count() > 0);
  PALVEX_VERIFY_LAYOUT(app.root.get());
}

namespace {

// An accept action that runs until the test lets it end, with success or a failure.
class Gate : public QObject {
  Q_OBJECT
 public:
  std::optional<QString> failure;  // the service's message of a 409 answer
  // The outcome is stored before opened is emitted, so a waiter resumed by the signal already sees
  // it.
  void open(std::optional<QString> failWith) {
    failure = std::move(failWith);
    emit opened();
  }
 signals:
  void opened();
};

// Suspends until opened; a gate already gone ends at once, and a stored failure becomes a 409
// ApiException carrying the service's message.
QCoro::Task<void> waitAtGate(QPointer<Gate> gate) {
  if (!gate) co_return;
  co_await qCoro(gate.data(), &Gate::opened);
  if (gate && gate->failure) throw ApiException(*gate->failure, 409);
}

// Writes the outcome only when the dialog returns, so an empty outcome means the dialog is still
// open.
QCoro::Task<void> acceptInto(QPointer<QWidget> page, AcceptAction action, std::optional<AcceptOutcome>* outcome) {
  AcceptOutcome result = co_await showAcceptTransferDialog(page, std::move(action));
  *outcome = result;
}

// Waits for `condition`; the window's layout must be whole at every turn of the event loop
// meanwhile (Qt's own wait checks every turn, where QTRY_* would look only every 50 ms), and once
// more after the turn that follows.
#define TRY_WITH_LAYOUT(root, condition)                                   \
  do {                                                                     \
    QStringList palvexBroken;                                              \
    const bool palvexReached = QTest::qWaitFor(                            \
        [&] {                                                              \
          palvexBroken += ::palvex::uitest::layoutProblems(root);          \
          return bool(condition);                                          \
        },                                                                 \
        20000);                                                            \
    palvexBroken.removeDuplicates();                                       \
    QVERIFY2(palvexBroken.isEmpty(), qPrintable(palvexBroken.join('\n'))); \
    QVERIFY(palvexReached);                                                \
    QCoreApplication::processEvents();                                     \
    PALVEX_VERIFY_LAYOUT(root);                                            \
  } while (false)

// Looks in the topmost dialog only, for exact text in a TextView or a QLabel; false when no dialog
// or no content is up.
bool dialogShows(DialogHost* dialogs, const QString& text) {
  if (!dialogs->top() || !dialogs->top()->content()) return false;
  for (TextView* t : visible<TextView>(dialogs->top()->content()))
    if (t->text() == text) return true;
  for (QLabel* t : visible<QLabel>(dialogs->top()->content()))
    if (t->text() == text) return true;
  return false;
}

}  // namespace

// In the failing row the service message is the part of endText after its first ": ", and the
// dialog must show it back with the "ApiException(409): " prefix.
void TransferPagesTest::acceptDialogFollowsItsContent_data() {
  QTest::addColumn<bool>("fails");
  QTest::addColumn<QString>("endText");
  QTest::addColumn<QString>("button");
  QTest::newRow("done") << false << "Transfer accepted successfully!"
                        << "OK";
  QTest::newRow("failed with a long service text")
      << true
      << "ApiException(409): This transfer can no longer be accepted, because the sender has withdrawn the "
         "request or it has been answered from another device"
      << "Close";
}

void TransferPagesTest::acceptDialogFollowsItsContent() {
  QFETCH(bool, fails);
  QFETCH(QString, endText);
  QFETCH(QString, button);
  App app;
  auto* page =
      app.push(new IncomingRequestPage(*app.stores, "t-1", "alice", false, QDateTime::currentDateTime(), "pending"));
  page->apply(MarkBusy{});
  Gate gate;
  QPointer<Gate> g(&gate);
  std::optional<AcceptOutcome> outcome;
  // The accept action waits at the gate, holding the dialog in its preparing state until the test
  // opens it.
  launchDetached(acceptInto(
      page, [g] { return waitAtGate(g); }, &outcome));
  DialogHost* dialogs = app.root->dialogs();
  TRY_WITH_LAYOUT(app.root.get(), dialogShows(dialogs, "Preparing tunnel, please wait..."));
  gate.open(fails ? std::optional<QString>(endText.mid(endText.indexOf(": ") + 2)) : std::nullopt);
  TRY_WITH_LAYOUT(app.root.get(), dialogShows(dialogs, endText) && glowButton(dialogs->top()->content(), button));
  // The whole text is there to read, inside the dialog, above its button.
  QWidget* content = dialogs->top()->content();
  GlowButton* close = glowButton(content, button);
  QVERIFY(close);
  // Maps the button's rectangle into the content's coordinates and requires it inside, so a long
  // message cannot push the button out of view.
  QVERIFY(content->rect().contains(close->geometry().translated(close->parentWidget()->mapTo(content, QPoint()))));
  // No outcome before the press: the dialog keeps the accept call open.
  QVERIFY(!outcome);
  QTest::mouseClick(close, Qt::LeftButton);
  QTRY_VERIFY(outcome.has_value());
  // error is set exactly when the gate failed.
  QCOMPARE(bool(outcome->error), fails);
  QCOMPARE(dialogs->count(), 0);
}

void TransferPagesTest::uploadDialogFollowsItsProgress() {
  App app;
  SenderTransferPage* page = challengedPage(app);
  for (int cell : page->challengeCells()) page->challengeField(cell)->setText(fingerprint.mid(2 * cell, 2));
  // A passed challenge followed by MarkUploading puts the page where an upload begins.
  page->checkFingerprintChallenge();
  page->apply(MarkUploading{});
  auto progress = std::make_shared<ProgressNotifier>(0.0);
  auto phase = std::make_shared<TextNotifier>(QStringLiteral("Encrypting file..."));
  // As the engine opens it: built at 0, then changed only through its notifiers.
  page->host()->showBlockingDialog([&] { return page->buildUploadProgressDialog(progress, phase); });
  DialogHost* dialogs = app.root->dialogs();
  QTRY_COMPARE(dialogs->count(), 1);
  auto dotsShow = [&](const QString& text) {
    for (AnimatedDotsText* d : visible<AnimatedDotsText>(dialogs->top()->content()))
      if (d->text() == text) return true;
    return false;
  };
  TRY_WITH_LAYOUT(app.root.get(), dotsShow("Encrypting file..."));
  phase->setValue(QStringLiteral("Uploading file..."));
  TRY_WITH_LAYOUT(app.root.get(), dotsShow("Uploading file..."));
  // At progress 0 only the phase text shows and no progress bar is visible.
  QVERIFY(visible<QProgressBar>(dialogs->top()->content()).isEmpty());
  // Progress shows as a percentage with one decimal, so 0.425 gives "42.5%"; from the first
  // nonzero value one bar is visible.
  for (auto [value, caption] : {std::pair{0.425, "42.5%"}, std::pair{0.9, "90.0%"}, std::pair{1.0, "100.0%"}}) {
    progress->setValue(value);
    TRY_WITH_LAYOUT(app.root.get(), dialogShows(dialogs, caption));
    QCOMPARE(visible<QProgressBar>(dialogs->top()->content()).size(), 1);
  }
  page->host()->closeDialog();
  QCOMPARE(dialogs->count(), 0);
}

void TransferPagesTest::downloadDialogFollowsItsProgress() {
  App app;
  auto* page =
      app.push(new ReceiverDownloadPage(*app.stores, "t-1", "alice", "uploaded", QDateTime::currentDateTime()));
  page->apply(MarkBusy{});
  auto progress = std::make_shared<ProgressNotifier>(0.0);
  auto status = std::make_shared<TextNotifier>(QStringLiteral("Connecting..."));
  auto phase = std::make_shared<TextNotifier>(QStringLiteral("Downloading & extracting..."));
  page->host()->showBlockingDialog([&] { return page->buildDownloadProgressDialog(progress, status, phase); });
  DialogHost* dialogs = app.root->dialogs();
  QTRY_COMPARE(dialogs->count(), 1);
  // At the start the dialog shows one spinner and does not yet show the "Connecting..." status
  // text.
  TRY_WITH_LAYOUT(app.root.get(), visible<Spinner>(dialogs->top()->content()).size() == 1);
  QVERIFY(!dialogShows(dialogs, "Connecting..."));
  // The status notifier carries the byte text, which the dialog shows as given while progress
  // moves alongside it.
  for (auto [value, bytes] : {std::pair{0.42, "5.0 MB of 12.0 MB"}, std::pair{1.0, "12.0 MB of 12.0 MB"}}) {
    progress->setValue(value);
    status->setValue(QString::fromLatin1(bytes));
    TRY_WITH_LAYOUT(app.root.get(), dialogShows(dialogs, bytes));
  }
  // A new phase keeps the last byte text on screen.
  phase->setValue(QStringLiteral("Decrypting file..."));
  TRY_WITH_LAYOUT(app.root.get(), dialogShows(dialogs, "12.0 MB of 12.0 MB"));
  page->host()->closeDialog();
  // The closing dialog with a folder path longer than one line.
  const QString folder = "/home/bob/Documents/Palvex/downloads-from-alice-in-the-summer-of-2024/photos";
  page->host()->showBlockingDialog([&] { return ReceiverDownloadPage::buildDownloadDoneDialog(folder, [] {}); });
  // The done text puts the folder on its own line, with native separators.
  TRY_WITH_LAYOUT(app.root.get(), dialogShows(dialogs, "File downloaded and decrypted successfully in\n" +
                                                           QDir::toNativeSeparators(folder)));
  QTRY_VERIFY(pushButton(dialogs->top()->content(), "OK"));
  page->host()->closeDialog();
}

// QTEST_MAIN supplies main with a QApplication, which the widget tests need.
QTEST_MAIN(TransferPagesTest)
#include "transfer_pages_test.moc"
