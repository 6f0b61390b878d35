/*
 * The signed-in home screen: a header with the balance and a user card, a tab body that
 * cross-fades between pages, and a floating bar of three tabs. HomeShell builds these widgets in
 * its constructor, but it binds to the stores only when attach finds them on a parent change or
 * show; until then stores_ is null and the body holds no page. Taps on the bar come back through
 * tapped to tapTab, which swaps the page through TabSwitcher and invalidates what that tab reads.
 * The backdrop's first frame, a return to the foreground and a send or receive page closing with a
 * result each call refreshHome. Sign-out goes through the popup menu and signOutToLogin, which
 * replaces the navigation stack with a login page once logout completes.
 */
#include "home/HomeShell.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "api/ServiceApi.h"
#include "app/AppRoot.h"
#include "app/PageNavigator.h"
#include "app/SnackBarHost.h"
#include "auth/LoginPage.h"
#include "controls/Accessibility.h"
#include "controls/AnimatedBackground.h"
#include "controls/Async.h"
#include "controls/Cards.h"
#include "controls/ElidedLabel.h"
#include "controls/Spinner.h"
#include "controls/Theme.h"
#include "format/DisplayText.h"
#include "format/ErrorMessage.h"
#include "home/Common.h"
#include "home/DashboardPage.h"
#include "home/NotificationsPage.h"
#include "home/ProfileTab.h"
#include "state/StoreContainer.h"
#include "transfer/IncomingRequestsPage.h"
#include "transfer/SendRequestPage.h"

namespace palvex {

using home::styledLabel;
using home::withAlpha;

namespace {

constexpr Icon kTokenIcon = Icons::token;
constexpr Icon kPersonIcon = Icons::personOutline;
constexpr Icon kDropDownIcon = Icons::chevronRight;
constexpr Icon kSignOutIcon = Icons::logout;
// Room kept under the tab body for the bar, which layoutNav places outside the layout: the bar is
// 57 pixels tall with a 4-pixel gap below it, so 90 leaves it clear of the page content.
constexpr int kBottomBand = 90;

struct NavItem {
  const char* label;
  Icon icon;
};
// The order is the tab index used everywhere: 0 PROFILE, 1 HOME (the default tabIndex_), 2
// NOTIFICATIONS, which is the item that carries the unread dot.
constexpr NavItem kNavItems[3] = {
    {"PROFILE", Icons::person}, {"HOME", Icons::home}, {"NOTIFICATIONS", Icons::notifications}};

// A cubic Bézier easing from (0,0) to (1,1) with two control points, in the manner of CSS
// cubic-bezier; (0.42, 0, 0.58, 1) is ease-in-out.
QEasingCurve cubic(qreal x1, qreal y1, qreal x2, qreal y2) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
  return curve;
}

// Has no parent; signOutToLogin hands it to navigator()->replaceAll.
Page* makeLoginPage() { return new LoginPage; }

}  // namespace

// ---------------------------------------------------------------------------------------------

BottomNavBar::BottomNavBar(int selected, QWidget* parent)
    : QWidget(parent), selected_(selected), highlight_(selected / 3.0), slide_(new QVariantAnimation(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setCursor(Qt::PointingHandCursor);
  // 45 + 2 × 6 = 57 pixels. The highlight starts at selected / 3, so selecting HOME (1) puts its
  // left edge at one third of the width with no slide.
  setFixedHeight(kContentHeight + 2 * kPadding);
  slide_->setDuration(250);
  slide_->setEasingCurve(cubic(0.42, 0.0, 0.58, 1.0));
  // Each animation step moves the highlight and repaints; setSelected drives this animation.
  connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    highlight_ = v.toReal();
    update();
  });
  // The bar reads as a tab list whose tabs are its three items: named by their labels, the
  // selected one marked, each pressable as a tap on it would be. Left and Right move along it.
  AccessibleTraits* traits = describe(this, QAccessible::PageTabList, {});
  // 28 matches the corner radius of the bar and of its highlight.
  traits->focusRadius = 28;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value, while the selection and the rect are read live, so the accessible
    // items follow the bar as it changes.
    traits->items.push_back(AccessibleTraits::Item{[i] { return QString::fromLatin1(kNavItems[i].label); },
                                                   [this, i] { return selected_ == i; }, [this, i] { emit tapped(i); },
                                                   [this, i] { return itemRect(i); }});
  }
  // Activating the bar re-taps the current tab, which tapTab treats as a refresh.
  takeKeyboard(
      this, [this] { emit tapped(selected_); }, {}, 28);
  for (int i = 0; i < 3; ++i) {
    // The selected item starts grown without animating; the others stay at normal size.
    scales_[i] = i == selected ? 1.25 : 1.0;
    scale_[i] = new QVariantAnimation(this);
    scale_[i]->setDuration(200);
    scale_[i]->setEasingCurve(cubic(0.42, 0.0, 0.58, 1.0));
    connect(scale_[i], &QVariantAnimation::valueChanged, this, [this, i](const QVariant& v) {
      scales_[i] = v.toReal();
      update();
    });
  }
}

void BottomNavBar::setSelected(int index) {
  if (index == selected_) return;
  const int previous = selected_;
  selected_ = index;
  // Screen readers get a selection change for both the old and the new child, and a focus move to
  // the new child when the bar holds the focus.
  if (QAccessible::isActive()) {
    QAccessible::State changed;
    changed.selected = true;
    for (int i : {previous, index}) {
      QAccessibleStateChangeEvent event(this, changed);
      event.setChild(i);
      QAccessible::updateAccessibility(&event);
    }
    if (hasFocus()) {
      QAccessibleEvent focus(this, QAccessible::Focus);
      focus.setChild(index);
      QAccessible::updateAccessibility(&focus);
    }
  }
  // The slide restarts from the current highlight_, so an interrupted slide goes on from where it
  // is instead of jumping: HOME to PROFILE runs from 1/3 to 0.
  slide_->stop();
  slide_->setStartValue(highlight_);
  slide_->setEndValue(index / 3.0);
  slide_->start();
  for (int i = 0; i < 3; ++i) {
    const qreal target = i == index ? 1.25 : 1.0;
    // Items already at their target with no animation running are skipped; a running animation is
    // restarted toward the new target from its present scale.
    if (qFuzzyCompare(scales_[i], target) && scale_[i]->state() != QAbstractAnimation::Running) continue;
    scale_[i]->stop();
    scale_[i]->setStartValue(scales_[i]);
    scale_[i]->setEndValue(target);
    scale_[i]->start();
  }
  update();
}

void BottomNavBar::setDotShown(bool shown) {
  if (dot_ == shown) return;
  dot_ = shown;
  update();
}

// The last item takes the remainder: at width 400, w is 133, the items start at 0, 133 and 266,
// and the last one is 134 wide.
QRect BottomNavBar::itemRect(int index) const {
  const int w = width() / 3;
  return QRect(index * w, 0, index == 2 ? width() - 2 * w : w, height());
}

void BottomNavBar::paintEvent(QPaintEvent*) {
  // The tuple holds every state value paintBar reads, so the cached picture goes with the state it
  // was drawn from; paintBar is the callback that draws into it.
  const auto look = std::make_tuple(selected_, dot_, highlight_, scales_[0], scales_[1], scales_[2]);
  const QPixmap& picture = painting_.picture(this, look, [this](QPixmap& target) { paintBar(target); });
  QPainter(this).drawPixmap(0, 0, picture);
}

void BottomNavBar::paintBar(QPaintDevice& target) {
  QPainter p(&target);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset keeps the 1-pixel border inside the widget and on whole pixels.
  const QRectF bar = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor fill = colors::bottomBar;
  fill.setAlphaF(0.92f);
  p.setBrush(fill);
  p.setPen(QPen(withAlpha(colors::white, 0.08), 1));
  p.drawRoundedRect(bar, 28, 28);

  const qreal third = width() / 3.0;
  p.setPen(Qt::NoPen);
  p.setBrush(withAlpha(colors::primary, 0.15));
  // One third wide at highlight_ × width: at rest on PROFILE it sits at x 0, and at 400 wide on
  // HOME at x 133.3.
  p.drawRoundedRect(QRectF(highlight_ * width(), 0, third, height()), 28, 28);

  for (int i = 0; i < 3; ++i) {
    const bool selected = i == selected_;
    const QRectF item(i * third, kPadding, third, kContentHeight);
    p.save();
    // Scaling about the item centre makes the item grow in place.
    p.translate(item.center());
    p.scale(scales_[i], scales_[i]);
    p.translate(-item.center());
    const qreal iconSize = 22;
    // Only the selected item shows its label; the icon and label are centred as one block, so its
    // top is 17 above the centre when selected and 11 above when not.
    const qreal labelHeight = selected ? 12 : 0;
    const qreal top = item.center().y() - (iconSize + labelHeight) / 2;
    const QRectF iconBox(item.center().x() - iconSize / 2, top, iconSize, iconSize);
    paintIcon(p, iconBox, kNavItems[i].icon, selected ? colors::primary : colors::textSecondary, iconSize);
    if (i == 2 && dot_) {
      p.setPen(Qt::NoPen);
      p.setBrush(colors::attention);
      // The 10-pixel dot overlaps the icon's top-right corner: its right edge is 4 past the icon
      // and its top 4 above it.
      p.drawEllipse(QRectF(iconBox.right() + 4 - 10, iconBox.top() - 4, 10, 10));
    }
    if (selected) {
      QFont f = makeFont(fonts::exo, 10);
      f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
      p.setFont(f);
      p.setPen(colors::primary);
      p.drawText(QRectF(item.left(), iconBox.bottom(), item.width(), labelHeight), Qt::AlignCenter,
                 QString::fromLatin1(kNavItems[i].label));
    }
    p.restore();
  }
}

// Accepting the press keeps it from passing to the parent and makes the release come to this
// widget, where the tap is decided.
void BottomNavBar::mousePressEvent(QMouseEvent* e) { e->accept(); }

void BottomNavBar::keyPressEvent(QKeyEvent* e) {
  const int step = e->key() == Qt::Key_Left ? -1 : e->key() == Qt::Key_Right ? 1 : 0;
  if (step == 0 || e->modifiers() != Qt::NoModifier) {
    QWidget::keyPressEvent(e);
    return;
  }
  // In right-to-left layouts the arrows swap. The bar changes nothing itself; it emits tapped, and
  // a step past either end is ignored with no wrap.
  const int next = selected_ + (layoutDirection() == Qt::RightToLeft ? -step : step);
  if (next >= 0 && next < 3) emit tapped(next);
}

void BottomNavBar::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  // The item is picked from x: at width 400, x 300 gives 300 / 133.3 = 2.25, so item 2; qBound
  // clamps the right edge into range.
  const int index = qBound(0, int(e->position().x() / (width() / 3.0)), 2);
  emit tapped(index);
}

// ---------------------------------------------------------------------------------------------

UserMenuEntry::UserMenuEntry(QString value, QWidget* child, QWidget* parent)
    : QWidget(parent), value_(std::move(value)) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 16, 10);
  layout->addWidget(child);
  // A single accessible leaf named by the texts it shows; activating it chooses value_ as a tap
  // would.
  describe(
      this, QAccessible::MenuItem, [this] { return shownTexts(this); }, [this] { emit chosen(value_); })
      ->leaf = true;
}

void UserMenuEntry::paintEvent(QPaintEvent*) {
  // At rest nothing is painted; the panel behind shows through.
  if (!hovered_ && !pressed_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(withAlpha(colors::white, pressed_ ? 0.12 : 0.06));
  p.drawRoundedRect(rect(), 12, 12);
}

void UserMenuEntry::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void UserMenuEntry::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void UserMenuEntry::mousePressEvent(QMouseEvent* e) {
  // Only a left press arms the entry; any other button disarms it.
  pressed_ = e->button() == Qt::LeftButton;
  update();
}

void UserMenuEntry::mouseReleaseEvent(QMouseEvent* e) {
  const bool wasPressed = std::exchange(pressed_, false);
  update();
  // A release emits only after an armed press and only inside the entry, so dragging out before
  // letting go cancels.
  if (wasPressed && rect().contains(e->position().toPoint())) emit chosen(value_);
}

namespace {

// The menu's rounded card; the entries are laid out on it.
class MenuPanel : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colors::dialogBackground);
    p.setPen(QPen(withAlpha(colors::white, 0.1), 1));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
  }
};

}  // namespace

// The widget covers the whole window so that any press outside the panel reaches it and closes the
// menu.
PopupMenu::PopupMenu(QWidget* window, QPoint topLeft, const QList<UserMenuEntry*>& entries)
    : QWidget(window), panel_(new MenuPanel(this)) {
  setObjectName(QStringLiteral("userMenu"));
  setAttribute(Qt::WA_TranslucentBackground);
  describe(this, QAccessible::PopupMenu, {});
  setFocusPolicy(Qt::StrongFocus);
  setGeometry(window->rect());
  auto* col = new QVBoxLayout(panel_);
  col->setContentsMargins(6, 6, 6, 6);
  col->setSpacing(2);
  for (UserMenuEntry* entry : entries) {
    col->addWidget(entry);
    connect(entry, &UserMenuEntry::chosen, this, [this](const QString& v) { finish(v); });
  }
  panel_->adjustSize();
  // Like a dialog, the open menu holds the keyboard: its first entry takes the focus.
  keepKeyboardIn(this, [this] { return panel_; });
  QPoint at = topLeft;
  // The panel is clamped into the window's width: in a 360-wide window with a 200-wide panel, an x
  // of 300 becomes 160; if the panel is wider than the window, x is 0.
  at.setX(qMin(at.x(), qMax(0, width() - panel_->width())));
  panel_->move(at);
  show();
  raise();
  // Taking the focus lets Escape reach keyPressEvent.
  setFocus();
}

void PopupMenu::dismiss() { finish(std::nullopt); }

void PopupMenu::finish(const std::optional<QString>& value) {
  // done_ makes closedWith fire at most once, even if a choice and a dismissal both arrive;
  // deleteLater is used because finish runs from inside signal and event handlers of this widget
  // or its entries.
  if (done_) return;
  done_ = true;
  hide();
  emit closedWith(value);
  deleteLater();
}

void PopupMenu::mousePressEvent(QMouseEvent* e) {
  // Presses inside the panel but not on an entry do nothing.
  if (!panel_->geometry().contains(e->position().toPoint())) dismiss();
}

void PopupMenu::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    dismiss();
    return;
  }
  QWidget::keyPressEvent(e);
}

// ---------------------------------------------------------------------------------------------

TabSwitcher::TabSwitcher(QWidget* parent) : QWidget(parent), fade_(new QVariantAnimation(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  fade_->setStartValue(0.0);
  fade_->setEndValue(1.0);
  fade_->setDuration(250);
  // The incoming page eases out and the leaving picture eases in, both driven by the same 250 ms
  // progress t.
  const QEasingCurve enter = cubic(0.0, 0.0, 0.58, 1.0);
  const QEasingCurve leave = cubic(0.42, 0.0, 1.0, 1.0);
  connect(fade_, &QVariantAnimation::valueChanged, this, [this, enter, leave](const QVariant& v) {
    const qreal t = v.toReal();
    // The old page fades as a pixmap painted by this widget; the new page fades in through its
    // opacity effect.
    leavingOpacity_ = 1.0 - leave.valueForProgress(t);
    if (page_) {
      if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(page_->graphicsEffect())) {
        effect->setOpacity(enter.valueForProgress(t));
      }
    }
    update();
  });
  connect(fade_, &QVariantAnimation::finished, this, [this] {
    // Once the fade ends, the snapshot is dropped and the effect removed, so the page paints
    // plainly from then on.
    leaving_ = QPixmap();
    if (page_) page_->setGraphicsEffect(nullptr);
    update();
  });
}

bool TabSwitcher::isFading() const { return fade_->state() == QAbstractAnimation::Running; }

void TabSwitcher::setPage(QWidget* page, bool animate) {
  // Any running fade is cut short first; its snapshot is thrown away and replaced below.
  fade_->stop();
  leaving_ = QPixmap();
  if (page_) {
    if (animate && isVisible()) {
      // The old page's effect is removed before grabbing, so a page caught mid-fade is captured
      // fully opaque.
      page_->setGraphicsEffect(nullptr);
      leaving_ = page_->grab();
    }
    page_->hide();
    // The old page is hidden at once and deleted later; page_ is a QPointer, so it cannot dangle.
    page_->deleteLater();
  }
  page_ = page;
  page->setParent(this);
  page->setGeometry(rect());
  // A page is faded in only when this widget is visible; otherwise it simply appears.
  if (animate && isVisible()) {
    auto* effect = new QGraphicsOpacityEffect(page);
    effect->setOpacity(0);
    page->setGraphicsEffect(effect);
    leavingOpacity_ = 1;
    fade_->start();
  }
  page->show();
  update();
}

void TabSwitcher::resizeEvent(QResizeEvent*) {
  if (page_) page_->setGeometry(rect());
}

void TabSwitcher::paintEvent(QPaintEvent*) {
  // The snapshot is painted only during a fade, beneath the new page, since children paint over
  // their parent.
  if (leaving_.isNull()) return;
  QPainter p(this);
  p.setOpacity(leavingOpacity_);
  p.drawPixmap(0, 0, leaving_);
}

// ---------------------------------------------------------------------------------------------

HomeShell::HomeShell(QString username, QWidget* parent) : Page(parent), username_(std::move(username).trimmed()) {
  setObjectName(QStringLiteral("homeShell"));
  // The backdrop covers the whole page, so its first paint is the page's first frame.
  backdrop_ = AnimatedBackground::fillBehind(this);
  // The filter watches the backdrop's paints for the first frame; see eventFilter.
  backdrop_->installEventFilter(this);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 16, 20, 8);

  auto* balanceRow = new QWidget;
  auto* b = new QHBoxLayout(balanceRow);
  b->setContentsMargins(0, 0, 0, 0);
  b->setSpacing(0);
  b->addWidget(new IconView(kTokenIcon, 20, colors::primary));
  b->addSpacing(8);
  balanceSpinner_ = new Spinner(20, 2, colors::primary);
  b->addWidget(balanceSpinner_);
  balance_ = styledLabel(QString(), TextStyle{fonts::exo, 18, 700, colors::white});
  balance_->setObjectName(QStringLiteral("balance"));
  b->addWidget(balance_);
  b->addSpacing(4);
  b->addWidget(styledLabel(QStringLiteral("tokens"), TextStyle{fonts::nunito, 12, 400, colors::textSecondary}));
  balanceCard_ = new GlassCard(balanceRow);
  balanceCard_->setObjectName(QStringLiteral("balanceCard"));
  // A tap on the balance fetches it again; before attach it does nothing.
  home::onTap(balanceCard_, [this] {
    if (stores_) stores_->balanceProvider().invalidate();
  });
  // Screen readers hear the card as busy while the spinner shows.
  accessibleTraits(balanceCard_)->busy = [this] { return balanceSpinner_->isVisibleTo(this); };

  auto* userRow = new QWidget;
  auto* u = new QHBoxLayout(userRow);
  u->setContentsMargins(0, 0, 0, 0);
  u->setSpacing(0);
  u->addWidget(new IconView(kPersonIcon, 20, colors::primary));
  u->addSpacing(8);
  // A long name ends in an ellipsis inside the card; the balance card keeps its room.
  auto* greeting = new ElidedLabel(QStringLiteral("Hello, ") + displayText(username_));
  applyTextStyle(greeting, TextStyle{fonts::exo, 16, 600, colors::white});
  greeting->setObjectName(QStringLiteral("greeting"));
  u->addWidget(greeting);
  u->addSpacing(4);
  auto* dropDown = new IconView(kDropDownIcon, 18, colors::textSecondary);
  // The chevron is mirrored in right-to-left layouts.
  dropDown->setMirrored(layoutDirection() == Qt::RightToLeft);
  u->addWidget(dropDown);
  userCard_ = new GlassCard(userRow);
  userCard_->setObjectName(QStringLiteral("userCard"));
  home::onTap(userCard_, [this] { showUserMenu(); });

  // The balance card keeps its own width; the stretch takes the slack and the user card takes what
  // is left.
  balanceCard_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  header->addWidget(balanceCard_);
  header->addStretch(1);
  header->addSpacing(8);
  header->addWidget(userCard_);
  col->addLayout(header);

  // The tab body stays empty until attach, because every tab page needs the stores.
  body_ = new TabSwitcher;
  col->addWidget(body_, 1);
  col->addSpacing(kBottomBand);

  // The bar is a child of the shell but not in its layout; layoutNav places it on each resize.
  nav_ = new BottomNavBar(tabIndex_, this);
  connect(nav_, &BottomNavBar::tapped, this, &HomeShell::tapTab);

  // Back in the foreground: everything the home shows may have changed meanwhile.
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app) {
    connect(app, &QGuiApplication::applicationStateChanged, this,
            [this, last = app->applicationState()](Qt::ApplicationState state) mutable {
              // last starts at the state when the shell was built, so only a move into Active from
              // another state counts as a resume.
              const bool resumed = state == Qt::ApplicationActive && last != Qt::ApplicationActive;
              last = state;
              if (resumed && isShown()) refreshHome();
            });
  }
  // Until attach, stores_ is null and a default AsyncValue is shown.
  showBalance();
}

HomeShell::~HomeShell() = default;

bool HomeShell::event(QEvent* e) {
  // Attaching is tried on both parent change and show, since the stores are found through the
  // widget's ancestry; attach returns at once when it is done or when no stores are found yet.
  if (e->type() == QEvent::ParentChange || e->type() == QEvent::Show) attach();
  return Page::event(e);
}

bool HomeShell::eventFilter(QObject* watched, QEvent* e) {
  // On the backdrop's first paint after attach, the refresh is posted to the next turn of the
  // event loop, so the first frame is drawn before any loading starts; this happens once.
  if (watched == backdrop_ && e->type() == QEvent::Paint && !firstFrameDone_ && attached_) {
    firstFrameDone_ = true;
    QTimer::singleShot(0, this, [this] {
      if (isShown()) refreshHome();
    });
  }
  return Page::eventFilter(watched, e);
}

void HomeShell::attach() {
  if (attached_) return;
  StoreContainer* stores = AppRoot::storesOf(this);
  if (!stores) return;
  attached_ = true;
  stores_ = stores;
  // The balance card follows its provider, and the dot follows the unread count, shown whenever
  // the count is above 0.
  stores->balanceProvider().watch(this, [this] { showBalance(); });
  connect(&stores->unreadCountProvider().notifier(), &NotifierBase::stateChanged, this, [this] {
    if (stores_) nav_->setDotShown(stores_->unreadCountProvider().state() > 0);
  });
  nav_->setDotShown(stores->unreadCountProvider().state() > 0);
  showBalance();
  // The first page is built here without a fade.
  body_->setPage(pageForTab(tabIndex_), false);
}

void HomeShell::showBalance() {
  const AsyncValue<qint64> state = stores_ ? stores_->balanceProvider().state() : AsyncValue<qint64>();
  const bool loading = state.isLoading();
  balanceSpinner_->setVisible(loading);
  balance_->setVisible(!loading);
  QColor colour = colors::white;
  // An error shows a dimmed "?" (70% alpha), a value shows its number, and a load shows the
  // spinner while the label keeps its last text.
  if (state.hasError()) {
    colour.setAlphaF(0.7f);
    balance_->setText(QStringLiteral("?"));
  } else if (state.hasValue()) {
    balance_->setText(QString::number(state.value()));
  }
  applyTextStyle(balance_, TextStyle{fonts::exo, 18, 700, colour});
  // The card's accessible name includes the balance, so screen readers are told it changed.
  accessibleNameChanged(balanceCard_);
}

QString HomeShell::balanceText() const { return balance_->isVisibleTo(this) ? balance_->text() : QString(); }

QWidget* HomeShell::currentTab() const { return body_->page(); }

// stores_ is dereferenced, so this is called only once stores are bound. Index 0 gives the
// profile, 2 notifications and anything else the dashboard. The callbacks hold a QPointer, so a
// call after the shell is gone does nothing.
QWidget* HomeShell::pageForTab(int index) {
  QPointer<HomeShell> self(this);
  if (index == 0) {
    return new ProfileTab(*stores_, username_, [self] {
      if (self) launchDetached(self->signOutToLogin());
    });
  }
  if (index == 2) return new NotificationsPage(*stores_);
  return new DashboardPage(
      *stores_,
      [self] {
        if (self) launchDetached(self->openSendPage());
      },
      [self] {
        if (self) launchDetached(self->openReceivePage());
      });
}

void HomeShell::tapTab(int index) {
  if (!stores_) return;
  // Tapping the current tab only refreshes it.
  if (index != tabIndex_) {
    tabIndex_ = index;
    nav_->setSelected(index);
    body_->setPage(pageForTab(index), true);
  }
  // Each tab reloads what it shows: the profile, the dashboard and balance, or the unread count.
  if (index == 0) {
    stores_->profileProvider().invalidate();
  } else if (index == 1) {
    refreshHome();
  } else {
    launchDetached(refreshUnreadCount());
  }
}

void HomeShell::refreshHome() {
  if (!stores_) return;
  stores_->dashboardProvider().invalidate();
  stores_->balanceProvider().invalidate();
  launchDetached(refreshUnreadCount());
}

namespace {

// The unread notifications as the service lists them now; holds the stores, not the shell.
QCoro::Task<int> fetchUnreadCount(QPointer<StoreContainer> stores) {
  // Throwing fails the task, so refreshUnreadCount's error handler runs.
  if (!stores) throw std::runtime_error("No stores");
  QCoro::Task<QJsonArray> fetching = fetchNotifications(stores->apiClientProvider().read());
  const QJsonArray list = co_await fetching;
  co_return countUnread(list);
}

// Held here, not through the shell: the sign-out ends even when the shell has gone.
QCoro::Task<void> logOutWith(std::shared_ptr<AuthController> auth) {
  QCoro::Task<void> loggingOut = auth->logout();
  co_await loggingOut;
}

}  // namespace

QCoro::Task<void> HomeShell::refreshUnreadCount() {
  if (!stores_) return alreadyDone();
  // The notifications list is invalidated and the count fetched on its own; the count is set only
  // while the shell is shown and still has stores.
  stores_->notificationsProvider().invalidate();
  return continueIn(
      this, fetchUnreadCount(stores_),
      [this](int count) {
        if (isShown() && stores_) stores_->unreadCountProvider().notifier().setState(count);
      },
      [](std::exception_ptr) {
        // The dot keeps what it showed.
      });
}

QCoro::Task<void> HomeShell::openPage(Page* page) {
  // A page that cannot be pushed is deleted here, so callers may pass a new page or nullptr.
  if (!page || !isShown() || !navigator()) {
    delete page;
    return alreadyDone();
  }
  return continueIn(this, navigator()->pushAndWait(page, PageTransition::SlideUp),
                    [this](const std::optional<QVariant>& closed) {
                      // The home refreshes only when the pushed page closed with a value.
                      if (closed && isShown()) refreshHome();
                    });
}

QCoro::Task<void> HomeShell::openSendPage() {
  if (!stores_) return openPage(nullptr);
  return openPage(new SendRequestPage(*stores_));
}

QCoro::Task<void> HomeShell::openReceivePage() {
  if (!stores_) return openPage(nullptr);
  return openPage(new IncomingRequestsPage(*stores_));
}

QCoro::Task<void> HomeShell::signOutToLogin() {
  // signingOut_ stops a second sign-out from starting while one is running; it is cleared on
  // success and on an error shown to the user.
  if (signingOut_ || !stores_) return alreadyDone();
  signingOut_ = true;
  return continueIn(
      this, logOutWith(stores_->authControllerProvider().shared()),
      [this] {
        if (isShown() && navigator()) navigator()->replaceAll(makeLoginPage());
        signingOut_ = false;
      },
      [this](std::exception_ptr error) {
        // Still signed in: say so and let the user try again.
        if (!isShown()) return;
        showSnackBar(this, SnackBarOptions{.text = displayText(errorMessageOf(error), LineBreaks::Keep),
                                           .background = colors::red,
                                           .durationMs = 4000});
        signingOut_ = false;
      });
}

void HomeShell::showUserMenu() {
  // Only one menu at a time; menu_ is a QPointer, so it clears once the menu deletes itself.
  if (!userCard_ || !userCard_->isVisible() || menu_) return;
  QWidget* top = window();
  // The menu opens under the user card's bottom-left corner, in window coordinates; PopupMenu
  // clamps it into the window.
  const QPoint anchor = userCard_->mapTo(top, QPoint(0, userCard_->height()));

  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(new IconView(kSignOutIcon, 20, colors::attention));
  row->addWidget(styledLabel(QStringLiteral("Sign Out"), TextStyle{fonts::exo, 15, 500, colors::white}));
  auto* entry = new UserMenuEntry(QStringLiteral("signOut"), content);
  entry->setObjectName(QStringLiteral("signOut"));

  menu_ = new PopupMenu(top, anchor, {entry});
  connect(menu_, &PopupMenu::closedWith, this, [this](const std::optional<QString>& value) {
    // Only the sign-out value acts; a dismissal, which closes with nullopt, does nothing.
    if (value == QStringLiteral("signOut")) launchDetached(signOutToLogin());
  });
}

bool HomeShell::focusNextPrevChild(bool next) {
  QWidget* focus = QApplication::focusWidget();
  if (!focus || (focus != this && !isAncestorOf(focus))) return Page::focusNextPrevChild(next);
  // Tab follows the layout: the header, the tab page, then the bar, which is made before the
  // tab pages but floats below them.
  QList<QWidget*> stops = tabStopsIn(this);
  stops.removeAll(nav_);
  if (nav_->isVisible()) stops.append(nav_);
  const qsizetype at = stops.indexOf(focus);
  if (stops.isEmpty() || at < 0) return Page::focusNextPrevChild(next);
  // The order wraps: Tab on the last stop goes to the first, and Backtab on the first goes to the
  // last, since (0 + size − 1) % size is size − 1; with 4 stops that is 3.
  const qsizetype target = (at + (next ? 1 : stops.size() - 1)) % stops.size();
  stops.at(target)->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void HomeShell::resizeEvent(QResizeEvent* e) {
  Page::resizeEvent(e);
  layoutNav();
}

void HomeShell::layoutNav() {
  const int h = nav_->height();
  // The bar is inset 16 pixels at the sides and 4 from the bottom; raise keeps it above its
  // siblings.
  nav_->setGeometry(16, height() - 4 - h, width() - 32, h);
  nav_->raise();
}

}  // namespace palvex
