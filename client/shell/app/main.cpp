#include <QApplication>
#include <QWidget>

#include "app/Startup.h"
#include "controls/Async.h"
#include "controls/Theme.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Palvex"));

  // The native window the UI lives in; the window set-up shapes and shows it.
  QWidget window;
  palvex::applyAppTheme(app);
  palvex::launchDetached(palvex::configureWindow(&window));
  palvex::runRootApp(&window);
  return app.exec();
}
