#include <QApplication>
#include <QWidget>
#include <iostream>

#include "app/Startup.h"
#include "controls/Async.h"
#include "controls/Theme.h"
#include "crypto_bindings/CryptoBindings.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Palvex"));

  // Without the crypto library nothing of the UI starts: no window, no retry.
  try {
    palvex::initCryptoLibrary();
  } catch (const palvex::VornCryptoException& e) {
    std::cerr << "palvex: " << e.toString().toStdString() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "palvex: " << e.what() << std::endl;
    return 1;
  }

  // The native window the UI lives in; the window set-up shapes and shows it.
  QWidget window;
  palvex::applyAppTheme(app);
  palvex::launchDetached(palvex::configureWindow(&window));
  palvex::runRootApp(&window);
  return app.exec();
}
