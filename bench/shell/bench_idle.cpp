// What the animated screens cost while a person only looks at them: the program's start-up in
// a private X server against a devservice started here, signed in and walked through its idle
// screens, each measured as the process's CPU time over a span of wall time. A bare Qt window
// and the login page (no backdrop) are measured in the same run for reference, and so are the
// window unmapped (as when minimised) and fully covered by another window.
#include <QCoreApplication>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "devservice_testing/DevService.h"

namespace {

struct Figure {
  double cpu = 0;  // % of one core
  double fps = 0;  // backdrop frames per second
};
using Figures = QMap<QString, Figure>;

// The probe built beside this benchmark, or another build of it (to compare two builds).
QString probePath() { return qEnvironmentVariable("PALVEX_IDLE_PROBE", QStringLiteral(PALVEX_IDLE_PROBE)); }

// Runs the probe with `args` and reads its "name cpu fps" lines.
bool runProbe(const QProcessEnvironment& env, const QStringList& args, Figures& out) {
  QProcess probe;
  probe.setProcessEnvironment(env);
  probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QStringList command{probePath()};
  command += args;
  probe.start(QStringLiteral(PALVEX_WITH_KEYRING), command);
  if (!probe.waitForFinished(600000) || probe.exitCode() != 0) {
    std::fprintf(stderr, "idle probe failed (exit %d)\n", probe.exitCode());
    return false;
  }
  for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
    const QList<QByteArray> parts = line.trimmed().split(' ');
    if (parts.size() != 3) continue;
    out[QString::fromUtf8(parts[0])] = {parts[1].toDouble(), parts[2].toDouble()};
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = qMax(
      1, qEnvironmentVariableIntValue("PALVEX_IDLE_RUNS") > 0 ? qEnvironmentVariableIntValue("PALVEX_IDLE_RUNS") : 2);

  // A private X server on a display number it picks itself.
  QProcess xvfb;
  xvfb.start(QStringLiteral("Xvfb"),
             {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
              QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
  if (!xvfb.waitForStarted(10000) || !xvfb.waitForReadyRead(10000)) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const QString display = QStringLiteral(":") + QString::fromUtf8(xvfb.readLine().trimmed());

  int rc = 0;
  {
    devservice_testing::DevService service;
    const std::string user = "idleuser";
    const std::string password = "idle-password-1";
    const std::string secret = service.addUser({user, password, 100});
    QTemporaryDir appData;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The program opens the crypto library by its bare name, as it does beside its installed copy.
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QFileInfo(QStringLiteral(PALVEX_IDLE_PROBE)).absolutePath() +
                                                      QStringLiteral(":") +
                                                      env.value(QStringLiteral("LD_LIBRARY_PATH")));
    env.insert(QStringLiteral("PALVEX_SERVICE_URL"), QString::fromStdString(service.origin()));
    env.insert(QStringLiteral("PALVEX_CA_FILE"), QString::fromStdString(service.caFile()));
    env.insert(QStringLiteral("APPDATA"), appData.path());
    env.insert(QStringLiteral("PALVEX_IDLE_USER"), QString::fromStdString(user));
    env.insert(QStringLiteral("PALVEX_IDLE_PASSWORD"), QString::fromStdString(password));
    env.insert(QStringLiteral("PALVEX_IDLE_TOTP"), QString::fromStdString(secret));
    const QString span = qEnvironmentVariable("PALVEX_IDLE_SECONDS", QStringLiteral("10"));
    env.insert(QStringLiteral("PALVEX_IDLE_SECONDS"), span);

    const QStringList order{QStringLiteral("bare"),    QStringLiteral("login"),         QStringLiteral("home"),
                            QStringLiteral("profile"), QStringLiteral("notifications"), QStringLiteral("send"),
                            QStringLiteral("receive"), QStringLiteral("home-again"),    QStringLiteral("unmapped"),
                            QStringLiteral("covered")};
    std::map<QString, std::vector<double>> cpu;
    std::printf("idle screens, 450 x 800 window under Xvfb, CPU time of the process over %s s of wall time, %d runs\n",
                qPrintable(span), runs);
    std::printf("%-14s", "screen");
    for (int r = 0; r < runs; ++r) std::printf("  run %d: %%core  fps", r + 1);
    std::printf("\n");
    std::vector<Figures> results;
    for (int r = 0; r < runs && rc == 0; ++r) {
      Figures figures;
      if (!runProbe(env, {QStringLiteral("--bare")}, figures) || !runProbe(env, {}, figures)) rc = 1;
      results.push_back(figures);
    }
    if (rc == 0) {
      for (const QString& name : order) {
        std::printf("%-14s", qPrintable(name));
        for (const Figures& f : results) {
          const Figure fig = f.value(name);
          std::printf("  %12.2f %5.1f", fig.cpu, fig.fps);
          cpu[name].push_back(fig.cpu);
        }
        std::printf("\n");
      }
      auto median = [&](const QString& name) {
        std::vector<double> v = cpu[name];
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
      };
      const double bare = median(QStringLiteral("bare"));
      double worst = 0;
      for (const char* n : {"home", "profile", "notifications", "send", "receive", "home-again"}) {
        worst = std::max(worst, median(QString::fromLatin1(n)));
      }
      std::printf(
          "worst animated screen (median of runs): %.2f %% of a core, %.2f points above the bare window "
          "(target <= 5 %%, stretch 2 %%)\n",
          worst, worst - bare);
      std::printf("unmapped %.2f %%, covered %.2f %% (target 0 %%: no frames drawn)\n",
                  median(QStringLiteral("unmapped")), median(QStringLiteral("covered")));
    }
  }
  xvfb.terminate();
  xvfb.waitForFinished(5000);
  return rc;
}
