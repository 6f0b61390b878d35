#include <QApplication>

#include "app/Startup.h"
#include "async/ThreadExits.h"
#include "transfer/TransferMemory.h"

int main(int argc, char** argv) {
  palvex::keepThreadExitsClean();
  palvex::keepTransferMemoryBounded();
  QApplication app(argc, argv);
  return palvex::runApplication(app);
}
