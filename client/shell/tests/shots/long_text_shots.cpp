// Texts at and past the service's limits, and texts with bidirectional controls, on the screens
// that show what the service sends.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QVBoxLayout>

#include "app/AppRoot.h"
#include "app/PageNavigator.h"
#include "controls/AnimatedBackground.h"
#include "controls/GreetingHeader.h"
#include "home/HomeShell.h"
#include "home/NotificationsPage.h"
#include "home/ProfileTab.h"
#include "shots/Shots.h"
#include "transfer/IncomingRequestPage.h"
#include "transfer/IncomingRequestsPage.h"
#include "transfer/ReceiverDownloadPage.h"
#include "transfer/SenderTransferPage.h"

namespace palvex::shots {

namespace {

// Both names are 64 characters long: this one joins its words with hyphens and has no space, while
// kWideName below is one run of W with no break point at all.
const QString kLongName = QStringLiteral("Maximiliane-Wolkenstein-Oberhausen-von-Hohenzollern-Brandenburgx");
const QString kWideName = QString(64, QLatin1Char('W'));

// Puts `content` on a holder painted by AnimatedBackground, 8 pixels below the top and with no
// side margins, so a page is pictured over the backdrop it has in the application.
QWidget* onBackdrop(QWidget* content) {
  auto* holder = new QWidget;
  AnimatedBackground::fillBehind(holder);
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 8, 0, 0);
  layout->addWidget(content);
  return holder;
}

// A transfer record in the shape the lists read; every record shares one fixed createdAt in
// milliseconds, so the pictures never change with the clock.
QJsonObject record(const QString& id, const QString& sender, const QString& receiver, const QString& status) {
  return QJsonObject{{"transferId", id},
                     {"sender", sender},
                     {"receiver", receiver},
                     {"status", status},
                     {"createdAt", 1722333900000.0}};
}

QWidget* shellOf(const QString& username) {
  QWidget* holder = signedOutRoot();
  holder->findChild<AppRoot*>()->navigator()->replaceAll(new HomeShell(username), PageTransition::None);
  return holder;
}

// The lambda is only stored here; main runs it after applying the theme, and each add inside
// appends a shot in the order written.
const Registrar registrar([] {
  add({"long_home_shell_greeting",
       {450, 800},
       [] { return shellOf(kWideName); },
       [](QWidget*) {
         // Its loads go to a port where nothing listens; they are let end before the picture.
         QElapsedTimer t;
         // The wait is by clock, not by a condition: 1500 ms of event processing, each call
         // waiting at most 5 ms for new events.
         t.start();
         while (t.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
       }});

  // The email has a 300-letter local part, and credit 8.9e18 is a 19-digit number close to the
  // largest qint64, about 9.22e18.
  add({"long_profile_name_and_email",
       {450, 800},
       [] {
         auto* p = new ProfileTab(kWideName);
         p->showState(AsyncValue<QJsonObject>::data(
             QJsonObject{{"username", kWideName},
                         {"email", QString(300, QLatin1Char('m')) + QStringLiteral("@example.org")},
                         {"role", QStringLiteral("administrator of every workspace of the organisation")},
                         {"created_at", "2024-07-30T10:00:00Z"},
                         {"credit", 8.9e18},
                         {"totp_enabled", true}}));
         return onBackdrop(p);
       },
       nullptr});
  // The same kind of name, but with spaces, so unlike the shot above its text has word boundaries
  // to wrap at.
  add({"long_profile_words_name",
       {450, 800},
       [] {
         auto* p = new ProfileTab(kLongName);
         p->showState(AsyncValue<QJsonObject>::data(QJsonObject{
             {"username", QStringLiteral("Maximiliane Wolkenstein Oberhausen von Hohenzollern Brandenburgx")},
             {"email", QStringLiteral("maximiliane.wolkenstein.oberhausen@hohenzollern-brandenburg.example.org")},
             {"role", "user"},
             {"created_at", "2024-07-30T10:00:00Z"},
             {"credit", 100},
             {"totp_enabled", false}}));
         return onBackdrop(p);
       },
       nullptr});

  // Three notifications: an unread one with a 200-character title and a 120-word message, an
  // unread one whose texts carry U+202E, and a read one that is opened.
  add({"long_notifications",
       {450, 640},
       [] {
         auto* p = new NotificationsPage;
         QJsonArray list;
         QStringList words;
         // Gives word0 through word119 joined by single spaces.
         for (int i = 0; i < 120; ++i) words << QStringLiteral("word%1").arg(i);
         list.append(QJsonObject{{"id", 1},
                                 {"title", QString(200, QLatin1Char('T'))},
                                 {"message", words.join(' ')},
                                 {"icon", "fa-info-circle"},
                                 {"read", false}});
         // U+202E, the right-to-left override, makes the characters after it be drawn in reverse
         // order.
         list.append(QJsonObject{{"id", 2},
                                 {"title", QStringLiteral("Security alert \u202Egpj.exe")},
                                 {"message", QStringLiteral("Open invoice\u202Efdp.exe now")},
                                 {"icon", "fa-warning"},
                                 {"read", false}});
         list.append(QJsonObject{{"id", 3},
                                 {"title", QStringLiteral("Expanded")},
                                 {"message", words.join(' ')},
                                 {"icon", "fa-gift"},
                                 {"read", true}});
         p->showState(AsyncValue<QJsonArray>::data(list));
         // Passes the id of the third entry, the read one titled Expanded, so the picture holds an
         // opened entry with the long message.
         p->openNotification(3, true);
         return onBackdrop(p);
       },
       nullptr});

  // The mark before a refused code, as the code page shows it: drawn by the emoji font.
  add({"emoji_mark",
       {450, 120},
       [] {
         // U+274C comes from the emoji font; PlainText keeps the label from reading the text as
         // rich text.
         auto* label = new QLabel(QStringLiteral("\u274C Invalid TOTP code"));
         label->setTextFormat(Qt::PlainText);
         applyTextStyle(label, TextStyle{fonts::nunito, 14, 700, colors::attention});
         return sheet({label});
       },
       nullptr});

  // Two pending records for receiver bob: one with kWideName as sender and a 36-character id, one
  // whose id and sender both carry U+202E.
  add({"long_transfer_list",
       {450, 800},
       [] {
         return sheet(
             {new GreetingHeader(BalanceView::of(100), kWideName),
              new TransferSection(
                  QStringLiteral("Pending Requests"),
                  AsyncValue<QJsonArray>::data(
                      {record(QStringLiteral("c41f0e2a-77b3-4c1d-a0e9-5d3c8b2f6a11"), kWideName, "bob", "pending"),
                       record(QStringLiteral("invoice\u202Efdp.exe"), QStringLiteral("mallory\u202Eecila"), "bob",
                              "pending")}),
                  "bob", nullptr, QStringLiteral("No pending requests"), [](const QJsonObject&, const QString&) {},
                  nullptr)},
             10);
       },
       nullptr});
  add({"long_transfer_cards",
       {450, 800},
       [] {
         const QString id = QStringLiteral("c41f0e2a-77b3-4c1d-a0e9-5d3c8b2f6a11");
         const QDateTime at = QDateTime::fromMSecsSinceEpoch(1722333900000);
         return sheet(
             {new IncomingRequestCard(QString(120, QLatin1Char('x')), kLongName, at, QStringLiteral("pending")),
              new RequestListItem(id, kWideName, at, QStringLiteral("uploaded")),
              new RequestCard(id, kWideName, QStringLiteral("To"), at, QString(80, QLatin1Char('s')),
                              QStringLiteral("Ready"), colors::green)},
             10);
       },
       nullptr});
});

}  // namespace

}  // namespace palvex::shots
