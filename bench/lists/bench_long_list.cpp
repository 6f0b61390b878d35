// A pending list of 20 000 transfers as the incoming requests page shows it, and 20 000
// notifications as the NOTIFICATIONS tab shows them: how long until each is on screen, and how
// much memory it takes, against the reference of every row made at once (as the pages once built
// their lists), measured in the same run on a tenth of the list and scaled up. Prints the
// figures and their ratios; asserts nothing about time.
#include <malloc.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>
#include <functional>

#include "controls/Theme.h"
#include "home/NotificationsPage.h"
#include "transfer/IncomingRequestsPage.h"

using namespace palvex;

namespace {

constexpr int kRows = 20000;
constexpr int kReferenceRows = 2000;

QJsonArray records(int count) {
  QJsonArray list;
  for (int i = 0; i < count; ++i)
    list.append(QJsonObject{{"transferId", QStringLiteral("5c1f0e2a-%1").arg(i, 8, 10, QLatin1Char('0'))},
                            {"sender", QStringLiteral("sender%1").arg(i)},
                            {"receiver", "bob"},
                            {"status", "pending"},
                            {"createdAt", 1700000000000.0 + i}});
  return list;
}

QJsonArray notifications(int count) {
  QJsonArray list;
  for (int i = 0; i < count; ++i)
    list.append(QJsonObject{{"id", i},
                            {"title", QStringLiteral("Transfer request from sender%1").arg(i)},
                            {"message", QStringLiteral("sender%1 wants to send you a file.").arg(i)},
                            {"icon", "inbox"},
                            {"read", i % 3 == 0},
                            {"created_at", "2024-01-01T00:00:00Z"}});
  return list;
}

// Peak resident memory of the process so far, in KiB.
qint64 peakKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

// Counts the peak from here: what an earlier measurement freed goes back to the system, and the
// peak so far is set back to what is in use now.
void restartPeak() {
  malloc_trim(0);
  QFile refs(QStringLiteral("/proc/self/clear_refs"));
  if (refs.open(QIODevice::WriteOnly)) refs.write("5");
}

struct Figures {
  double showMs = 0;
  double scrollMs = 0;
  qint64 peakGrowthKiB = 0;
};

// Shows `content` in a window of the page's size and scrolls it from top to bottom in ten steps;
// content that scrolls itself (a whole page) is scrolled by its own scroll area.
Figures measure(const std::function<QWidget*()>& content, bool scrollsItself = false) {
  restartPeak();
  const qint64 peakBefore = peakKiB();
  QElapsedTimer clock;
  clock.start();
  QWidget window;
  window.resize(450, 800);
  auto* l = new QVBoxLayout(&window);
  QScrollArea* area = nullptr;
  if (scrollsItself) {
    QWidget* page = content();
    l->addWidget(page);
    area = page->findChild<QScrollArea*>();
  } else {
    area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setWidget(content());
    l->addWidget(area);
  }
  window.show();
  while (!window.windowHandle() || !window.windowHandle()->isExposed()) QCoreApplication::processEvents();
  window.repaint();
  QCoreApplication::processEvents();
  Figures f;
  f.showMs = double(clock.nsecsElapsed()) / 1e6;
  clock.restart();
  QScrollBar* bar = area->verticalScrollBar();
  for (int step = 1; step <= 10; ++step) {
    bar->setValue(bar->maximum() * step / 10);
    window.repaint();
    QCoreApplication::processEvents();
  }
  f.scrollMs = double(clock.nsecsElapsed()) / 1e6 / 10;
  f.peakGrowthKiB = peakKiB() - peakBefore;
  return f;
}

void report(const char* what, const Figures& lazy, const Figures& eager, double scale) {
  std::printf("list of %d %s, rows made as they come into view:\n", kRows, what);
  std::printf("  time to show      %10.1f ms\n", lazy.showMs);
  std::printf("  one scroll step   %10.1f ms\n", lazy.scrollMs);
  std::printf("  peak memory grew  %10.1f MiB\n", double(lazy.peakGrowthKiB) / 1024);
  std::printf("reference, every row made at once (%d rows measured, scaled x%.0f):\n", kReferenceRows, scale);
  std::printf("  time to show      %10.1f ms\n", eager.showMs * scale);
  std::printf("  one scroll step   %10.1f ms (at %d rows)\n", eager.scrollMs, kReferenceRows);
  std::printf("  peak memory grew  %10.1f MiB\n", double(eager.peakGrowthKiB) * scale / 1024);
  std::printf("ratios, reference / now: time to show %.1f, memory %.1f\n",
              eager.showMs * scale / qMax(0.001, lazy.showMs),
              double(eager.peakGrowthKiB) * scale / qMax<double>(1, double(lazy.peakGrowthKiB)));
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  applyAppTheme(app);
  const QJsonArray list = records(kRows);

  // The section as the page builds it now: rows made as they come into view.
  const Figures lazy = measure([&] {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->addWidget(new TransferSection(
        QStringLiteral("Pending Requests"), AsyncValue<QJsonArray>::data(list), "bob", nullptr,
        QStringLiteral("No pending requests"), [](const QJsonObject&, const QString&) {}, nullptr));
    column->addStretch(1);
    return content;
  });

  // The reference: every row of a tenth of the list made at once.
  const Figures eager = measure([&] {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    for (int i = 0; i < kReferenceRows; ++i) column->addWidget(new TransferRow(list.at(i).toObject(), "bob", [] {}));
    column->addStretch(1);
    return content;
  });
  const double scale = double(kRows) / kReferenceRows;
  report("transfers", lazy, eager, scale);

  const QJsonArray notes = notifications(kRows);
  // The NOTIFICATIONS tab as it builds its list now.
  const Figures lazyNotes = measure(
      [&] {
        auto* page = new NotificationsPage;
        page->showState(AsyncValue<QJsonArray>::data(notes));
        return page;
      },
      true);
  const Figures eagerNotes = measure([&] {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(10);
    for (int i = 0; i < kReferenceRows; ++i)
      column->addWidget(new NotificationItem(notes.at(i).toObject(), false, {}, {}));
    column->addStretch(1);
    return content;
  });
  report("notifications", lazyNotes, eagerNotes, scale);
  return 0;
}
