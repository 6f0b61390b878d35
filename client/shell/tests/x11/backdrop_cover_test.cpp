// The backdrop in a real X server, where another window can lie over its window.
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include "controls/AnimatedBackground.h"
#include "controls/BackdropProbe.h"
#include "controls/Cards.h"
#include "controls/ElidedLabel.h"
#include "controls/GreetingHeader.h"
#include "controls/PaintCache.h"
#include "controls/Theme.h"
#include "home/HomeShell.h"
#include "support/EventCounter.h"
#include "support/ImageCompare.h"

using palvex::AnimatedBackground;
using palvex::BackdropProbe;

namespace {

// What the X server shows of `window` against what Qt renders for it now, the moment the
// repaints that are due have gone out. The backdrop is held still meanwhile, so both show the
// same moment; its frames keep running.
int differenceOnScreen(QWidget& window, AnimatedBackground* backdrop) {
  BackdropProbe::holdStill(true);
  const int frames = BackdropProbe::framesDrawn(backdrop);
  if (!QTest::qWaitFor([&] { return BackdropProbe::framesDrawn(backdrop) > frames + 2; })) return 256;
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
  const QImage server = palvex::testing::windowPixels(&window);
  // Qt's picture painted from scratch: a kept painting that outlived a change shows as a difference.
  palvex::setPaintCachesBypassed(true);
  const QImage rendered = window.grab().toImage();
  palvex::setPaintCachesBypassed(false);
  const int difference = palvex::testing::largestDifference(server, rendered);
  BackdropProbe::holdStill(false);
  return difference;
}

}  // namespace

class BackdropCoverTest : public QObject {
  Q_OBJECT
 private slots:
  // Frames repaint mostly only where they changed. What the server shows must stay the whole
  // picture as it stands, text over it included, through many such frames, after part of the
  // window was covered and shown again (the server then asks the program for those pixels) and
  // at another size.
  void partialFramesShowTheWholePicture() {
    QWidget window;
    AnimatedBackground* backdrop = AnimatedBackground::fillBehind(&window);
    auto* label = new QLabel(QStringLiteral("Over the backdrop"), &window);
    label->setStyleSheet(QStringLiteral("color: white; background: rgba(30, 26, 47, 128); font-size: 20px;"));
    label->setGeometry(20, 150, 260, 60);
    window.setGeometry(100, 100, 300, 400);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(BackdropProbe::framesDrawn(backdrop) > 5);

    int frames = BackdropProbe::framesDrawn(backdrop);
    QTRY_VERIFY(BackdropProbe::framesDrawn(backdrop) > frames + 60);
    QCOMPARE(differenceOnScreen(window, backdrop), 0);

    int exposes = 0;
    palvex::testing::EventCounter exposeCounter(window.windowHandle(), QEvent::Expose, &exposes);
    QWidget cover;
    cover.setGeometry(250, 250, 300, 300);
    cover.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cover));
    frames = BackdropProbe::framesDrawn(backdrop);
    QTRY_VERIFY(BackdropProbe::framesDrawn(backdrop) > frames + 10);
    cover.hide();
    QTRY_VERIFY(exposes > 0);
    frames = BackdropProbe::framesDrawn(backdrop);
    QTRY_VERIFY(BackdropProbe::framesDrawn(backdrop) > frames + 3);
    QCOMPARE(differenceOnScreen(window, backdrop), 0);

    window.resize(340, 380);
    QTRY_COMPARE(backdrop->size(), QSize(340, 380));
    frames = BackdropProbe::framesDrawn(backdrop);
    QTRY_VERIFY(BackdropProbe::framesDrawn(backdrop) > frames + 10);
    QCOMPARE(differenceOnScreen(window, backdrop), 0);
  }

  // The widgets that keep their painting as pictures (labels, the tab bar) change while the
  // glows and particles move behind them: the server must show each new look at once, never a
  // kept picture of an old one.
  void keptPaintingsShowEachChangeOverTheMovingBackdrop() {
    palvex::applyAppTheme(*qApp);
    QWidget window;
    AnimatedBackground* backdrop = AnimatedBackground::fillBehind(&window);
    auto* column = new QVBoxLayout(&window);
    auto* header = new palvex::GreetingHeader(palvex::BalanceView::of(10), QStringLiteral("bob"));
    column->addWidget(header);
    auto* status = new QLabel;
    status->setTextFormat(Qt::PlainText);
    // Of a fixed size, so a new text is all that changes on most steps.
    status->setFixedSize(300, 30);
    palvex::applyTextStyle(status, palvex::TextStyle{palvex::fonts::exo, 16, 600, palvex::colors::white});
    column->addWidget(new palvex::GlassCard(status));
    auto* name = new palvex::ElidedLabel;
    palvex::applyTextStyle(name, palvex::TextStyle{palvex::fonts::nunito, 14, 400, palvex::colors::textSecondary});
    column->addWidget(name);
    column->addStretch();
    auto* bar = new palvex::BottomNavBar(1);
    column->addWidget(bar);
    window.setGeometry(100, 100, 450, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(BackdropProbe::framesDrawn(backdrop) > 5);

    int step = 0;
    QTimer changes;
    QObject::connect(&changes, &QTimer::timeout, [&] {
      ++step;
      header->setBalance(palvex::BalanceView::of(10 + step));
      status->setText(QStringLiteral("Uploading part %1 of 40").arg(step));
      name->setText(QString(step % 64 + 1, QLatin1Char('W')));
      palvex::applyTextStyle(status, palvex::TextStyle{palvex::fonts::exo, 16, 600,
                                                       step % 4 ? palvex::colors::white : palvex::colors::primary});
      bar->setSelected(step % 3);
      bar->setDotShown(step % 2 == 0);
    });
    changes.start(45);
    for (int i = 0; i < 12; ++i) {
      const int seen = step;
      QTRY_VERIFY(step > seen);
      const int frames = BackdropProbe::framesDrawn(backdrop);
      QTRY_VERIFY(BackdropProbe::framesDrawn(backdrop) > frames + 3);
      QCOMPARE(differenceOnScreen(window, backdrop), 0);
    }
  }

  // Wholly under another window, the backdrop draws no frames; partly under one, or uncovered
  // again, it moves on from where the motion stood.
  void restsWhileCovered() {
    QWidget window;
    AnimatedBackground* backdrop = AnimatedBackground::fillBehind(&window);
    window.setGeometry(100, 100, 300, 400);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(BackdropProbe::framesDrawn(backdrop) > 5);

    QWidget cover;
    cover.setWindowTitle("cover");
    cover.setGeometry(300, 300, 300, 300);
    cover.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cover));
    const int partly = BackdropProbe::framesDrawn(backdrop);
    QTRY_VERIFY(BackdropProbe::framesDrawn(backdrop) > partly + 10);
    QVERIFY(backdrop->isAnimating());

    cover.setGeometry(50, 50, 400, 500);
    QTRY_VERIFY(!backdrop->isAnimating());
    const int frames = BackdropProbe::framesDrawn(backdrop);
    const qreal motion = backdrop->motion();
    QTest::qWait(1000);  // a running motion would have drawn some 60 frames by now
    QCOMPARE(BackdropProbe::framesDrawn(backdrop), frames);
    QCOMPARE(backdrop->motion(), motion);

    cover.hide();
    QTRY_VERIFY(backdrop->isAnimating());
    QTRY_VERIFY(BackdropProbe::framesDrawn(backdrop) > frames + 5);
    QVERIFY(qAbs(backdrop->motion() - motion) < 0.1);
  }
};

QTEST_MAIN(BackdropCoverTest)
#include "backdrop_cover_test.moc"
