// Lists of any length: the rows are made as they come into view, so a list of 20 000 transfers
// shows at once, scrolls to its end, and holds about one screen of rows at any time.
#include <QJsonArray>
#include <QJsonObject>
#include <QMouseEvent>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include "controls/LazyColumn.h"
#include "controls/RefreshScrollArea.h"
#include "controls/TextView.h"
#include "controls/Theme.h"
#include "support/LayoutCheck.h"
#include "transfer/IncomingRequestsPage.h"
#include "transfer/TransferCommon.h"

using namespace palvex;

namespace {

QJsonArray records(int count, int longEvery = 0) {
  QJsonArray list;
  for (int i = 0; i < count; ++i) {
    const QString sender = longEvery && i % longEvery == 0 ? QString(64, QLatin1Char('W')) : QStringLiteral("alice");
    list.append(QJsonObject{{"transferId", QStringLiteral("t-%1").arg(i)},
                            {"sender", sender},
                            {"receiver", "bob"},
                            {"status", "pending"},
                            {"createdAt", 1700000000000.0 + i}});
  }
  return list;
}

// The incoming requests page's scrolling part: a pull-to-refresh area holding the sections.
struct ListWindow {
  QWidget window;
  RefreshScrollArea* area;
  TransferSection* section;
  int refreshes = 0;
  QStringList tapped;

  ListWindow(const QJsonArray& list, const QString& heading = QStringLiteral("Pending Requests")) {
    window.resize(450, 800);
    auto* l = new QVBoxLayout(&window);
    l->setContentsMargins(16, 0, 16, 0);
    area = makeRefreshArea([this] { ++refreshes; });
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    section = new TransferSection(
        heading, AsyncValue<QJsonArray>::data(list), "bob", nullptr, "No pending requests",
        [this](const QJsonObject& r, const QString&) { tapped << r.value("transferId").toString(); }, nullptr);
    column->addWidget(section);
    column->addStretch(1);
    area->setWidget(content);
    l->addWidget(area);
  }

  QStringList shownIds() const {
    QStringList ids;
    for (TransferRow* r : section->rows()) {
      if (!r->isVisible()) continue;
      const QRect inView(r->mapTo(area->viewport(), QPoint(0, 0)), r->size());
      if (!inView.intersects(area->viewport()->rect())) continue;
      for (TextView* t : r->findChildren<TextView*>())
        if (t->text().startsWith("ID: ")) ids << t->text().mid(4);
    }
    return ids;
  }
};

}  // namespace

class LongListTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { applyAppTheme(*qApp); }

  void rowsAreMadeAsTheyComeIntoView_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("longEvery");
    QTest::newRow("3 rows") << 3 << 0;
    QTest::newRow("20 000 rows") << 20000 << 0;
    QTest::newRow("20 000 rows, some of them two lines high") << 20000 << 7;
  }
  void rowsAreMadeAsTheyComeIntoView() {
    QFETCH(int, count);
    QFETCH(int, longEvery);
    ListWindow w(records(count, longEvery));
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QCOMPARE(w.section->rowCount(), count);
    // A screen of rows and one above and below it, whatever the length.
    const int bound = 3 * 800 / 70 + 3;
    QTRY_VERIFY(!w.shownIds().isEmpty());
    QCOMPARE(w.shownIds().first(), QStringLiteral("t-0"));
    QVERIFY2(w.section->rows().size() <= qMin(count, bound), qPrintable(QString::number(w.section->rows().size())));
    PALVEX_VERIFY_LAYOUT(&w.window);

    // Dragging the scroll bar to the end, to the middle and back to the start: each time the rows
    // there are shown, in order, and the count of made rows stays bounded.
    QScrollBar* bar = w.area->verticalScrollBar();
    for (double at : {1.0, 0.5, 0.0}) {
      bar->setValue(int(bar->maximum() * at));
      QTRY_VERIFY(!w.shownIds().isEmpty());
      const QStringList ids = w.shownIds();
      for (int i = 1; i < ids.size(); ++i) QCOMPARE(ids[i].mid(2).toInt(), ids[i - 1].mid(2).toInt() + 1);
      if (at == 1.0) QTRY_COMPARE(w.shownIds().last(), QStringLiteral("t-%1").arg(count - 1));
      if (at == 0.0) QCOMPARE(w.shownIds().first(), QStringLiteral("t-0"));
      QTRY_VERIFY(w.section->rows().size() <= qMin(count, bound));
      PALVEX_VERIFY_LAYOUT(&w.window);
    }
  }

  void aTapOnAMadeRowOpensItsRecord() {
    ListWindow w(records(20000));
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QScrollBar* bar = w.area->verticalScrollBar();
    bar->setValue(bar->maximum());
    QTRY_COMPARE(w.shownIds().value(w.shownIds().size() - 1), QStringLiteral("t-19999"));
    RoundedCard* last = nullptr;
    for (TransferRow* r : w.section->rows()) {
      for (TextView* t : r->findChildren<TextView*>())
        if (t->text() == "ID: t-19999") last = r->findChild<RoundedCard*>();
    }
    QVERIFY(last);
    QTest::mouseClick(last, Qt::LeftButton, {}, QPoint(20, last->height() / 2));
    QCOMPARE(w.tapped, QStringList{"t-19999"});
  }

  // The pull starts on a row as well as between rows, and the release that ends it opens nothing.
  void pullToRefreshStartsOnARow_data() {
    QTest::addColumn<bool>("onRow");
    QTest::newRow("on a row") << true;
    QTest::newRow("on the list's background") << false;
  }
  void pullToRefreshStartsOnARow() {
    QFETCH(bool, onRow);
    ListWindow w(records(onRow ? 30 : 1));
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QTRY_VERIFY(!w.section->rows().isEmpty());
    QWidget* viewport = w.area->viewport();
    QWidget* start = viewport;
    QPoint at(viewport->width() / 2, viewport->height() - 10);
    if (onRow) {
      // The card of the row takes the press itself, for its tap.
      auto* card = w.section->rows().first()->findChild<RoundedCard*>();
      QVERIFY(card && card->isTappable());
      start = card;
      at = QPoint(30, card->height() / 2);
    }
    const QPoint global = start->mapToGlobal(at);
    QTest::mousePress(start, Qt::LeftButton, {}, at);
    const int distance = w.area->armDistance() + 20;
    for (int step = 10; step <= distance; step += 10) {
      // Moves go to the widget that took the press, as the window system sends them.
      QMouseEvent move(QEvent::MouseMove, start->mapFromGlobal(global + QPoint(0, step)), global + QPoint(0, step),
                       Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(start, &move);
    }
    QVERIFY(w.area->isPulling());
    QVERIFY(w.area->pullProgress() >= 1.0);
    QTest::mouseRelease(start, Qt::LeftButton, {}, start->mapFromGlobal(global + QPoint(0, distance)));
    QTRY_COMPARE(w.refreshes, 1);
    QVERIFY(w.tapped.isEmpty());
  }
};

QTEST_MAIN(LongListTest)
#include "long_list_test.moc"
