// bench_shell_busy [size in MiB, default 512]
//
// The page backdrop's frames while a transfer's progress dialog runs over it. Two signed-in
// windows side by side in a private X server, against a devservice started here and the real
// crypto library: alice sends a file to bob, and the benchmark times every frame of alice's page
// backdrop while her upload dialog shows (encrypting, then uploading) and of bob's while his
// download dialog shows (downloading, then decrypting). The same page idle just before its
// dialog opens is the reference: frames per second busy against idle, the frames missed (a gap
// between two frames longer than one and a half of the animation's step counts the steps it
// left out), the longest gap, and the UI thread's share of a core.
#include <devservice_testing/DevService.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVariantAnimation>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ProbeWaits.h"
#include "api/ServiceApi.h"
#include "app/DialogHost.h"
#include "controls/AnimatedBackground.h"
#include "controls/BackdropProbe.h"
#include "controls/Buttons.h"
#include "crypto_bindings/CryptoBindings.h"
#include "support/TestApp.h"
#include "transfer/Fingerprint.h"
#include "transfer/ReceiverDownloadPage.h"
#include "transfer/SenderTransferPage.h"

using namespace palvex;

namespace {

constexpr qint64 MiB = 1048576;
constexpr double kStepMs = 1000.0 / 60.0;
constexpr int kIdleMs = 3000;

pid_t xvfbPid = 0;

void stopXvfb() {
  if (xvfbPid > 0) {
    kill(xvfbPid, SIGTERM);
    waitpid(xvfbPid, nullptr, 0);
    xvfbPid = 0;
  }
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_shell_busy: %s\n", what);
  std::exit(1);
}

// A private X server on a display number it picks, with DISPLAY set to it; stopped on exit.
void startXvfb() {
  int fds[2];
  if (pipe(fds) != 0) fail("no pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    // It goes with the benchmark, also when that crashes, and holds none of its output open.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(fds[1], 3);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr);
    _exit(127);
  }
  close(fds[1]);
  xvfbPid = pid;
  std::atexit(stopXvfb);
  char buffer[32] = {};
  ssize_t got = 0;
  while (got < ssize_t(sizeof buffer) - 1) {
    const ssize_t n = read(fds[0], buffer + got, 1);
    if (n <= 0 || buffer[got] == '\n') break;
    ++got;
  }
  close(fds[0]);
  buffer[got] = 0;
  if (got == 0) fail("Xvfb did not start");
  setenv("DISPLAY", (std::string(":") + buffer).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
}

using bench::spin;
using bench::waitFor;

template <typename T>
T await(QCoro::Task<T> task, const char* what) {
  std::optional<T> out = bench::await(std::move(task));
  if (!out) fail(what);
  return std::move(*out);
}

QCoro::Task<bool> voidAsBool(QCoro::Task<void> task) {
  co_await std::move(task);
  co_return true;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Times each frame that one backdrop draws, from the animation step that drew it.
class FrameClock {
 public:
  explicit FrameClock(AnimatedBackground* backdrop) : backdrop_(backdrop) {
    auto* animation = backdrop->findChild<QVariantAnimation*>();
    if (!animation) fail("the backdrop has no animation");
    // Connected after the backdrop's own handler, so the frame of this step is already drawn.
    QObject::connect(animation, &QVariantAnimation::valueChanged, backdrop, [this] {
      if (!running_ || BackdropProbe::framesDrawn(backdrop_) == lastCount_) return;
      lastCount_ = BackdropProbe::framesDrawn(backdrop_);
      times_.push_back(clock_.nsecsElapsed());
    });
    clock_.start();
  }
  void start() {
    times_.clear();
    lastCount_ = BackdropProbe::framesDrawn(backdrop_);
    cpuAtStart_ = threadCpuSeconds();
    startNs_ = clock_.nsecsElapsed();
    running_ = true;
  }
  void stop() {
    running_ = false;
    spanNs_ = clock_.nsecsElapsed() - startNs_;
    cpu_ = threadCpuSeconds() - cpuAtStart_;
  }

  struct Figures {
    double seconds = 0;
    double fps = 0;
    int missed = 0;
    double longestGapMs = 0;
    double uiThreadShare = 0;  // % of one core
  };
  // The page as it stands, once it has settled.
  Figures idle() {
    spin(500);
    start();
    spin(kIdleMs);
    stop();
    return figures();
  }
  Figures figures() const {
    Figures f;
    f.seconds = double(spanNs_) / 1e9;
    f.fps = f.seconds > 0 ? double(times_.size()) / f.seconds : 0;
    f.uiThreadShare = f.seconds > 0 ? 100.0 * cpu_ / f.seconds : 0;
    // The span's ends count as frames, so a span that stalls at its start or end shows it too.
    std::vector<qint64> edges{startNs_};
    edges.insert(edges.end(), times_.begin(), times_.end());
    edges.push_back(startNs_ + spanNs_);
    for (size_t i = 1; i < edges.size(); ++i) {
      const double gap = double(edges[i] - edges[i - 1]) / 1e6;
      f.longestGapMs = std::max(f.longestGapMs, gap);
      if (gap <= 1.5 * kStepMs) continue;
      f.missed += int(gap / kStepMs + 0.5) - 1;
      if (qEnvironmentVariableIsSet("PALVEX_BUSY_GAPS")) {
        std::fprintf(stderr, "  a gap of %.1f ms at %.3f s of %.3f\n", gap, double(edges[i - 1] - startNs_) / 1e9,
                     double(spanNs_) / 1e9);
      }
    }
    return f;
  }

 private:
  AnimatedBackground* backdrop_;
  QElapsedTimer clock_;
  std::vector<qint64> times_;
  int lastCount_ = 0;
  qint64 startNs_ = 0;
  qint64 spanNs_ = 0;
  double cpuAtStart_ = 0;
  double cpu_ = 0;
  bool running_ = false;
};

AnimatedBackground* backdropOf(QWidget* page) {
  for (auto* b : page->findChildren<AnimatedBackground*>()) {
    if (b->parentWidget() == page) return b;
  }
  fail("the page has no backdrop");
}

GlowButton* glowButton(QWidget* root, const QString& label) {
  GlowButton* found = nullptr;
  waitFor(
      [&] {
        for (GlowButton* b : root->findChildren<GlowButton*>()) {
          if (b->isVisible() && b->design().label == label) found = b;
        }
        return found != nullptr;
      },
      20000);
  if (!found) fail(qPrintable("no button " + label));
  return found;
}

// As a person clicks: a press and a release in the middle of the widget.
void press(QWidget* button) { QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center()); }

void signIn(testing::TestApp& app, devservice_testing::DevService& service) {
  ApiClient& api = app.stores->apiClientProvider().read();
  TokenStore& tokens = app.stores->tokenStoreProvider().read();
  const QJsonObject first = await(loginWithPassword(api, app.name, app.password), "password login failed");
  const QString code = QString::fromStdString(service.totpCode(app.name.toStdString()));
  const QJsonObject second = await(verifyTotp(api, first.value("loginToken").toString(), code), "TOTP login failed");
  await(voidAsBool(tokens.saveJwtToken(second.value("token").toString())), "no token");
  await(voidAsBool(tokens.saveUsername(app.name)), "no user name");
  await(voidAsBool(api.refreshCsrfToken()), "no CSRF token");
  app.stores->sessionProvider().invalidate();
}

template <typename P>
P* pushPage(testing::TestApp& app, P* page) {
  app.nav()->push(page, PageTransition::None);
  if (!waitFor([&] { return app.top() == page && page->isVisible(); }, 20000)) fail("the page did not open");
  return page;
}

// The longest time the UI thread's event loop went without turning over the next `ms`: what the
// window does once the dialog has closed (the page leaving, the outcome shown, the run's folder
// going away) is not a frame of the measured backdrop, but it must not freeze the window either.
double longestStallMs(int ms) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  qint64 longest = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(2);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  tick.start();
  spin(ms);
  return double(std::max(longest, clock.nsecsElapsed() - last)) / 1e6;
}

// Runs `frames` from the moment the progress dialog of `app` opens to the moment it closes, before
// anything that its closing sets off (the page leaving, the outcome's dialog); then gives the
// longest stall of the UI thread in the second and a half after.
double timeDialog(testing::TestApp& app, FrameClock& frames, const char* what) {
  if (!waitFor([&] { return app.dialogs()->count() > 0; }, 20000)) fail(what);
  frames.start();
  bool closed = false;
  QObject::connect(app.dialogs()->top(), &DialogRoute::finished, [&] {
    if (!closed) frames.stop();
    closed = true;
  });
  if (!waitFor([&] { return closed; })) fail(what);
  return longestStallMs(1500);
}

void print(const char* phase, const FrameClock::Figures& idle, const FrameClock::Figures& busy, double afterMs) {
  std::printf(
      "%-9s idle %5.1f fps, missed %3d, longest gap %5.1f ms, UI thread %5.1f %%  |  busy %5.1f s: %5.1f fps, "
      "missed %3d, longest gap %5.1f ms, UI thread %5.1f %%  |  fps busy/idle %.3f  |  after it: longest UI "
      "stall %5.1f ms\n",
      phase, idle.fps, idle.missed, idle.longestGapMs, idle.uiThreadShare, busy.seconds, busy.fps, busy.missed,
      busy.longestGapMs, busy.uiThreadShare, idle.fps > 0 ? busy.fps / idle.fps : 0.0, afterMs);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  QApplication app(argc, argv);
  const qint64 sizeMiB = argc > 1 ? std::max(1LL, std::atoll(argv[1])) : 512;

  QTemporaryDir work;
  if (!work.isValid()) fail("no work folder");
  testing::useCryptoLibraryFile(QStringLiteral(PALVEX_BUSY_CRYPTO_LIBRARY));
  devservice_testing::User aliceUser{"alice", "alice-busy-password", 1 << 20};
  devservice_testing::User bobUser{"bob", "bob-busy-password", 100};
  devservice_testing::DevService service(devservice_testing::Options{{aliceUser, bobUser}});
  auto chooser = std::make_shared<testing::ScriptedChooser>();
  setFileChooser(chooser);

  testing::TestApp alice;
  testing::TestApp bob;
  for (auto [app, user] : {std::pair{&alice, &aliceUser}, std::pair{&bob, &bobUser}}) {
    const QString name = QString::fromStdString(user->name);
    if (!testing::startTestApp(*app, service, name, QString::fromStdString(user->password), name, work)) {
      fail("a window did not show");
    }
  }
  // Side by side, so that neither covers the other and both draw their frames.
  alice.root->move(0, 0);
  bob.root->move(460, 0);
  signIn(alice, service);
  signIn(bob, service);

  // The request and the accept through the service; only the pages of the two dialogs are shown.
  const QString id =
      await(requestTransfer(alice.stores->apiClientProvider().read(), QStringLiteral("bob")), "no transfer request")
          .value("transferId")
          .toString();
  const Identity identity = await(registerIdentity(id), "no identity");
  const QString keyFile = work.filePath("public_key.txt");
  {
    QFile f(keyFile);
    if (!f.open(QIODevice::WriteOnly) || f.write(identity.publicKey.toUtf8()) < 0) fail("no key file");
  }
  await(acceptTransferRequest(bob.stores->apiClientProvider().read(), keyFile, id), "the accept failed");
  const QString fingerprint = fingerprintOf(identity.publicKey);

  const QString source = work.filePath("holiday-video.bin");
  {
    QFile f(source);
    if (!f.open(QIODevice::WriteOnly)) fail("no source file");
    QByteArray block(int(MiB), Qt::Uninitialized);
    for (qint64 i = 0; i < sizeMiB; ++i) {
      for (int j = 0; j < block.size(); j += 8) block[j] = char((j * 31 + i * 7) & 0xFF);
      if (f.write(block) != block.size()) fail("the source file could not be written");
    }
  }
  std::printf(
      "backdrop frames under a transfer dialog, two 450 x 800 windows under Xvfb, a %lld MiB file; idle: the "
      "same page just before its dialog opens\n",
      sizeMiB);

  // Alice: the challenge passed, the file chosen, then Send File.
  auto* sender =
      pushPage(alice, new SenderTransferPage(*alice.stores, id, QStringLiteral("bob"), QStringLiteral("sender"),
                                             QStringLiteral("accepted"), QDateTime::currentDateTime()));
  if (!waitFor([&] { return !sender->isLoading(); }, 30000) || sender->errorText()) fail("the challenge did not load");
  for (int cell : sender->challengeCells()) sender->challengeField(cell)->setText(fingerprintCell(fingerprint, cell));
  press(sender->checkButton());
  if (!waitFor([&] { return sender->isVerified(); }, 20000)) fail("the fingerprint check failed");
  chooser->file = source;
  press(glowButton(sender, QStringLiteral("Select File")));
  if (!waitFor([&] { return sender->selectedFilePath() == source; }, 20000)) fail("no file chosen");
  FrameClock aliceFrames(backdropOf(sender));
  const FrameClock::Figures aliceIdle = aliceFrames.idle();
  press(glowButton(sender, QStringLiteral("Send File")));
  const double afterUpload = timeDialog(alice, aliceFrames, "the upload dialog did not open and close");
  print("upload", aliceIdle, aliceFrames.figures(), afterUpload);

  // Bob: Download File into a folder of his.
  auto* receiver = pushPage(bob, new ReceiverDownloadPage(*bob.stores, id, QStringLiteral("alice"),
                                                          QStringLiteral("uploaded"), QDateTime::currentDateTime()));
  FrameClock bobFrames(backdropOf(receiver));
  const FrameClock::Figures bobIdle = bobFrames.idle();
  const QString folder = work.filePath("bob-downloads");
  chooser->folder = folder;
  press(glowButton(receiver, QStringLiteral("Download File")));
  const double afterDownload = timeDialog(bob, bobFrames, "the download dialog did not open and close");
  if (!waitFor([&] { return !receiver->isBusy(); })) fail("the download did not end");
  print("download", bobIdle, bobFrames.figures(), afterDownload);
  if (QFileInfo(QDir(folder).filePath(QFileInfo(source).fileName())).size() != sizeMiB * MiB) {
    fail("the file did not arrive whole");
  }

  setFileChooser(nullptr);
  for (testing::TestApp* a : {&alice, &bob}) {
    a->root.reset();
    a->stores.reset();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  startXvfb();
  return run(argc, argv);
}
