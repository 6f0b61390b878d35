#pragma once

// The background half of a download: receives the package's blocks in download order and writes
// its .scrt and .hyb entries into outDir as they arrive.
//
// Messages: the worker sends its data port's handle on sendPort first; the UI side sends each
// block (QByteArray) and then the null message (std::monostate) on the data port; the worker
// sends one ExtractResultMessage on resultPort. Closing the data port counts as the null message.
// When ackPort is set, the worker sends there the size (qint64) of each block once it has been
// written, so the UI side can keep its backlog bounded; the worker closes ackPort when it ends,
// after its result has gone out, so the UI side learns of a failure without waiting for the
// end of the download.

#include <QString>
#include <functional>

#include "transfer/MessagePort.h"

namespace palvex {

struct ExtractWorkerStart {
  PortHandle sendPort;
  QString outDir;
  PortHandle resultPort;
  PortHandle ackPort;
  // Called on the worker's thread after each block has been written, with its size. Tests and
  // benchmarks make the disk slow with it; the application leaves it empty.
  std::function<void(qint64 bytes)> afterWrite;
};

// Runs the worker on the calling thread until it has sent its result.
void extractWorkerMain(ExtractWorkerStart start);

}  // namespace palvex
