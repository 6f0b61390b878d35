// The home tabs' reading of loosely typed service answers and what they draw for it.
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QtTest>

#include "controls/TextView.h"
#include "controls/Theme.h"
#include "home/DashboardPage.h"
#include "home/NotificationsPage.h"
#include "home/ProfileTab.h"
#include "support/LayoutCheck.h"

using namespace palvex;

namespace {

// An invalid document or a top-level array gives an empty object, because QJsonDocument::object()
// returns an empty object for both.
QJsonObject object(const char* json) { return QJsonDocument::fromJson(json).object(); }

// Looks up the named descendant of root and returns its text. If nothing has that name, it returns
// "(missing)", which lets the data rows below expect absence as an ordinary string. A label or
// text view found directly gives its own text. Any other widget gives the texts of all its
// descendant labels and then all its descendant text views, joined by '|'. That is why a count and
// its caption come back as "3|SENT".
QString labelText(QWidget* root, const QString& name) {
  auto* holder = root->findChild<QWidget*>(name);
  if (!holder) return QStringLiteral("(missing)");
  if (auto* l = qobject_cast<QLabel*>(holder)) return l->text();
  if (auto* t = qobject_cast<TextView*>(holder)) return t->text();
  QStringList texts;
  for (auto* l : holder->findChildren<QLabel*>()) texts << l->text();
  for (auto* t : holder->findChildren<TextView*>()) texts << t->text();
  return texts.join(QLatin1Char('|'));
}

}  // namespace

class HomeViewsTest : public QObject {
  Q_OBJECT

 private slots:
  // Six reasons matched in exact case get their own label and icon. Any other reason gets the
  // shared icon and a title made from the reason: each underscore becomes a blank, and the first
  // letter of each blank-separated word is upper-cased while the rest is kept. For example,
  // "bonus__reward x" becomes "Bonus  Reward X", keeping both blanks, and "mIXED_case" becomes
  // "MIXED Case".
  void reasonLabels_data() {
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("label");
    // The icon is carried as uint and turned into char32_t only in the comparison.
    QTest::addColumn<uint>("icon");
    QTest::newRow("upload") << "file_upload"
                            << "File upload" << 0xF57Eu;
    QTest::newRow("download") << "file_download"
                              << "File download" << 0xF575u;
    QTest::newRow("sent") << "file_sent"
                          << "File sent" << 0xF57Eu;
    QTest::newRow("received") << "file_received"
                              << "File received" << 0xF575u;
    QTest::newRow("admin") << "admin_charge"
                           << "Admin charge" << 0xF52Du;
    QTest::newRow("credit") << "credit_add"
                            << "Credit added" << 0xF52Du;
    QTest::newRow("other") << "referral_bonus"
                           << "Referral Bonus" << 0xF01FAu;
    QTest::newRow("blanks and underscores") << "bonus__reward x"
                                            << "Bonus  Reward X" << 0xF01FAu;
    QTest::newRow("rest of word kept") << "mIXED_case"
                                       << "MIXED Case" << 0xF01FAu;
    // Only the exact lower-case spelling is recognised, so this row falls to the general rule.
    QTest::newRow("case matters") << "File_Upload"
                                  << "File Upload" << 0xF01FAu;
    // An empty reason gives an empty title but still the shared icon.
    QTest::newRow("empty") << ""
                           << "" << 0xF01FAu;
  }
  void reasonLabels() {
    QFETCH(QString, reason);
    QFETCH(QString, label);
    QFETCH(uint, icon);
    // The braced value is wrapped in parentheses because otherwise its comma would split the
    // QCOMPARE macro arguments; the whole ReasonLook is compared at once.
    QCOMPARE(reasonLabel(reason), (ReasonLook{label, char32_t(icon)}));
  }

  // An amount may come as a number or as numeric text and is shown with two decimals and a sign.
  // Anything below zero shows in the attention colour and sets the negative flag. Missing,
  // non-numeric, boolean and "inf" values all count as zero. Negative zero shows as "+0.00" and is
  // not negative. For example, "3.456" rounds to "+3.46".
  void amounts_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<bool>("negative");
    QTest::newRow("positive") << R"({"amount":5})"
                              << "+5.00" << colors::green << false;
    QTest::newRow("negative") << R"({"amount":-2.5})"
                              << "-2.50" << colors::attention << true;
    QTest::newRow("numeric text") << R"({"amount":"3.456"})"
                                  << "+3.46" << colors::green << false;
    QTest::newRow("zero") << R"({"amount":0})"
                          << "+0.00" << colors::green << false;
    QTest::newRow("negative zero") << R"({"amount":-0.0})"
                                   << "+0.00" << colors::green << false;
    QTest::newRow("missing") << R"({})"
                             << "+0.00" << colors::green << false;
    QTest::newRow("not a number") << R"({"amount":"lots"})"
                                  << "+0.00" << colors::green << false;
    QTest::newRow("boolean") << R"({"amount":true})"
                             << "+0.00" << colors::green << false;
    QTest::newRow("infinite text") << R"({"amount":"inf"})"
                                   << "+0.00" << colors::green << false;
    QTest::newRow("negative text") << R"({"amount":"-7"})"
                                   << "-7.00" << colors::attention << true;
    // For file_download and file_received the text is "+0" in green whatever the amount, but the
    // negative flag still follows the amount's sign. file_sent has no such rule.
    QTest::newRow("download") << R"({"amount":10,"reason":"file_download"})"
                              << "+0" << colors::green << false;
    QTest::newRow("negative download") << R"({"amount":-10,"reason":"file_download"})"
                                       << "+0" << colors::green << true;
    QTest::newRow("received") << R"({"amount":-1,"reason":"file_received"})"
                              << "+0" << colors::green << true;
    QTest::newRow("sent") << R"({"amount":-3,"reason":"file_sent"})"
                          << "-3.00" << colors::attention << true;
  }
  void amounts() {
    QFETCH(QString, entry);
    QFETCH(QString, text);
    QFETCH(QColor, colour);
    QFETCH(bool, negative);
    QCOMPARE(activityAmount(object(entry.toUtf8())), (AmountLook{text, colour, negative}));
  }

  // The username falls back to the name passed in when it is absent or null. An empty username
  // instead becomes "User". Credit is cut toward zero (12.9 gives 12, -3.7 gives -3) and may be
  // numeric text; anything else gives 0. Only a JSON true enables TOTP, and text or a number do
  // not. created_at is shown as a formatted date when it parses, kept as given when it does not,
  // and is empty when absent.
  void profiles_data() {
    QTest::addColumn<QString>("map");
    QTest::addColumn<QString>("username");
    QTest::addColumn<qint64>("credit");
    QTest::addColumn<bool>("totp");
    QTest::addColumn<QString>("createdAt");
    QTest::newRow("full")
        << R"({"username":"ana","credit":12.9,"totp_enabled":true,"created_at":"2024-07-30T10:00:00"})"
        << "ana" << qint64(12) << true << "9 Mordad 1403";
    QTest::newRow("no username") << R"({"credit":"7"})"
                                 << "shell-user" << qint64(7) << false << "";
    QTest::newRow("null username") << R"({"username":null})"
                                   << "shell-user" << qint64(0) << false << "";
    QTest::newRow("empty username") << R"({"username":""})"
                                    << "User" << qint64(0) << false << "";
    QTest::newRow("negative credit") << R"({"credit":-3.7})"
                                     << "shell-user" << qint64(-3) << false << "";
    QTest::newRow("credit not numeric") << R"({"credit":"many"})"
                                        << "shell-user" << qint64(0) << false << "";
    QTest::newRow("credit object") << R"({"credit":{}})"
                                   << "shell-user" << qint64(0) << false << "";
    QTest::newRow("totp as text") << R"({"totp_enabled":"true"})"
                                  << "shell-user" << qint64(0) << false << "";
    QTest::newRow("totp as number") << R"({"totp_enabled":1})"
                                    << "shell-user" << qint64(0) << false << "";
    QTest::newRow("created not a date") << R"({"created_at":"yesterday"})"
                                        << "shell-user" << qint64(0) << false << "yesterday";
  }
  void profiles() {
    QFETCH(QString, map);
    QFETCH(QString, username);
    QFETCH(qint64, credit);
    QFETCH(bool, totp);
    QFETCH(QString, createdAt);
    // "shell-user" is the fallback name the rows expect when the map has no usable username.
    const ProfileFields f = profileFromMap(object(map.toUtf8()), QStringLiteral("shell-user"));
    QCOMPARE(f.username, username);
    QCOMPARE(f.credit, credit);
    QCOMPARE(f.totpEnabled, totp);
    QCOMPARE(f.createdAt, createdAt);
  }

  // Empty or absent fields are drawn as "Not set" rather than left blank. The role is found by
  // name at the view itself; e-mail and creation time are found as "text" children inside their
  // named rows, and 2FA and credit as "value" children inside theirs.
  void emptyProfileFieldsShowNotSet() {
    ProfileView view(profileFromMap(object(R"({"username":"bo","email":null})"), {}), {}, {});
    QCOMPARE(labelText(&view, "role"), QString("Not set"));
    QCOMPARE(labelText(view.findChild<QWidget*>("email"), "text"), QString("Not set"));
    QCOMPARE(labelText(view.findChild<QWidget*>("createdAt"), "text"), QString("Not set"));
    QCOMPARE(labelText(view.findChild<QWidget*>("2FA"), "value"), QString("OFF"));
    QCOMPARE(labelText(view.findChild<QWidget*>("CREDIT"), "value"), QString("0"));
  }

  // isUnread is true only for a JSON false, and isShownAsRead only for a JSON true. Absent, null,
  // 0 and "false" are neither, so such items count as not unread yet still show a dot.
  void unreadTests_data() {
    QTest::addColumn<QString>("notification");
    QTest::addColumn<bool>("unread");
    QTest::addColumn<bool>("shownAsRead");
    QTest::newRow("false") << R"({"read":false})" << true << false;
    QTest::newRow("true") << R"({"read":true})" << false << true;
    QTest::newRow("absent") << R"({})" << false << false;
    QTest::newRow("null") << R"({"read":null})" << false << false;
    QTest::newRow("zero") << R"({"read":0})" << false << false;
    QTest::newRow("text") << R"({"read":"false"})" << false << false;
  }
  void unreadTests() {
    QFETCH(QString, notification);
    QFETCH(bool, unread);
    QFETCH(bool, shownAsRead);
    const QJsonObject n = object(notification.toUtf8());
    QCOMPARE(isUnread(n), unread);
    QCOMPARE(isShownAsRead(n), shownAsRead);
    NotificationItem item(n, false, {}, {});
    // The dot depends on isShownAsRead alone, not on isUnread.
    QCOMPARE(item.showsDot(), !shownAsRead);
  }

  // None of the three items has "read": false, so countUnread is 0 and mark-all is not offered.
  // The first item, which has no "read" at all, still shows a dot.
  void listViewCountsAndOffersMarkAllOnlyForReadFalse() {
    NotificationsPage page;
    const QJsonArray list = QJsonDocument::fromJson(R"([{"id":1},{"id":2,"read":true},{"id":3,"read":null}])").array();
    QCOMPARE(countUnread(list), 0);
    page.showState(AsyncValue<QJsonArray>::data(list));
    QCOMPARE(page.body(), NotificationsPage::Body::List);
    QCOMPARE(page.items().size(), 3);
    QVERIFY(!page.showsMarkAllRead());
    QVERIFY(page.items()[0]->showsDot());
    QVERIFY(!page.items()[1]->showsDot());

    // A second showState replaces the three items with one. Its "read": false is what brings back
    // the mark-all action.
    page.showState(AsyncValue<QJsonArray>::data(QJsonDocument::fromJson(R"([{"id":1,"read":false}])").array()));
    QVERIFY(page.showsMarkAllRead());
    QCOMPARE(page.items().size(), 1);

    // An empty list and a failure each get their own body, and neither offers mark-all.
    page.showState(AsyncValue<QJsonArray>::data({}));
    QCOMPARE(page.body(), NotificationsPage::Body::Empty);
    QVERIFY(!page.showsMarkAllRead());
    page.showState(AsyncValue<QJsonArray>::failure(std::make_exception_ptr(std::runtime_error("down"))));
    QCOMPARE(page.body(), NotificationsPage::Body::Failure);
    QVERIFY(!page.showsMarkAllRead());
  }

  // A notification with no title, message or time shows empty texts, not placeholders.
  void missingTextsShowEmpty() {
    NotificationItem item(object(R"({"id":4})"), false, {}, {});
    QCOMPARE(item.messageText(), QString());
    QCOMPARE(item.findChild<TextView*>("title")->text(), QString());
    QCOMPARE(item.findChild<QLabel*>("time")->text(), QString());
  }

  // Missing, null and numeric-text counts all read as numbers and default to 0. The account age
  // appears only for non-empty text and is prefixed "Account Age: ". The recent-activity widget
  // exists only when the array has entries.
  void dashboardRecord_data() {
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("received");
    QTest::addColumn<QString>("age");
    QTest::addColumn<bool>("activity");
    QTest::newRow("counts default") << R"({"sentCount":3})"
                                    << "3|SENT"
                                    << "0|RECEIVED"
                                    << "(missing)" << false;
    QTest::newRow("texts and null") << R"({"sentCount":"12","receivedCount":null,"accountAge":""})"
                                    << "12|SENT"
                                    << "0|RECEIVED"
                                    << "(missing)" << false;
    QTest::newRow("age and activity")
        << R"({"accountAge":"2 months","recentActivity":[{"amount":1,"reference_id":"r-1"},{"amount":-1}]})"
        << "0|SENT"
        << "0|RECEIVED"
        << "Account Age: 2 months" << true;
    QTest::newRow("activity empty") << R"({"recentActivity":[]})"
                                    << "0|SENT"
                                    << "0|RECEIVED"
                                    << "(missing)" << false;
  }
  void dashboardRecord() {
    QFETCH(QString, record);
    QFETCH(QString, sent);
    QFETCH(QString, received);
    QFETCH(QString, age);
    QFETCH(bool, activity);
    DashboardPage page({}, {});
    // A fixed size gives the page a real layout before its labels are read.
    page.resize(450, 700);
    page.showState(AsyncValue<QJsonObject>::data(object(record.toUtf8())), false);
    QCOMPARE(page.body(), DashboardPage::Body::Data);
    QCOMPARE(labelText(&page, "sent"), sent);
    QCOMPARE(labelText(&page, "received"), received);
    QCOMPARE(labelText(&page, "accountAge"), age);
    QCOMPARE(page.findChild<QWidget*>("recentActivity") != nullptr, activity);
    // A data body never carries the banner in these rows.
    QVERIFY(!page.showsBanner());
  }

  // In both the data and the failure body the send and receive controls exist, pass the layout
  // check and call their callbacks. After two passes each counter is therefore 2.
  void sendAndReceiveWorkInBothViews() {
    int sends = 0, receives = 0;
    DashboardPage page([&] { ++sends; }, [&] { ++receives; });
    page.resize(450, 700);
    page.show();
    for (bool failed : {false, true}) {
      page.showState(failed ? AsyncValue<QJsonObject>::failure(std::make_exception_ptr(std::runtime_error("x")))
                            : AsyncValue<QJsonObject>::data({}),
                     false);
      // Lets pending events run so the new body is laid out and shown before it is checked and
      // clicked.
      QTest::qWait(1);
      QCOMPARE(page.body(), failed ? DashboardPage::Body::Failure : DashboardPage::Body::Data);
      PALVEX_VERIFY_LAYOUT(&page);
      auto* send = page.findChild<QWidget*>("send");
      auto* receive = page.findChild<QWidget*>("receive");
      QVERIFY(send && receive);
      QTest::mouseClick(send, Qt::LeftButton, {}, QPoint(10, 10));
      QTest::mouseClick(receive, Qt::LeftButton, {}, QPoint(10, 10));
    }
    QCOMPARE(sends, 2);
    QCOMPARE(receives, 2);
  }
};

QTEST_MAIN(HomeViewsTest)
#include "home_views_test.moc"
