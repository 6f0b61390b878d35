// Cost of the page backdrop: 600 frames of a 450 x 800 AnimatedBackground painted offscreen,
// as a share of the 16.7 ms frame budget, beside two references measured in the same run; and
// the backdrop's layers put together by hand, as its repaints do, against the painter's.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QVBoxLayout>
#include <cstdio>

#include "controls/AnimatedBackground.h"
#include "controls/BackdropProbe.h"
#include "controls/Buttons.h"
#include "controls/Cards.h"
#include "controls/GreetingHeader.h"
#include "controls/InfoRow.h"
#include "controls/Theme.h"

namespace {

constexpr int kFrames = 600;
constexpr double kBudgetMs = 1000.0 / 60.0;
const QSize kSize(450, 800);

double msPerFrame(qint64 nsecs, int frames) { return double(nsecs) / 1e6 / frames; }

// Mean time of `frame` over kFrames motion values running through one cycle of `background`.
template <typename Frame>
double msPerMotionFrame(palvex::AnimatedBackground& background, Frame frame) {
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < kFrames; ++i) {
    background.setMotion(double(i) / kFrames);
    frame();
  }
  return msPerFrame(timer.nsecsElapsed(), kFrames);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  palvex::applyAppTheme(app);

  palvex::AnimatedBackground background;
  background.resize(kSize);
  background.show();
  QCoreApplication::processEvents();

  background.repaint();  // the first frame at a size renders the per-size layers

  const double frameMs = msPerMotionFrame(background, [&] { background.repaint(); });

  // Reference 1: the same frame with nothing cached, every layer worked out afresh.
  constexpr int kUncached = 5;
  QImage target(kSize, QImage::Format_ARGB32_Premultiplied);
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < kUncached; ++i) {
    palvex::AnimatedBackground fresh;
    QPainter p(&target);
    fresh.renderFrame(p, kSize, 1.0);
  }
  const double uncachedMs = msPerFrame(timer.nsecsElapsed(), kUncached);

  // Reference 2: the floor of any full-window frame, one opaque 450 x 800 image blit.
  QImage source(kSize, QImage::Format_ARGB32_Premultiplied);
  source.fill(QColor(10, 10, 15));
  timer.restart();
  for (int i = 0; i < kFrames; ++i) {
    QPainter p(&target);
    p.drawImage(0, 0, source);
  }
  const double blitMs = msPerFrame(timer.nsecsElapsed(), kFrames);

  // For scale: a whole page over the backdrop, with the glows of its cards and its button.
  QWidget page;
  palvex::AnimatedBackground* pageBackground = palvex::AnimatedBackground::fillBehind(&page);
  auto* layout = new QVBoxLayout(&page);
  layout->addWidget(new palvex::GreetingHeader(palvex::BalanceView::of(1250), QStringLiteral("alice")));
  for (int i = 0; i < 3; ++i) {
    auto* rows = new QWidget;
    auto* rowLayout = new QVBoxLayout(rows);
    rowLayout->addWidget(new palvex::InfoRow(QStringLiteral("From"), QStringLiteral("alice")));
    rowLayout->addWidget(new palvex::InfoRow(QStringLiteral("Status"), QStringLiteral("Pending")));
    layout->addWidget(new palvex::GlassCard(rows));
  }
  layout->addWidget(
      new palvex::PrimaryButton([] {}, palvex::ButtonDesign{QStringLiteral("Send"), {}, false, {}, 56, 24, 18}));
  page.resize(kSize);
  page.show();
  QCoreApplication::processEvents();
  page.repaint();
  // The backdrop's frame repaints everything that lies over it, as in the window.
  const double pageMs = msPerMotionFrame(*pageBackground, [&] { pageBackground->repaint(); });

  // The backdrop's whole picture put together by hand, as its repaints do, against the same
  // picture painted layer by layer.
  const double composedMs =
      msPerMotionFrame(*pageBackground, [&] { palvex::BackdropProbe::composedFrame(pageBackground); });
  const double paintedMs =
      msPerMotionFrame(*pageBackground, [&] { palvex::BackdropProbe::paintedFrame(pageBackground); });

  std::printf(
      "backdrop %dx%d, %d frames (%s): mean %.3f ms per frame = %.1f %% of the %.1f ms frame budget (target <= 12 "
      "%%)\n",
      kSize.width(), kSize.height(), kFrames, qPrintable(QGuiApplication::platformName()), frameMs,
      100.0 * frameMs / kBudgetMs, kBudgetMs);
  std::printf("reference, frame without per-size caches: %.2f ms; cached frame / uncached = %.4f\n", uncachedMs,
              frameMs / uncachedMs);
  std::printf("reference, bare %dx%d image blit: %.3f ms; cached frame / blit = %.2f\n", kSize.width(), kSize.height(),
              blitMs, frameMs / blitMs);
  std::printf("for scale, a page of a greeting header, three cards and a button over it: %.3f ms per frame = %.1f %%\n",
              pageMs, 100.0 * pageMs / kBudgetMs);
  std::printf(
      "the backdrop's whole picture put together by hand as a repaint does: %.3f ms; painted layer by layer: "
      "%.3f ms; by hand / painted = %.2f\n",
      composedMs, paintedMs, composedMs / paintedMs);
  return 0;
}
