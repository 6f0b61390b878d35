// The backdrop in a real X server, where another window can lie over its window.
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "controls/AnimatedBackground.h"
#include "support/EventCounter.h"
#include "support/ImageCompare.h"

using palvex::AnimatedBackground;

namespace {

// What the X server shows of `window` against what Qt renders for it now, the moment the
// repaints that are due have gone out. The backdrop is held still meanwhile, so both show the
// same moment; its frames keep running.
int differenceOnScreen(QWidget& window, AnimatedBackground* backdrop) {
  AnimatedBackground::holdStill(true);
  const int frames = backdrop->framesDrawn();
  if (!QTest::qWaitFor([&] { return backdrop->framesDrawn() > frames + 2; })) return 256;
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
  const int difference = palvex::testing::largestDifference(window.screen()->grabWindow(window.winId()).toImage(),
                                                            window.grab().toImage());
  AnimatedBackground::holdStill(false);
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
    QTRY_VERIFY(backdrop->framesDrawn() > 5);

    int frames = backdrop->framesDrawn();
    QTRY_VERIFY(backdrop->framesDrawn() > frames + 60);
    QCOMPARE(differenceOnScreen(window, backdrop), 0);

    int exposes = 0;
    palvex::testing::EventCounter exposeCounter(window.windowHandle(), QEvent::Expose, &exposes);
    QWidget cover;
    cover.setGeometry(250, 250, 300, 300);
    cover.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cover));
    frames = backdrop->framesDrawn();
    QTRY_VERIFY(backdrop->framesDrawn() > frames + 10);
    cover.hide();
    QTRY_VERIFY(exposes > 0);
    frames = backdrop->framesDrawn();
    QTRY_VERIFY(backdrop->framesDrawn() > frames + 3);
    QCOMPARE(differenceOnScreen(window, backdrop), 0);

    window.resize(340, 380);
    QTRY_COMPARE(backdrop->size(), QSize(340, 380));
    frames = backdrop->framesDrawn();
    QTRY_VERIFY(backdrop->framesDrawn() > frames + 10);
    QCOMPARE(differenceOnScreen(window, backdrop), 0);
  }

  // Wholly under another window, the backdrop draws no frames; partly under one, or uncovered
  // again, it moves on from where the motion stood.
  void restsWhileCovered() {
    QWidget window;
    AnimatedBackground* backdrop = AnimatedBackground::fillBehind(&window);
    window.setGeometry(100, 100, 300, 400);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(backdrop->framesDrawn() > 5);

    QWidget cover;
    cover.setWindowTitle("cover");
    cover.setGeometry(300, 300, 300, 300);
    cover.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cover));
    const int partly = backdrop->framesDrawn();
    QTRY_VERIFY(backdrop->framesDrawn() > partly + 10);
    QVERIFY(backdrop->isAnimating());

    cover.setGeometry(50, 50, 400, 500);
    QTRY_VERIFY(!backdrop->isAnimating());
    const int frames = backdrop->framesDrawn();
    const qreal motion = backdrop->motion();
    QTest::qWait(1000);  // a running motion would have drawn some 60 frames by now
    QCOMPARE(backdrop->framesDrawn(), frames);
    QCOMPARE(backdrop->motion(), motion);

    cover.hide();
    QTRY_VERIFY(backdrop->isAnimating());
    QTRY_VERIFY(backdrop->framesDrawn() > frames + 5);
    QVERIFY(qAbs(backdrop->motion() - motion) < 0.1);
  }
};

QTEST_MAIN(BackdropCoverTest)
#include "backdrop_cover_test.moc"
