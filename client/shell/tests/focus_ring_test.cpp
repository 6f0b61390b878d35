// The ring that marks the focus appears where the keyboard moved it, and nowhere else: not when
// a screen opens and hands the focus to its first control, not after a click.
#include <QApplication>
#include <QImage>
#include <QVBoxLayout>
#include <QtTest>

#include "controls/Theme.h"
#include "transfer/TransferCommon.h"

using namespace palvex;

namespace {

// The ring is the only near-white thing these dark cards show.
int ringPixels(QWidget& window) {
  const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  int n = 0;
  for (int y = 0; y < shot.height(); ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
    for (int x = 0; x < shot.width(); ++x) n += qRed(line[x]) > 180 && qGreen(line[x]) > 180 && qBlue(line[x]) > 180;
  }
  return n;
}

struct Screen {
  QWidget window;
  QList<RoundedCard*> cards;

  explicit Screen(int count) {
    window.setStyleSheet(QStringLiteral("background: #0A0A0F;"));
    window.resize(300, 100 * count);
    auto* l = new QVBoxLayout(&window);
    for (int i = 0; i < count; ++i) {
      auto* card = new RoundedCard;
      card->setObjectName(QStringLiteral("card%1").arg(i));
      card->setFixedHeight(70);
      card->setOnTap([] {});
      l->addWidget(card);
      cards.append(card);
    }
  }
  QPoint away() const { return QPoint(window.width() - 2, window.height() - 2); }
};

}  // namespace

class FocusRingTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { applyAppTheme(*qApp); }

  void noRingWhenAScreenHandsTheFocusOn() {
    Screen s(3);
    s.window.show();
    QVERIFY(QTest::qWaitForWindowActive(&s.window));
    QTest::mouseMove(&s.window, s.away());
    s.cards[0]->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(s.cards[0]->hasFocus());
    // As a page being rebuilt takes away the control that held the focus: the focus moves on.
    s.cards[0]->hide();
    QTRY_VERIFY(s.cards[1]->hasFocus());
    s.cards[0]->show();
    QTRY_COMPARE(ringPixels(s.window), 0);
  }

  void ringAfterTabAndBacktab() {
    Screen s(2);
    s.window.show();
    QVERIFY(QTest::qWaitForWindowActive(&s.window));
    QTest::mouseMove(&s.window, s.away());
    s.cards[0]->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(s.cards[0]->hasFocus());
    QCOMPARE(ringPixels(s.window), 0);
    QTest::keyClick(s.cards[0], Qt::Key_Tab);
    QTRY_VERIFY(s.cards[1]->hasFocus());
    QTRY_VERIFY(ringPixels(s.window) > 100);
    QTest::keyClick(s.cards[1], Qt::Key_Backtab);
    QTRY_VERIFY(s.cards[0]->hasFocus());
    QTRY_VERIFY(ringPixels(s.window) > 100);
  }

  // The pointer used anywhere takes the ring away, also where the click moves no focus.
  void aClickElsewhereTakesTheRingAway() {
    Screen s(2);
    s.window.show();
    QVERIFY(QTest::qWaitForWindowActive(&s.window));
    s.cards[0]->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(s.cards[0], Qt::Key_Tab);
    QTRY_VERIFY(ringPixels(s.window) > 100);
    QTest::mouseClick(&s.window, Qt::LeftButton, {}, s.away());
    QVERIFY(s.cards[1]->hasFocus());
    QTRY_COMPARE(ringPixels(s.window), 0);
    QTest::keyClick(s.cards[1], Qt::Key_Backtab);
    QTRY_VERIFY(ringPixels(s.window) > 100);
  }

  // A click whose action takes the focused control away: the focus moves on by itself, and the
  // click was no keyboard navigation, so no ring follows it. Enter on a control does the same.
  void noRingAfterAClickOrEnterMovesTheFocus_data() {
    QTest::addColumn<bool>("byMouse");
    QTest::newRow("click") << true;
    QTest::newRow("enter") << false;
  }
  void noRingAfterAClickOrEnterMovesTheFocus() {
    QFETCH(bool, byMouse);
    Screen s(3);
    s.cards[1]->setOnTap([&s] { s.cards[1]->hide(); });
    s.cards[2]->setOnTap([&s] { s.cards[1]->hide(); });
    s.window.show();
    QVERIFY(QTest::qWaitForWindowActive(&s.window));
    s.cards[0]->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(s.cards[0], Qt::Key_Tab);
    QTRY_VERIFY(s.cards[1]->hasFocus());
    QTRY_VERIFY(ringPixels(s.window) > 100);
    if (byMouse) {
      QTest::mouseClick(s.cards[2], Qt::LeftButton);
    } else {
      QTest::keyClick(s.cards[1], Qt::Key_Return);
    }
    QTRY_VERIFY(!s.cards[1]->isVisible());
    QTest::mouseMove(&s.window, s.away());
    QTRY_VERIFY(QApplication::focusWidget() != s.cards[1]);
    QTRY_COMPARE(ringPixels(s.window), 0);
  }
};

QTEST_MAIN(FocusRingTest)
#include "focus_ring_test.moc"
