// The backdrop in a real X server, where another window can lie over its window.
#include <QApplication>
#include <QTest>
#include <QWidget>

#include "controls/AnimatedBackground.h"

using palvex::AnimatedBackground;

class BackdropCoverTest : public QObject {
  Q_OBJECT
 private slots:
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
