#include <gtest/gtest.h>

#include <QCoreApplication>

#include "async/ThreadExits.h"

int main(int argc, char** argv) {
  palvex::keepThreadExitsClean();
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
