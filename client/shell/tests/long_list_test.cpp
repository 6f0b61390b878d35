// Lists of any length: the rows are made as they come into view, so a list of 20 000 transfers
// or notifications shows at once, scrolls to its end, and holds about one screen of rows at any
// time.
#if defined(PALVEX_TEST_SERVICE)
#include <devservice_testing/HostileService.h>
#endif

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>
#include <algorithm>
#include <mutex>
#include <vector>

#include "api/TokenStore.h"
#include "controls/LazyColumn.h"
#include "controls/RefreshScrollArea.h"
#include "controls/TextView.h"
#include "controls/Theme.h"
#include "home/NotificationsPage.h"
#include "state/StoreContainer.h"
#include "support/ClientSettle.h"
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

#if defined(PALVEX_TEST_SERVICE)
// A service that holds `count` notifications, all unread, and keeps what is deleted and read.
class NotificationService {
 public:
  explicit NotificationService(int count) : read_(size_t(count), false), gone_(size_t(count), false) {
    service_.on("GET", "/api/user/notifications", [this](const devservice_testing::HostileRequest&) {
      std::lock_guard lock(mutex_);
      QJsonArray list;
      for (size_t i = 0; i < read_.size(); ++i) {
        if (gone_[i]) continue;
        list.append(QJsonObject{{"id", qint64(i)},
                                {"title", QStringLiteral("Notification %1").arg(i)},
                                {"message", QStringLiteral("Transfer %1 is waiting for you. ").arg(i).repeated(6)},
                                {"icon", "inbox"},
                                {"read", bool(read_[i])},
                                {"created_at", "2024-01-01T00:00:00Z"}});
      }
      devservice_testing::HostileAnswer a;
      a.body = QJsonDocument(QJsonObject{{"success", true}, {"notifications", list}}).toJson().toStdString();
      return a;
    });
    service_.on("PUT", "/api/user/notifications/read", [this](const devservice_testing::HostileRequest& r) {
      std::lock_guard lock(mutex_);
      const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
      if (body.value("all").toBool()) std::fill(read_.begin(), read_.end(), true);
      const qint64 id = body.value("id").toInteger(-1);
      if (id >= 0 && size_t(id) < read_.size()) read_[size_t(id)] = true;
      return ok();
    });
    service_.on("DELETE", "/api/user/notifications/*", [this](const devservice_testing::HostileRequest& r) {
      std::lock_guard lock(mutex_);
      const size_t id = std::stoul(r.path.substr(r.path.rfind('/') + 1));
      if (id < gone_.size()) gone_[id] = true;
      return ok();
    });
  }

  StoreContainer::Options options() const {
    StoreContainer::Options options;
    ServiceSettings settings;
    settings.serviceBaseUrl = QUrl(QString::fromStdString(service_.origin()));
    settings.caFile = QString::fromStdString(service_.caFile());
    options.settings = settings;
    // Signed in: the stores ask the service only with a session.
    auto entries = std::make_shared<QHash<QString, QString>>();
    entries->insert(TokenStore::kJwtToken, QStringLiteral("hostile-session"));
    options.secureStore = std::make_shared<MemoryBackend>(entries);
    return options;
  }
  bool isRead(int id) const {
    std::lock_guard lock(mutex_);
    return read_[size_t(id)];
  }
  bool isGone(int id) const {
    std::lock_guard lock(mutex_);
    return gone_[size_t(id)];
  }
  int readCount() const {
    std::lock_guard lock(mutex_);
    return int(std::count(read_.begin(), read_.end(), true));
  }

 private:
  static devservice_testing::HostileAnswer ok() {
    devservice_testing::HostileAnswer a;
    a.body = R"({"success":true})";
    return a;
  }

  devservice_testing::HostileService service_;
  mutable std::mutex mutex_;
  std::vector<bool> read_;
  std::vector<bool> gone_;
};

// The NOTIFICATIONS tab in a window of the program's size.
struct NotificationsWindow {
  QWidget window;
  NotificationsPage* page;

  explicit NotificationsWindow(StoreContainer& stores) {
    window.resize(450, 800);
    auto* l = new QVBoxLayout(&window);
    l->setContentsMargins(0, 0, 0, 0);
    page = new NotificationsPage(stores);
    l->addWidget(page);
  }

  QScrollArea* area() const { return page->findChild<QScrollArea*>(); }
  // The items that are on screen, top to bottom.
  QList<NotificationItem*> shown() const {
    QList<NotificationItem*> out;
    QWidget* viewport = area()->viewport();
    for (NotificationItem* item : page->items()) {
      if (!item->isVisible()) continue;
      const QRect inView(item->mapTo(viewport, QPoint(0, 0)), item->size());
      if (inView.intersects(viewport->rect())) out << item;
    }
    return out;
  }
  NotificationItem* shownWithId(int id) const {
    for (NotificationItem* item : shown())
      if (item->notification().value("id").toInt(-1) == id) return item;
    return nullptr;
  }
  int lastShownId() const { return shown().isEmpty() ? -1 : shown().last()->notification().value("id").toInt(-1); }
  // Every item alive, made or let go but not yet deleted.
  int alive() const { return int(page->findChildren<NotificationItem*>().size()); }
};
#endif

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

  // A page rebuilds its sections when its lists reload, as after Back from a row. A person
  // scrolled deep into 300 requests (some with long names, so rows differ in height) and tapped
  // one: after the rebuild that row must stand where it stood.
  void theTappedRowStaysWhereItWasAfterARebuild() {
    ListWindow w(records(300, 7));
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QScrollBar* bar = w.area->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    // Down by a screen at a time, as a person scrolls, to about the middle of the list.
    auto firstShown = [&] { return w.shownIds().isEmpty() ? -1 : w.shownIds().first().mid(2).toInt(); };
    while (firstShown() < 150) {
      bar->setValue(bar->value() + 600);
      QCoreApplication::sendPostedEvents();
      QCOMPARE(bar->value() < bar->maximum(), true);
    }
    const QStringList shown = w.shownIds();
    const QString tapped = shown.value(shown.size() / 2);
    auto placeOf = [&](const QString& id) -> std::optional<int> {
      for (TransferRow* r : w.section->rows()) {
        for (TextView* t : r->findChildren<TextView*>())
          if (t->isVisible() && t->text() == "ID: " + id) return r->mapTo(w.area->viewport(), QPoint(0, 0)).y();
      }
      return std::nullopt;
    };
    const std::optional<int> before = placeOf(tapped);
    QVERIFY(before);
    const int scrolled = bar->value();
    auto* rebuilt =
        new TransferSection(QStringLiteral("Pending Requests"), AsyncValue<QJsonArray>::data(records(300, 7)), "bob",
                            nullptr, "No pending requests", nullptr, nullptr);
    rebuilt->adoptRowHeights(w.section->rowHeights());
    auto* column = static_cast<QVBoxLayout*>(w.section->parentWidget()->layout());
    w.section->hide();
    delete column->replaceWidget(w.section, rebuilt);  // the layout hands back the old item
    delete w.section;
    w.section = rebuilt;
    rebuilt->show();
    QTRY_VERIFY(placeOf(tapped).has_value());
    QCoreApplication::sendPostedEvents();
    QCOMPARE(bar->value(), scrolled);
    QCOMPARE(placeOf(tapped).value_or(-99999), *before);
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

  // 20 000 notifications from the service: the tab holds a screen of items whatever the count,
  // shows the last one at the end of the list, and an item made there opens, deletes and marks
  // read as the first ones do.
  void notificationsAreMadeAsTheyComeIntoView() {
#if !defined(PALVEX_TEST_SERVICE)
    QSKIP("this build has no service of the tests");
#else
    constexpr int count = 20000;
    NotificationService service(count);
    StoreContainer stores(service.options());
    NotificationsWindow w(stores);
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QTRY_VERIFY_WITH_TIMEOUT(w.page->body() == NotificationsPage::Body::List && !w.shown().isEmpty(), 30000);
    QCOMPARE(w.shown().first()->notification().value("id").toInt(-1), 0);
    QVERIFY(w.page->showsMarkAllRead());
    // A screen of collapsed items and one above and below it.
    const int bound = 3 * 800 / 80 + 3;
    QVERIFY2(w.alive() <= bound, qPrintable(QString::number(w.alive())));
    PALVEX_VERIFY_LAYOUT(&w.window);

    QScrollBar* bar = w.area()->verticalScrollBar();
    for (double at : {0.5, 1.0}) {
      bar->setValue(int(bar->maximum() * at));
      QTRY_VERIFY(!w.shown().isEmpty());
      const QList<NotificationItem*> shown = w.shown();
      for (int i = 1; i < shown.size(); ++i)
        QCOMPARE(shown[i]->notification().value("id").toInt(), shown[i - 1]->notification().value("id").toInt() + 1);
      QTRY_VERIFY(w.alive() <= bound);
    }
    QTRY_COMPARE(w.lastShownId(), count - 1);
    PALVEX_VERIFY_LAYOUT(&w.window);

    // Opening the last one expands it at once and marks it read on the service; the reload
    // that follows draws it as read, still at the end of the list.
    NotificationItem* last = w.shownWithId(count - 1);
    QVERIFY(last && last->showsDot());
    const int collapsed = last->height();
    QTest::mouseClick(last, Qt::LeftButton, {}, QPoint(20, 20));
    QTRY_VERIFY(w.shownWithId(count - 1) && w.shownWithId(count - 1)->isExpanded());
    QTRY_VERIFY_WITH_TIMEOUT(service.isRead(count - 1), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(w.shownWithId(count - 1) && !w.shownWithId(count - 1)->showsDot(), 15000);
    QCOMPARE(service.readCount(), 1);
    bar->setValue(bar->maximum());
    QTRY_VERIFY(w.shownWithId(count - 1) && w.shownWithId(count - 1)->height() > collapsed);
    QTRY_COMPARE(w.lastShownId(), count - 1);

    // Deleting the one above it.
    NotificationItem* before = w.shownWithId(count - 2);
    QVERIFY(before);
    QTest::mouseClick(before->deleteControl(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(service.isGone(count - 2), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!w.shownWithId(count - 2) && w.shownWithId(count - 3), 15000);
    QCOMPARE(service.readCount(), 1);
    QTRY_VERIFY(w.alive() <= bound);

    // Marking all read from the end of the list.
    QTest::mouseClick(w.page->markAllReadControl(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(service.readCount(), count, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!w.page->showsMarkAllRead(), 15000);
    for (NotificationItem* item : w.shown()) QVERIFY(!item->showsDot());
    QTRY_VERIFY(w.alive() <= bound);
    PALVEX_VERIFY_LAYOUT(&w.window);
    // The reloads that the calls started end before the client goes.
    QVERIFY(uitest::settleClient(stores));
#endif
  }
};

QTEST_MAIN(LongListTest)
#include "long_list_test.moc"
