#include <gtest/gtest.h>

#include <QCoreApplication>

#include "async/ThreadExits.h"
#include "transfer/TransferMemory.h"

int main(int argc, char** argv) {
  palvex::keepThreadExitsClean();
  // Transfers run with the allocator the program runs them with.
  palvex::keepTransferMemoryBounded();
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
