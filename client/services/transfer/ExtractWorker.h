#pragma once

// The background half of a download: receives the package's blocks in download order and writes
// its .scrt and .hyb entries into outDir as they arrive.
//
// Messages: the worker sends its data port's handle on sendPort first; the UI side sends each
// block (QByteArray) and then the null message (std::monostate) on the data port; the worker
// sends one ExtractResultMessage on resultPort. Closing the data port counts as the null message.

#include "transfer/MessagePort.h"

#include <QString>

namespace palvex {

struct ExtractWorkerStart {
    PortHandle sendPort;
    QString outDir;
    PortHandle resultPort;
};

// Runs the worker on the calling thread until it has sent its result.
void extractWorkerMain(ExtractWorkerStart start);

}  // namespace palvex
