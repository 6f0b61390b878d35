// The transfer screens in their states, each in a window of the application's size.

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <stdexcept>

#include "api/ApiException.h"
#include "api/TokenStore.h"
#include "app/AppRoot.h"
#include "app/DialogHost.h"
#include "app/PageNavigator.h"
#include "controls/AnimatedBackground.h"
#include "controls/Async.h"
#include "controls/TextView.h"
#include "shots/Shots.h"
#include "state/StoreContainer.h"
#include "transfer/IncomingRequestPage.h"
#include "transfer/IncomingRequestsPage.h"
#include "transfer/ReceiverDownloadPage.h"
#include "transfer/SendRequestPage.h"
#include "transfer/SenderTransferPage.h"
#include "transfer/TransferCommon.h"

namespace palvex::shots {

namespace {

// The same clock-bound event loop as settle in main: no condition, only the given milliseconds.
void pause(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// 64 hex characters, two per challenge cell: cell n takes mid(2 * n, 2), so cell 29, the highest
// used, takes characters 58 and 59.
const QString fingerprint = QStringLiteral("3fa94c0be1d27a6658c0f1e93b7d24aa09c5e81f6b3d7702c4e8a15f93b06dd1");
// A fixed time, so that what the pages show never depends on when the shots are run.
const QDateTime created(QDate(2024, 7, 30), QTime(14, 5));

QWidget* hostedRoot() { return signedOutRoot(); }

StoreContainer& storesOf(QWidget* w) { return w->findChild<AppRoot*>()->stores(); }

// Returns the page so that a caller can go straight on to apply a state to it.
template <typename P>
P* pushed(QWidget* w, P* page) {
  w->findChild<AppRoot*>()->navigator()->push(page, PageTransition::None);
  pause(400);  // the engine's first answer (the missing sign-in) comes and goes first
  return page;
}

// createdAt goes in as a double; doubles hold whole numbers exactly up to 2^53, far above any
// millisecond time used here.
QJsonObject record(const QString& id, const QString& sender, const QString& receiver, const QString& status,
                   qint64 createdAt) {
  return QJsonObject{{"transferId", id},
                     {"sender", sender},
                     {"receiver", receiver},
                     {"status", status},
                     {"createdAt", double(createdAt)}};
}

// Four cells, each with its own ChallengeInput stored under the cell's number, as the sender page
// expects to find them.
FingerprintChallenge challenge() {
  FingerprintChallenge c;
  c.receiverPublicKey = QStringLiteral("key");
  c.fingerprint = fingerprint;
  c.challengeCells = {3, 11, 20, 29};
  for (int cell : c.challengeCells) c.challengeInputs.insert(cell, std::make_shared<ChallengeInput>());
  return c;
}

// All sender shots share this transfer id, peer bob, role sender and status accepted.
SenderTransferPage* newSenderPage(QWidget* w) {
  return new SenderTransferPage(storesOf(w), QStringLiteral("8d0c6f3e-2b71-4f0e-9a55-1c9e2f7a4b10"),
                                QStringLiteral("bob"), QStringLiteral("sender"), QStringLiteral("accepted"), created);
}

// Kept off the navigator until the engine's answer (its request to a closed port fails) has
// come and been dropped, so the state set by the picture stays. The engine's run starts from
// the page's queued call.
SenderTransferPage* senderPage(QWidget* w) {
  auto* page = newSenderPage(w);
  // Delivers the page's queued call now, so the engine's run has started before the wait below
  // checks for its end.
  QCoreApplication::sendPostedEvents(page);
  // Waits until the run has let go of the host, that is, until its failed request to the closed
  // port has come back.
  until([&] { return !engineRunsFor(page); });
  w->findChild<AppRoot*>()->navigator()->push(page, PageTransition::None);
  pause(50);
  return page;
}

// Pushed at once, so the engine's failure reaches the page shown on the navigator; the picture is
// taken once loading has ended.
SenderTransferPage* failedSenderPage(QWidget* w) {
  auto* page = newSenderPage(w);
  w->findChild<AppRoot*>()->navigator()->push(page, PageTransition::None);
  until([&] { return !page->isLoading(); });
  return page;
}

ReceiverDownloadPage* downloadPage(QWidget* w, const QString& status) {
  return pushed(w, new ReceiverDownloadPage(storesOf(w), QStringLiteral("8d0c6f3e-2b71-4f0e-9a55-1c9e2f7a4b10"),
                                            QStringLiteral("alice"), status, created));
}

IncomingRequestPage* requestPage(QWidget* w, const QString& status) {
  return pushed(w, new IncomingRequestPage(storesOf(w), QStringLiteral("8d0c6f3e-2b71-4f0e-9a55-1c9e2f7a4b10"),
                                           QStringLiteral("alice"), false, created, status));
}

// The accept action of a picture: runs until the picture's next step ends it. A dialog left
// running when its picture is done ends with its window.
class Gate : public QObject {
  Q_OBJECT
 public:
  // Set by open before the signal goes out, so waitAtGate reads the value of that open call.
  std::optional<QString> failure;  // the service's message of a 409 answer
  void open(std::optional<QString> failWith = std::nullopt) {
    failure = std::move(failWith);
    emit opened();
  }
 signals:
  void opened();
};

const QString longServiceText = QStringLiteral(
    "This transfer can no longer be accepted, because the sender has withdrawn the request or it has been "
    "answered from another device");

// The QPointer lets the coroutine see whether the gate still exists: a null gate ends the action
// at once, and a gate that exists and carries a message turns its open into an ApiException with
// status 409.
QCoro::Task<void> waitAtGate(QPointer<Gate> gate) {
  if (!gate) co_return;
  co_await qCoro(gate.data(), &Gate::opened);
  if (gate && gate->failure) throw ApiException(*gate->failure, 409);
}

// The page behind the dialog and the gate its action waits at, found again by the later steps.
Gate* acceptDialog(QWidget* w) {
  // The page is marked busy first, as it would be while its own accept runs behind the dialog.
  IncomingRequestPage* page = requestPage(w, QStringLiteral("pending"));
  page->apply(MarkBusy{});
  auto* gate = new Gate;
  // Parenting to the window lets gateOf find the gate in later steps and removes it with the
  // window.
  gate->setParent(w);
  QPointer<Gate> g(gate);
  AcceptAction action = [g] { return waitAtGate(g); };
  // The coroutine lambda captures nothing and takes the page and action as parameters, because
  // parameters are copied into the coroutine frame while captures would end with the temporary
  // lambda.
  launchDetached([](QPointer<QWidget> p, AcceptAction a) -> QCoro::Task<void> {
    co_await showAcceptTransferDialog(p, std::move(a));
  }(page, std::move(action)));
  // Gives the dialog time to open before the running picture is taken.
  pause(300);
  return gate;
}

Gate* gateOf(QWidget* w) { return w->findChild<Gate*>(); }

// A progress dialog as the engine drives one: opened at 0, then changed through its notifiers.
struct Progress {
  std::shared_ptr<ProgressNotifier> progress = std::make_shared<ProgressNotifier>(0.0);
  std::shared_ptr<TextNotifier> status = std::make_shared<TextNotifier>(QStringLiteral("Connecting..."));
  std::shared_ptr<TextNotifier> phase = std::make_shared<TextNotifier>(QString());
};
// Keyed by window, and entries are never removed; every shot that uses it assigns a fresh Progress
// first, so a window at a reused address starts from new notifiers.
Progress& progressOf(QWidget* w) {
  static QHash<QWidget*, Progress> all;
  return all[w];
}

const Registrar registrar([] {
  const QSize window{450, 800};

  add({"transfer_incoming_requests_signed_out", window, hostedRoot,
       [](QWidget* w) { pushed(w, new IncomingRequestsPage(storesOf(w))); }});

  // Pending records are a minute apart; the downloaded section gets empty data and the rejected
  // one a default AsyncValue, so both of those paths are pictured.
  add({"transfer_incoming_sections", window,
       []() -> QWidget* {
         const qint64 t0 = 1722333900000;
         const QJsonArray pending{
             record("c41f0e2a-77b3-4c1d-a0e9-5d3c8b2f6a11", "alice", "bob", "pending", t0),
             record("e9a2b3c4-1d5e-4f60-8a7b-9c0d1e2f3a4b", "carol", "bob", "pending", t0 + 60000)};
         const QJsonArray received{record("0b7d9e21-4a3c-4e8f-b6d5-2c1a0f9e8d7c", "alice", "bob", "accepted", t0),
                                   record("5f6e7d8c-9b0a-4c1d-8e2f-3a4b5c6d7e8f", "dave", "bob", "uploaded", t0)};
         // Only the first section is given the refresh text.
         auto* refresh = makeText("Refresh", TextStyle{.color = colors::primary});
         auto* page = sheet({new TransferSection(
                                 "Pending Requests", AsyncValue<QJsonArray>::data(pending), "bob", nullptr,
                                 "No pending requests", [](const QJsonObject&, const QString&) {}, refresh),
                             new TransferSection(
                                 "Accepted Requests", AsyncValue<QJsonArray>::data(received), "bob", nullptr,
                                 "No accepted requests", [](const QJsonObject&, const QString&) {}, nullptr),
                             new TransferSection("Downloaded Requests", AsyncValue<QJsonArray>::data({}), "bob",
                                                 nullptr, "No downloaded requests", nullptr, nullptr),
                             new TransferSection("Rejected Requests", AsyncValue<QJsonArray>(), "bob", nullptr,
                                                 "No rejected requests", nullptr, nullptr)},
                            4);
         return page;
       },
       nullptr});

  add({"transfer_request_pending", window, hostedRoot, [](QWidget* w) { requestPage(w, "pending"); }});
  add({"transfer_request_busy", window, hostedRoot, [](QWidget* w) { requestPage(w, "pending")->apply(MarkBusy{}); }});
  add({"transfer_request_rejected", window, hostedRoot,
       [](QWidget* w) { requestPage(w, "pending")->apply(MarkRejected{}); }});
  add({"transfer_request_fingerprint", window, hostedRoot,
       [](QWidget* w) { requestPage(w, "pending")->apply(MarkAccepted{fingerprint}); }});
  // The running picture shows the dialog while its action waits; done opens the gate without a
  // message, so the action completes.
  add({"transfer_accept_dialog",
       window,
       hostedRoot,
       [](QWidget* w) { acceptDialog(w); },
       {{"running", nullptr}, {"done", [](QWidget* w) {
                                 gateOf(w)->open();
                                 pause(300);
                               }}}});
  add({"transfer_accept_dialog_failing",
       window,
       hostedRoot,
       [](QWidget* w) { acceptDialog(w); },
       {{"running", nullptr}, {"failed", [](QWidget* w) {
                                 // The 409 message is a full sentence, long enough that the dialog
                                 // has to wrap it.
                                 gateOf(w)->open(longServiceText);
                                 pause(300);
                               }}}});

  add({"transfer_download_waiting", window, hostedRoot, [](QWidget* w) { downloadPage(w, "accepted"); }});
  add({"transfer_download_ready", window, hostedRoot, [](QWidget* w) { downloadPage(w, "uploaded"); }});
  add({"transfer_download_busy", window, hostedRoot,
       [](QWidget* w) { downloadPage(w, "uploaded")->apply(MarkBusy{}); }});
  // The dialog is built from the notifiers stored under this window, so the later states change it
  // only through them.
  add({"transfer_download_progress",
       window,
       hostedRoot,
       [](QWidget* w) {
         ReceiverDownloadPage* page = downloadPage(w, "uploaded");
         page->apply(MarkBusy{});
         Progress& p = progressOf(w);
         p = Progress{};
         p.phase->setValue(QStringLiteral("Downloading & extracting..."));
         showBlockingDialog(page, page->buildDownloadProgressDialog(p.progress, p.status, p.phase));
         pause(200);
       },
       {{"starting", nullptr},
        {"bytes",
         [](QWidget* w) {
           Progress& p = progressOf(w);
           // The bar and the text are set apart: 0.42 sits just above 5.0 of 12.0 MB, which is
           // about 0.417.
           p.progress->setValue(0.42);
           p.status->setValue(QStringLiteral("5.0 MB of 12.0 MB"));
           pause(200);
         }},
        {"done", [](QWidget* w) {
           Progress& p = progressOf(w);
           p.phase->setValue(QStringLiteral("Decrypting file..."));
           p.progress->setValue(1.0);
           p.status->setValue(QStringLiteral("12.0 MB of 12.0 MB"));
           pause(200);
         }}}});
  add({"transfer_download_done", window, hostedRoot, [](QWidget* w) {
         ReceiverDownloadPage* page = downloadPage(w, "uploaded");
         // A built folder path and a callback that does nothing, since no step presses the
         // dialog's button.
         showBlockingDialog(page, ReceiverDownloadPage::buildDownloadDoneDialog("/home/bob/Documents/Palvex", [] {}));
         pause(200);
       }});

  add({"transfer_send_request_signed_out", window, hostedRoot,
       [](QWidget* w) { pushed(w, new SendRequestPage(storesOf(w))); }});
  add({"transfer_send_request_invalid", window, hostedRoot, [](QWidget* w) {
         auto* page = pushed(w, new SendRequestPage(storesOf(w)));
         // Validates the form while its field is still empty, so the picture shows its error
         // state.
         page->form()->validate();
         pause(100);
       }});
  add({"transfer_sent_cards", window,
       [] {
         auto* holder = hostedRoot();
         StoreContainer& stores = storesOf(holder);
         const qint64 t0 = 1722333900000;
         QList<QWidget*> cards;
         // Alice sends four of the five and receives the last; one status is written in upper
         // case, unlike the rest.
         for (const QJsonObject& r : {record("c41f0e2a-77b3-4c1d-a0e9-5d3c8b2f6a11", "alice", "bob", "pending", t0),
                                      record("0b7d9e21-4a3c-4e8f-b6d5-2c1a0f9e8d7c", "alice", "bob", "ACCEPTED", t0),
                                      record("5f6e7d8c-9b0a-4c1d-8e2f-3a4b5c6d7e8f", "alice", "carol", "uploaded", t0),
                                      record("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", "alice", "dave", "downloaded", t0),
                                      record("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "erin", "alice", "rejected", t0)})
           cards.append(new SentTransferCard(stores, r, "alice", nullptr));
         auto* page = sheet(cards, 4);
         page->setParent(holder);
         // Item 0 is the AppRoot that signedOutRoot added; it is only hidden, so the stores the
         // cards use stay alive while only the sheet shows.
         holder->layout()->itemAt(0)->widget()->hide();
         holder->layout()->addWidget(page);
         return holder;
       },
       nullptr});

  add({"transfer_sender_loading", window, hostedRoot, [](QWidget* w) {
         // Pushed without first waiting for the engine, and pictured after 50 ms, before the page
         // has stopped loading.
         w->findChild<AppRoot*>()->navigator()->push(newSenderPage(w), PageTransition::None);
         pause(50);
       }});
  add({"transfer_sender_error", window, hostedRoot, [](QWidget* w) { failedSenderPage(w); }});
  add({"transfer_sender_challenge", window, hostedRoot,
       [](QWidget* w) { senderPage(w)->apply(ApplyChallenge{challenge()}); }});
  add({"transfer_sender_challenge_typed", window, hostedRoot, [](QWidget* w) {
         SenderTransferPage* page = senderPage(w);
         const FingerprintChallenge c = challenge();
         // The inputs are connected before ApplyChallenge, so each typed pair reaches the page as
         // ChallengeInputChanged.
         for (int cell : c.challengeCells)
           QObject::connect(c.challengeInputs.value(cell).get(), &ChallengeInput::textChanged, page,
                            [page, cell] { page->apply(ChallengeInputChanged{cell}); });
         page->apply(ApplyChallenge{c});
         pause(50);
         for (int cell : page->challengeCells())
           page->challengeField(cell)->setText(fingerprint.mid(2 * cell, 2).toUpper());
         pause(100);
       }});
  add({"transfer_sender_mismatch", window, hostedRoot, [](QWidget* w) {
         SenderTransferPage* page = senderPage(w);
         page->apply(ApplyChallenge{challenge()});
         page->showFingerprintMismatch();
         pause(200);
       }});
  auto verified = [](QWidget* w) {
    SenderTransferPage* page = senderPage(w);
    page->apply(ApplyChallenge{challenge()});
    pause(50);
    // Each pair is typed exactly as it stands in the fingerprint, so the check that follows sees
    // every cell match.
    for (int cell : page->challengeCells()) page->challengeField(cell)->setText(fingerprint.mid(2 * cell, 2));
    page->checkFingerprintChallenge();
    pause(100);
    return page;
  };
  add({"transfer_sender_ready", window, hostedRoot, [verified](QWidget* w) { verified(w); }});
  add({"transfer_sender_selected", window, hostedRoot, [verified](QWidget* w) {
         SenderTransferPage* page = verified(w);
         // Offers a fixed zip path for a file and no folder.
         class Chooser : public FileChooser {
           QCoro::Task<std::optional<QString>> chooseFile(QWidget*) override {
             co_return QStringLiteral("/home/alice/Pictures/holiday-photos.zip");
           }
           QCoro::Task<std::optional<QString>> chooseFolder(QWidget*, QString) override { co_return std::nullopt; }
         };
         setFileChooser(std::make_shared<Chooser>());
         launchDetached(page->pickFileToSend());
         pause(100);
         // Reset once the pick has run, so no later shot gets this chooser.
         setFileChooser(nullptr);
       }});
  add({"transfer_upload_progress",
       window,
       hostedRoot,
       [verified](QWidget* w) {
         SenderTransferPage* page = verified(w);
         page->apply(MarkUploading{});
         Progress& p = progressOf(w);
         p = Progress{};
         p.phase->setValue(QStringLiteral("Encrypting file..."));
         showBlockingDialog(page, page->buildUploadProgressDialog(p.progress, p.phase));
         pause(200);
       },
       {{"starting", nullptr},
        {"uploading",
         [](QWidget* w) {
           progressOf(w).phase->setValue(QStringLiteral("Uploading file..."));
           pause(200);
         }},
        {"percentage",
         [](QWidget* w) {
           // 0.425 lies halfway between whole percentages.
           progressOf(w).progress->setValue(0.425);
           pause(200);
         }},
        {"done", [](QWidget* w) {
           progressOf(w).progress->setValue(1.0);
           pause(200);
         }}}});
});

}  // namespace

}  // namespace palvex::shots

#include "transfer_shots.moc"
