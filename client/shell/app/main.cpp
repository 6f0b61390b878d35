/*
 * Calls the process-wide set-up functions before the QApplication exists, then returns
 * runApplication's exit code.
 */
#include <QApplication>

#include "app/ProcessMemory.h"
#include "app/Startup.h"
#include "async/ThreadExits.h"
#include "transfer/TransferMemory.h"

int main(int argc, char** argv) {
  palvex::keepProcessMemoryPrivate();
  palvex::keepThreadExitsClean();
  palvex::keepTransferMemoryBounded();
  QApplication app(argc, argv);
  return palvex::runApplication(app);
}
