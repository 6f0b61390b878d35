// Process start to the first painted frame of the window: the program's start-up (crypto
// library, theme, window set-up, root view) beside a bare Qt window started the same way.
#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

long long monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Median milliseconds from starting the process to its first painted frame; -1 on failure.
double medianStartMs(const QStringList& args, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    const long long started = monotonicNs();
    process.start(QStringLiteral(PALVEX_PROBE), args);
    if (!process.waitForFinished(20000) || process.exitCode() != 0) {
      std::fprintf(stderr, "probe failed: %s\n", process.readAllStandardError().constData());
      return -1;
    }
    const long long painted = process.readAllStandardOutput().trimmed().toLongLong();
    times.push_back(double(painted - started) / 1e6);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  constexpr int kRuns = 7;
  const double bare = medianStartMs({QStringLiteral("--bare")}, kRuns);
  const double palvex = medianStartMs({}, kRuns);
  if (bare < 0 || palvex < 0) return 1;
  std::printf("start to first painted frame (median of %d, %s): palvex %.1f ms (target < 500 ms)\n", kRuns,
              qgetenv("QT_QPA_PLATFORM").constData(), palvex);
  std::printf("reference, bare Qt window of the same size: %.1f ms; palvex / bare = %.2f\n", bare, palvex / bare);
  return 0;
}
