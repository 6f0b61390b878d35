#include <QApplication>

#include "app/ProcessMemory.h"
#include "app/Startup.h"
#include "async/ThreadExits.h"

int main(int argc, char** argv) {
  palvex::keepProcessMemoryPrivate();
  palvex::keepThreadExitsClean();
  QApplication app(argc, argv);
  return palvex::runApplication(app);
}
