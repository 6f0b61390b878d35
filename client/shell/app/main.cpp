#include <QApplication>

#include "app/Startup.h"
#include "async/ThreadExits.h"

int main(int argc, char** argv) {
  palvex::keepThreadExitsClean();
  QApplication app(argc, argv);
  return palvex::runApplication(app);
}
