/*
 * Writes one PNG per registered shot, or one per state of a shot, into the folder named on the
 * command line. Each file's static Registrar only stores a function; main runs them after applying
 * the theme, and their add calls fill the registry. A shot's widget is made, resized, shown and
 * let settle, then prepare runs, then each state's step runs before its picture. Every picture is
 * also checked by layoutProblems, and a write failure, a broken layout or no picture at all makes
 * the exit code 1.
 */
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "api/TokenStore.h"
#include "app/AppRoot.h"
#include "controls/Theme.h"
#include "shots/Shots.h"
#include "state/StoreContainer.h"
#include "support/ImageCompare.h"
#include "support/LayoutCheck.h"
#include "transfer/SenderTransferPage.h"

namespace palvex::shots {

namespace {

QList<Shot>& registry() {
  static QList<Shot> list;
  return list;
}

// A function-local static is built on its first call, so the list exists whichever file's
// Registrar is initialised first.
QList<std::function<void()>>& registrars() {
  static QList<std::function<void()>> list;
  return list;
}

class Sheet : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x0A, 0x0A, 0x0F));
  }
};

void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

void add(Shot shot) { registry().append(std::move(shot)); }

QWidget* signedOutRoot() {
  auto* holder = new QWidget;
  StoreContainer::Options options;
  ServiceSettings settings;
  settings.serviceBaseUrl = QUrl(QStringLiteral("https://127.0.0.1:9"));
  settings.profile = QStringLiteral("shots");
  options.settings = settings;
  options.secureStore = std::make_shared<MemoryBackend>();
  auto* stores = new StoreContainer(options, holder);
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new AppRoot(*stores));
  return holder;
}

// Gives up after 60 s without saying so, and the caller goes on from whatever state was reached.
void until(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Once the run has dropped its copy, the count falls to 2 and this returns false.
bool engineRunsFor(const SenderTransferPage* page) {
  return page->host().use_count() > 2;  // the page's own, the one asked for here, the run's
}

Registrar::Registrar(std::function<void()> registerShots) { registrars().append(std::move(registerShots)); }

QWidget* sheet(const QList<QWidget*>& children, int spacing) {
  auto* w = new Sheet;
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(spacing);
  for (QWidget* c : children) layout->addWidget(c);
  layout->addStretch(1);
  return w;
}

}  // namespace palvex::shots

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // QApplication removes the arguments it recognises from argc and argv, so the count is checked
  // after it.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [NAME_FILTER]\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const QString filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  if (!QDir().mkpath(out)) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  palvex::applyAppTheme(app);
  for (const auto& r : palvex::shots::registrars()) r();
  int written = 0;
  int broken = 0;
  // Each picture is also checked the way the UI tests check their windows. On a real display
  // (QT_QPA_PLATFORM=xcb) a picture is what the display server shows for the window.
  const bool onDisplay = QGuiApplication::platformName() == QLatin1String("xcb");
  auto take = [&](QWidget* w, const QString& name) {
    palvex::shots::settle(50);
    const QString file = QDir(out).filePath(name + QStringLiteral(".png"));
    // Delivers pending repaint requests, so the picture holds the last state a step set rather
    // than an earlier paint.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    const QImage picture = onDisplay ? palvex::testing::windowPixels(w) : w->grab().toImage();
    if (!picture.save(file)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
      return false;
    }
    ++written;
    const QStringList problems = palvex::uitest::layoutProblems(w);
    if (!problems.isEmpty()) {
      ++broken;
      std::fprintf(stderr, "%s is not laid out whole:\n  %s\n", qPrintable(name),
                   qPrintable(problems.join(QStringLiteral("\n  "))));
    }
    return true;
  };
  for (const palvex::shots::Shot& shot : palvex::shots::registry()) {
    // The filter is a substring match: transfer_sender selects every sender shot.
    if (!filter.isEmpty() && !shot.name.contains(filter)) continue;
    QWidget* w = shot.make();
    w->resize(shot.size);
    w->show();
    palvex::shots::settle(50);
    if (shot.prepare) shot.prepare(w);
    // Without states there is one picture named after the shot; with states each is named
    // shot_state, as in transfer_accept_dialog_running.
    if (shot.states.isEmpty()) {
      if (!take(w, shot.name)) return 1;
    }
    for (const palvex::shots::Shot::State& state : shot.states) {
      if (state.step) state.step(w);
      if (!take(w, shot.name + QLatin1Char('_') + state.name)) return 1;
    }
    // The picture's stores go with it, and their client ends whatever is still on the wire.
    delete w;
  }
  std::printf("%d pictures in %s\n", written, qPrintable(out));
  if (broken > 0) {
    std::fprintf(stderr, "%d pictures show a broken layout\n", broken);
    return 1;
  }
  // A filter that matches nothing writes no picture, and that also ends with 1.
  return written > 0 ? 0 : 1;
}
