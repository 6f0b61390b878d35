#pragma once

// The background half of an upload: writes the encrypted package of the .scrt and .hyb files and
// hands it to the UI side in pieces of exactly chunkSize bytes (the last one holding the rest),
// one piece per acknowledgement. The next piece is read while the last one is unacknowledged.
//
// Messages on sendPort, in order: the acknowledgement port's handle; zero or more pieces
// (QByteArray); then the integer 0, or instead a text "ISOLATE_ERROR:" + the error's text.
// Any message on the acknowledgement port acknowledges the last piece.

#include <QStringList>
#include <chrono>

#include "transfer/EncryptedPackage.h"
#include "transfer/MessagePort.h"

namespace palvex {

inline constexpr std::chrono::milliseconds ackTimeout = std::chrono::seconds(600);
inline constexpr char isolateErrorPrefix[] = "ISOLATE_ERROR:";

struct UploadWorkerStart {
  PortHandle sendPort;
  QStringList sources;  // the .scrt path, then the .hyb path
  qint64 chunkSize = uploadChunkSize;
  std::chrono::milliseconds ackTimeout = palvex::ackTimeout;
};

// The worker's time-outs; the text of the closed-port case is "Ack timed out".
class AckTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the worker on the calling thread until it has sent its last message.
void uploadWorkerMain(UploadWorkerStart start);

}  // namespace palvex
