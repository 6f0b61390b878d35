/*
 * Registers screenshots of the shared controls. These cover buttons at rest, hovered, pressed,
 * busy and disabled; the animated background; cards, info rows, status chips and greeting headers;
 * and an AppRoot with a snack bar and a blocking dialog. They also cover both page transitions
 * part way, the pull-to-refresh area while pulled and while running, and the popup menu. Hover and
 * press are faked with synthetic enter and press events sent to widgets found by object name. Each
 * prepare step ends with a wait that spins the event loop, so the animation the shot names has
 * moved on when the picture is grabbed.
 */
#include <QApplication>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>

#include "app/AppRoot.h"
#include "app/DialogHost.h"
#include "app/Page.h"
#include "app/PageNavigator.h"
#include "app/SnackBarHost.h"
#include "controls/AnimatedBackground.h"
#include "controls/AnimatedDotsText.h"
#include "controls/Buttons.h"
#include "controls/Cards.h"
#include "controls/GreetingHeader.h"
#include "controls/InfoRow.h"
#include "controls/PopupMenu.h"
#include "controls/RefreshScrollArea.h"
#include "controls/StatusChip.h"
#include "controls/Theme.h"
#include "shots/Shots.h"
#include "state/StoreContainer.h"

namespace palvex::shots {

namespace {

// Spins the event loop in 5 ms slices for `ms` milliseconds, so animations advance before the
// grab.
void wait(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Sends only an enter event and never a leave, so the widget stays hovered through the grab.
void hover(QWidget* w) {
  QEnterEvent e(QPointF(10, 10), w->mapToGlobal(QPointF(10, 10)), w->mapToGlobal(QPointF(10, 10)));
  QApplication::sendEvent(w, &e);
}

// A press with no release, so a button keeps its pressed look; it also starts the refresh drag
// below.
void press(QWidget* w) {
  QMouseEvent e(QEvent::MouseButtonPress, QPointF(10, 10), w->mapToGlobal(QPointF(10, 10)), Qt::LeftButton,
                Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

QLabel* caption(const QString& text) {
  auto* l = new QLabel(text);
  l->setFont(makeFont(fonts::nunito, 12));
  l->setStyleSheet(QStringLiteral("color: #8A8AA8"));
  return l;
}

// An AppRoot on stores of its own; nothing in these pictures reads them.
QWidget* appRoot() {
  auto* holder = new QWidget;
  // Parented to the holder, so the stores last as long as the root built on them.
  auto* stores = new StoreContainer(holder);
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new AppRoot(*stores));
  return holder;
}

// The three trailing numbers are the same for every button in these shots. An empty `width` is
// what the first caption calls full width.
ButtonDesign design(const QString& label, std::optional<Icon> icon = {}, bool busy = false,
                    std::optional<qreal> width = {}) {
  return ButtonDesign{label, icon, busy, width, 56, 25, 18};
}

const Registrar registrar([] {
  add({"buttons",
       {450, 760},
       [] {
         // These two get object names so the prepare step can find them to hover and press.
         auto* hovered = new PrimaryButton([] {}, design("Hovered", Icons::send));
         auto* pressed = new PrimaryButton([] {}, design("Pressed"));
         auto* secondary =
             new SecondaryButton([]() -> QCoro::Task<void> { co_return; }, design("Select File", Icons::attachFile));
         hovered->setObjectName("hovered");
         pressed->setObjectName("pressed");
         return sheet(
             {caption("PrimaryButton, full width, icon"), new PrimaryButton([] {}, design("Send Request", Icons::send)),
              caption("hovered (sheen half way)"), hovered, caption("pressed (0.97)"), pressed, caption("busy"),
              new PrimaryButton([] {}, design("Send", {}, true)), caption("no action (disabled)"),
              new PrimaryButton(nullptr, design("Retry", Icons::refresh, false, 120)), caption("SecondaryButton"),
              secondary, caption("fixed width 200"),
              new PrimaryButton([] {}, design("Login", Icons::login, false, 200))});
       },
       [](QWidget* w) {
         hover(w->findChild<QWidget*>("hovered"));
         press(w->findChild<QWidget*>("pressed"));
         // The 250 ms wait lets the hover and press animations run part way.
         wait(250);
       }});

  add({"background_450x800", {450, 800}, [] { return new AnimatedBackground; }, nullptr});

  add({"cards_rows_chips",
       {450, 800},
       [] {
         auto* page = new QWidget;
         AnimatedBackground::fillBehind(page);
         auto* layout = new QVBoxLayout(page);
         layout->setContentsMargins(0, 0, 0, 0);
         layout->setSpacing(14);
         layout->addWidget(new GreetingHeader(BalanceView::of(1250), "alice"));
         layout->addWidget(new GreetingHeader(BalanceView::loading(), ""));
         layout->addWidget(new GreetingHeader(BalanceView::failed(), "bob"));
         auto* rows = new QWidget;
         auto* rl = new QVBoxLayout(rows);
         rl->setContentsMargins(20, 16, 20, 16);
         rl->setSpacing(10);
         rl->addWidget(new InfoRow("From", "alice"));
         // The long ID gives the row more text than fits its width.
         rl->addWidget(new InfoRow("Transfer ID", "3f2a9c1e-77b4-4c52-9a0e-0d5b6e8f1a24-with-a-long-tail", {},
                                   Icons::lockOutline));
         // The status colour goes in the third argument here, while the pending row below passes
         // it through a TextStyle instead.
         rl->addWidget(new InfoRow("Status", cardStatusLook("UPLOADED").label, cardStatusLook("UPLOADED").colour));
         rl->addWidget(new InfoRow("Status", listStatusLook("pending").label, {}, {},
                                   TextStyle{fonts::nunito, 14, 600, listStatusLook("pending").colour}));
         auto* glass = new GlassCard(rows);
         auto* wrap = new QHBoxLayout;
         wrap->setContentsMargins(20, 0, 20, 0);
         wrap->addWidget(glass);
         layout->addLayout(wrap);
         auto* chips = new QWidget;
         auto* cl = new QHBoxLayout(chips);
         cl->setContentsMargins(20, 0, 20, 0);
         // Card statuses in title case; the second chip row uses a lower-case name and a
         // hand-built look.
         for (const char* s : {"Pending", "Accepted", "Rejected", "Uploaded"}) {
           cl->addWidget(new StatusChip(cardStatusLook(QString::fromLatin1(s))));
         }
         cl->addStretch(1);
         layout->addWidget(chips);
         auto* chips2 = new QWidget;
         auto* cl2 = new QHBoxLayout(chips2);
         cl2->setContentsMargins(20, 0, 20, 0);
         cl2->addWidget(new StatusChip(cardStatusLook("downloaded")));
         cl2->addWidget(new StatusChip({"Insufficient tokens", colors::purple}));
         cl2->addStretch(1);
         layout->addWidget(chips2);
         auto* inner = new QLabel("ElevatedCard: 85 % of the window");
         inner->setAlignment(Qt::AlignCenter);
         inner->setMinimumHeight(90);
         auto* elevated = new ElevatedCard(inner);
         layout->addWidget(elevated, 0, Qt::AlignHCenter);
         auto* dots = new AnimatedDotsText("Encrypting file");
         layout->addWidget(dots, 0, Qt::AlignHCenter);
         auto* field = new QLineEdit;
         field->setPlaceholderText("Recipient username");
         auto* fl = new QHBoxLayout;
         fl->setContentsMargins(20, 0, 20, 0);
         fl->addWidget(field);
         layout->addLayout(fl);
         layout->addStretch(1);
         return page;
       },
       [](QWidget*) { wait(700); }});

  add({"app_root_snackbars_dialog",
       {450, 800},
       [] { return appRoot(); },
       [](QWidget* w) {
         // Both the snack bar and the dialog are shown from the holder `w`; the 300 ms after each
         // lets it animate in.
         showSnackBar(w, {.text = "Request sent successfully!", .background = colors::green, .durationMs = 3000});
         wait(300);
         auto* text = new QLabel("fingerprint does not Match to your Receiver");
         text->setWordWrap(true);
         showBlockingDialog(w, new DialogFrame(text, colors::dialogBackground, 20));
         wait(300);
       }});

  // One shot per transition kind. The lambda captures `transition` by value because the loop
  // variable is gone before the shot runs.
  for (auto [name, transition] : {std::pair{"transition_standard_midway", PageTransition::Standard},
                                  std::pair{"transition_slide_up_midway", PageTransition::SlideUp}}) {
    add({name,
         {450, 800},
         [] { return appRoot(); },
         [transition](QWidget* w) {
           auto* page = new Page;
           AnimatedBackground::fillBehind(page);
           auto* layout = new QVBoxLayout(page);
           layout->addWidget(new GreetingHeader(BalanceView::of(42), "alice"));
           layout->addStretch(1);
           layout->addWidget(new PrimaryButton([] {}, design("Send Request", Icons::send)));
           w->findChild<AppRoot*>()->navigator()->push(page, transition);
           // The short wait is what the shot names call midway: the push has not settled when the
           // picture is taken.
           wait(100);
         }});
  }

  // The pulling shot drags to y 60 and keeps the button down. The running shot drags further, to y
  // 150, and lets go.
  for (auto [name, armed] : {std::pair{"refresh_pulling", false}, std::pair{"refresh_running", true}}) {
    add({name,
         {450, 400},
         [] {
           auto* page = new QWidget;
           AnimatedBackground::fillBehind(page);
           auto* layout = new QVBoxLayout(page);
           layout->setContentsMargins(0, 0, 0, 0);
           // The refresh work awaits a 500 ms single-shot timer, so a refresh started by the
           // release is still running at the grab 300 ms later.
           auto* area = new RefreshScrollArea([]() -> QCoro::Task<void> {
             QTimer t;
             t.setSingleShot(true);
             t.start(500);
             co_await t;
           });
           auto* rows = new QWidget;
           auto* rl = new QVBoxLayout(rows);
           rl->setContentsMargins(20, 20, 20, 20);
           for (const char* who : {"alice", "bob", "carol"}) rl->addWidget(new InfoRow("From", who));
           rl->addStretch(1);
           area->setWidget(rows);
           layout->addWidget(area);
           return page;
         },
         [armed](QWidget* w) {
           QWidget* vp = w->findChild<RefreshScrollArea*>()->viewport();
           press(vp);
           const QPointF to(10, armed ? 150 : 60);
           // The event's own button is NoButton while the held buttons include LeftButton: a drag
           // with the earlier press still down.
           QMouseEvent move(QEvent::MouseMove, to, vp->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
           QApplication::sendEvent(vp, &move);
           if (armed) {
             QMouseEvent up(QEvent::MouseButtonRelease, to, vp->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
             QApplication::sendEvent(vp, &up);
           }
           wait(300);
         }});
  }

  // The menu itself is the shot widget, made with no parent and grabbed at 220 by 120.
  add({"popup_menu",
       {220, 120},
       [] {
         QMenu* menu = createPopupMenu(nullptr);
         menu->addAction("Sign Out");
         menu->addAction("Another entry");
         // The cast makes the lambda return QWidget*, the type Shot::make expects.
         return static_cast<QWidget*>(menu);
       },
       nullptr});

  add({"app_root_floating_snackbar",
       {450, 800},
       [] { return appRoot(); },
       [](QWidget* w) {
         // A floating bar with its own corner radius and margin, unlike the full-width bar in the
         // snack bar and dialog shot.
         showSnackBar(w, {.text = "Invalid username or password",
                          .background = colors::cardFill,
                          .durationMs = 3000,
                          .floating = true,
                          .cornerRadius = 12,
                          .margin = 16});
         wait(300);
       }});
});

}  // namespace

}  // namespace palvex::shots
