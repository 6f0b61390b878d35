// One side of a transfer between clients of two platforms (the Windows build under Wine, the
// Linux build natively), taking one step per line it reads. cross_transfer_test.sh plays both
// people: it relays the fingerprint the receiver reads out to the sender and compares what
// arrives. The client is the program's own (its API client, the transfer engine with its
// workers, the crypto library found beside the program); only the protected store is this
// process's memory, so that neither side needs a keyring of its own.
//
//   palvex_transfer_peer SERVICE_ORIGIN CA_FILE
//
// Lines in and out are UTF-8 with tab-separated fields, so that names and paths may hold blanks
// and any character:
//   signin NAME PASSWORD CODE  ->  signed-in NAME
//   request RECEIVER           ->  requested ID
//   accept ID                  ->  accepted ID FINGERPRINT
//   send ID FINGERPRINT FILE   ->  sent ID PIECES FINGERPRINT
//   download ID FOLDER         ->  received FILE
// A step that fails answers "failed STEP TEXT" and the peer reads on. It says "ready" when it
// has started and ends at the end of its input.

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "api/ServiceApi.h"
#include "api/ServiceSettings.h"
#include "support/TransferRoads.h"
#include "transfer/Fingerprint.h"
#include "transfer/TransferMemory.h"

namespace {

using namespace palvex;
using namespace palvex::transfer_test;

class StepFailed : public std::runtime_error {
 public:
  explicit StepFailed(const QString& text) : std::runtime_error(text.toStdString()) {}
};

void answer(const QStringList& fields) {
  const QByteArray line = fields.join(u'\t').toUtf8() + '\n';
  std::fwrite(line.constData(), 1, std::size_t(line.size()), stdout);
  std::fflush(stdout);
}

// What the page would have shown: its snack bars, else everything the engine did to it.
QString failureOf(const RecordingHost& host) {
  const QStringList snacks = host.snackBars();
  return (snacks.isEmpty() ? host.events : snacks).join(QStringLiteral(" | "));
}

bool listed(const QJsonArray& transfers, const QString& id, const QString& status = {}) {
  for (const QJsonValue& value : transfers) {
    const QJsonObject transfer = value.toObject();
    if (transfer.value("transferId").toString() == id &&
        (status.isEmpty() || transfer.value("status").toString().toLower() == status))
      return true;
  }
  return false;
}

class Peer {
 public:
  explicit Peer(ServiceSettings settings) : settings_(std::move(settings)) {}

  QStringList step(const QStringList& fields) {
    const QString& what = fields.value(0);
    const auto expect = [&](qsizetype count) {
      if (fields.size() != count) throw StepFailed(what + " takes " + QString::number(count - 1) + " fields");
    };
    if (what == "signin") {
      expect(4);
      return signIn(fields[1], fields[2], fields[3]);
    }
    if (what != "request" && what != "accept" && what != "send" && what != "download")
      throw StepFailed("no step named \"" + what + "\"");
    if (!engine_) throw StepFailed(what + " before signin");
    if (what == "request") {
      expect(2);
      const QString id = run(requestTransfer(*api_, fields[1])).value("transferId").toString();
      if (id.isEmpty()) throw StepFailed("the service gave no transfer id");
      return {"requested", id};
    }
    if (what == "accept") {
      expect(2);
      return accept(fields[1]);
    }
    if (what == "send") {
      expect(4);
      return send(fields[1], fields[2], fields[3]);
    }
    expect(3);
    return download(fields[1], fields[2]);
  }

 private:
  QStringList signIn(const QString& name, const QString& password, const QString& code) {
    settings_.profile = name;
    api_ = std::make_unique<ApiClient>(ApiClient::Options{settings_, tokens_, {}});
    stores_ = std::make_shared<ClientStores>(*api_, *tokens_);
    engine_ = std::make_unique<TransferEngine>(stores_);
    transfer_test::signIn(*api_, *tokens_, name, password, code);
    return {"signed-in", name};
  }

  // The receiver finds the request in its pending list and accepts it there.
  QStringList accept(const QString& id) {
    if (!listed(run(fetchPendingTransfers(*api_)), id)) throw StepFailed("the request is not in the pending list");
    RecordingHost host;
    const QString fingerprint = transfer_test::accept(*engine_, id, &host);
    if (fingerprint.isEmpty()) throw StepFailed(failureOf(host));
    return {"accepted", id, fingerprint};
  }

  // The sender types the challenged cells as the receiver read them out, checks them as the
  // sender's page does, and sends the file.
  QStringList send(const QString& id, const QString& readOut, const QString& file) {
    RecordingHost host;
    const std::optional<FingerprintChallenge> challenge = prepareChallenge(*engine_, id, &host);
    if (!challenge) {
      const auto* error = host.last<ShowChallengeError>();
      throw StepFailed(error ? error->errorText : failureOf(host));
    }
    for (int cell : challenge->challengeCells)
      challenge->challengeInputs.value(cell)->setText(fingerprintCell(readOut, cell).toUpper());
    for (int cell : challenge->challengeCells) {
      if (challenge->challengeInputs.value(cell)->text().trimmed().toLower() !=
          fingerprintCell(challenge->fingerprint, cell))
        throw StepFailed("the fingerprint read out is not the one of the key the service gave");
    }
    UploadRun upload;
    sendFile(*engine_, id, file, challenge->receiverPublicKey, upload);
    if (!upload.host->events.contains("closePage")) throw StepFailed(failureOf(*upload.host));
    return {"sent", id, QString::number(upload.progressValues.size()), challenge->fingerprint};
  }

  // The receiver finds the transfer uploaded in its received list and downloads it into folder.
  QStringList download(const QString& id, const QString& folder) {
    if (!listed(run(fetchReceivedTransfers(*api_)), id, "uploaded"))
      throw StepFailed("the transfer is not in the received list as uploaded");
    if (!QDir().mkpath(folder)) throw StepFailed("cannot make " + folder);
    DownloadRun download;
    download.folder = folder;
    downloadAndDecrypt(*engine_, id, download);
    if (download.doneDialogFiles.size() != 1) throw StepFailed(failureOf(*download.host));
    return {"received", download.doneDialogFiles.front()};
  }

  ServiceSettings settings_;
  std::shared_ptr<TokenStore> tokens_ = std::make_shared<TokenStore>(std::make_shared<MemoryBackend>());
  std::unique_ptr<ApiClient> api_;
  std::shared_ptr<ClientStores> stores_;
  std::unique_ptr<TransferEngine> engine_;
};

}  // namespace

int main(int argc, char** argv) {
  // As the program does before anything else.
  palvex::keepTransferMemoryBounded();
#ifdef _WIN32
  // The lines are UTF-8 bytes both ways; text mode would add carriage returns.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  QCoreApplication app(argc, argv);
  // From the wide command line on Windows, whatever its code page.
  const QStringList arguments = app.arguments();
  if (arguments.size() != 3) {
    std::fputs("usage: palvex_transfer_peer SERVICE_ORIGIN CA_FILE\n", stderr);
    return 2;
  }
  ServiceSettings settings;
  try {
    settings.serviceBaseUrl = parseServiceOrigin(arguments[1]);
  } catch (const SettingsError& e) {
    std::fprintf(stderr, "palvex_transfer_peer: %s\n", e.what());
    return 2;
  }
  settings.caFile = arguments[2];
  Peer peer(settings);
  answer({"ready"});
  for (std::string line; std::getline(std::cin, line);) {
    const QStringList fields = QString::fromUtf8(line).split(u'\t');
    try {
      answer(peer.step(fields));
    } catch (const std::exception& e) {
      answer({"failed", fields.value(0), QString::fromUtf8(e.what())});
    }
  }
  return 0;
}
