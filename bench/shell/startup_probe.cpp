// Runs the program's start-up (or, with --bare, a plain Qt window of the same size) and prints
// the monotonic clock in nanoseconds once the first frame has been painted, then quits.
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/Startup.h"

namespace {

long long monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

class FirstFrame : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!seen_ && event->type() == QEvent::Paint && watched->isWidgetType()) {
      seen_ = true;
      // Runs once the paint and the flush of this frame have finished.
      QTimer::singleShot(0, [] {
        std::printf("%lld\n", monotonicNs());
        std::fflush(stdout);
        QCoreApplication::exit(0);
      });
    }
    return false;
  }

 private:
  bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  FirstFrame probe;
  app.installEventFilter(&probe);
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) {
    QWidget window;
    window.resize(450, 800);
    window.show();
    return app.exec();
  }
  return palvex::runApplication(app);
}
