/*
 * Shows the notifications list held by a store. NotificationsPage watches the store's async state,
 * picks one of four bodies in a stacked layout (loading, failure, empty or list) and feeds the
 * JSON array to a lazily built column of NotificationItem rows. Each item paints itself between an
 * unread and a read look through an emphasis value, animated when its read state flips, and shows
 * its full text while expanded. Taps, deletes and mark-all call the service through coroutine
 * tasks, then reload the list quietly and recompute the unread-count store. Expanded ids are kept
 * on the page and items are reused by id across reloads, so both survive a refresh.
 */
#include "home/NotificationsPage.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVariantAnimation>
#include <cmath>
#include <memory>

#include "api/ServiceApi.h"
#include "controls/Accessibility.h"
#include "controls/Async.h"
#include "controls/Icons.h"
#include "controls/LazyColumn.h"
#include "controls/Spinner.h"
#include "controls/TextView.h"
#include "controls/Theme.h"
#include "format/DateFormat.h"
#include "format/DisplayText.h"
#include "format/NotificationIcon.h"
#include "home/Common.h"
#include "state/StoreContainer.h"

namespace palvex {

using home::styledLabel;
using home::textOrEmpty;
using home::withAlpha;

namespace {

constexpr Icon kEmptyIcon = Icons::notificationsNone;
constexpr Icon kDeleteIcon = Icons::deleteOutline;
// Downward travel in pixels, measured in global coordinates from the press, that counts as a pull:
// a press at y=100 starts a reload once the pointer reaches y=164.
constexpr int kPullDistance = 64;
// Line limit for the title and message of a collapsed item; expanded items pass 0 instead, and
// messageMaxLines reports the same pair of values.
constexpr int kCollapsedLines = 2;

// A label drawn as a capsule, with a translucent primary fill and outline behind its text; the
// contents margins keep the text clear of the rounded ends.
class Pill : public QLabel {
 public:
  explicit Pill(const QString& text) : QLabel(text) {
    setTextFormat(Qt::PlainText);
    applyTextStyle(this, TextStyle{fonts::exo, 11, 600, colors::primary});
    QFont f = font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    setFont(f);
    setContentsMargins(12, 6, 12, 6);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(withAlpha(colors::primary, 0.15));
    p.setPen(QPen(withAlpha(colors::primary, 0.6), 1));
    // Inset by half a pixel so the 1-pixel pen falls on pixel centres; a radius of half the height
    // gives fully round ends.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    // The painter is ended before the base class paints, because the base class opens its own
    // painter on the same widget.
    p.end();
    QLabel::paintEvent(e);
  }
};

// The 8×8 attention-coloured circle beside the title of an unread item; it carries no meaning of
// its own for accessibility.
class Dot : public QWidget {
 public:
  Dot() {
    setFixedSize(8, 8);
    hideFromAccessibility(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colors::attention);
    p.drawEllipse(rect());
  }
};

// Linear interpolation per channel, alpha included, with t not clamped: t=0 gives a, t=1 gives b,
// and alphas 0.35 and 0.85 at t=0.5 give 0.6.
QColor mix(const QColor& a, const QColor& b, qreal t) {
  return QColor::fromRgbF(
      float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
      float(a.blueF() + (b.blueF() - a.blueF()) * t), float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

}  // namespace

// Strict comparison with JSON false, so a missing or non-boolean `read` (0, "false") is neither
// unread nor shown as read: such an item keeps the unread look but is not counted.
bool isUnread(const QJsonObject& notification) {
  return notification.value(QStringLiteral("read")) == QJsonValue(false);
}

bool isShownAsRead(const QJsonObject& notification) {
  return notification.value(QStringLiteral("read")) == QJsonValue(true);
}

int countUnread(const QJsonArray& notifications) {
  int count = 0;
  for (const QJsonValue& n : notifications) count += isUnread(n.toObject()) ? 1 : 0;
  return count;
}

// Accepts only finite whole JSON numbers within ±9e15, where a double holds every integer exactly:
// 42.0 gives 42, while 42.5, "42" or a missing id give nothing.
std::optional<qint64> notificationId(const QJsonObject& notification) {
  const QJsonValue id = notification.value(QStringLiteral("id"));
  if (!id.isDouble()) return std::nullopt;
  const double d = id.toDouble();
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e15) return std::nullopt;
  return qint64(d);
}

NotificationItem::NotificationItem(const QJsonObject& notification, bool expanded, std::function<void()> onTap,
                                   std::function<void()> onDelete, QWidget* parent)
    : QWidget(parent),
      onTap_(std::move(onTap)),
      onDelete_(std::move(onDelete)),
      lookAnimation_(new QVariantAnimation(this)),
      messageFade_(new QVariantAnimation(this)) {
  // Leaves the area outside the rounded card, drawn in paintEvent, showing what lies behind the
  // item.
  setAttribute(Qt::WA_TranslucentBackground);
  setCursor(Qt::PointingHandCursor);
  // A button named by its title; its message, time and delete button stay readable inside it.
  describe(
      this, QAccessible::Button, [this] { return title_ ? title_->text() : QString(); },
      [this] {
        if (onTap_) onTap_();
      })
      ->focusRadius = 16;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 14, 12, 12);
  row->setSpacing(12);

  auto* iconBox = new QWidget;
  iconBox->setFixedSize(40, 40);
  auto* iconLayout = new QVBoxLayout(iconBox);
  iconLayout->setContentsMargins(0, 0, 0, 0);
  // Created with an empty icon; setNotification sets the real one.
  icon_ = new IconView(0, 22, colors::primary);
  iconLayout->addWidget(icon_, 0, Qt::AlignCenter);
  row->addWidget(iconBox, 0, Qt::AlignTop);

  auto* col = new QVBoxLayout;
  col->setSpacing(4);
  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  // A title of any length wraps beside the dot and the delete control, two lines at most while
  // the item is collapsed.
  title_ = new TextView(QString(), TextStyle{fonts::nunito, 15, 600, colors::white});
  title_->setObjectName(QStringLiteral("title"));
  title_->setMaxLines(kCollapsedLines);
  top->addWidget(title_, 1);
  dot_ = new Dot;
  dot_->setObjectName(QStringLiteral("unreadDot"));
  top->addWidget(dot_, 0, Qt::AlignTop);
  delete_ = new IconView(kDeleteIcon, 20, colors::textSecondary);
  delete_->setObjectName(QStringLiteral("delete"));
  // The delete control calls only onDelete_, which makeItem leaves empty for a notification
  // without a usable id.
  home::onTap(delete_, [this] {
    if (onDelete_) onDelete_();
  });
  delete_->setAccessibleName(QStringLiteral("Delete"));
  top->addWidget(delete_, 0, Qt::AlignTop);
  col->addLayout(top);

  message_ = new TextView(QString(), TextStyle{fonts::nunito, 13, 400, withAlpha(colors::white, 0.75)});
  message_->setObjectName(QStringLiteral("message"));
  // The effect stays fully opaque except while messageFade_ runs, which fades the message in from
  // 0 to 1 after each expand or collapse.
  auto* fade = new QGraphicsOpacityEffect(message_);
  fade->setOpacity(1);
  message_->setGraphicsEffect(fade);
  col->addWidget(message_);
  when_ = styledLabel(QString(), TextStyle{fonts::nunito, 11, 400, withAlpha(colors::textSecondary, 0.8)});
  when_->setObjectName(QStringLiteral("time"));
  col->addWidget(when_);
  row->addLayout(col, 1);

  // Each animated value becomes emphasis_ and repaints, so paintEvent draws the card between the
  // two looks.
  lookAnimation_->setDuration(300);
  connect(lookAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    emphasis_ = v.toReal();
    update();
  });
  messageFade_->setDuration(250);
  messageFade_->setStartValue(0.0);
  messageFade_->setEndValue(1.0);
  connect(messageFade_, &QVariantAnimation::valueChanged, this,
          [fade](const QVariant& v) { fade->setOpacity(v.toReal()); });

  // The constructor's call is always the first-time path: line limits are applied, and no fade or
  // look animation starts.
  setNotification(notification, expanded);
  // The animation is stopped and emphasis_ set directly so a new item starts at its final look,
  // whatever applyLook would skip.
  lookAnimation_->stop();
  emphasis_ = isShownAsRead(notification_) ? 0 : 1;
  applyLook(false);
}

void NotificationItem::setNotification(const QJsonObject& notification, bool expanded) {
  // True only while the item has held no notification and gets a non-empty one; it forces the line
  // limits to be applied even when expanded matches the default false.
  const bool firstTime = notification_.isEmpty() && !notification.isEmpty();
  // Taken before overwriting so the look animates only when the read state flips between two
  // notifications, such as after a mark-read reload.
  const bool wasRead = isShownAsRead(notification_);
  notification_ = notification;
  title_->setText(displayText(textOrEmpty(notification.value(QStringLiteral("title")))));
  message_->setText(displayText(textOrEmpty(notification.value(QStringLiteral("message"))), LineBreaks::Keep));
  when_->setText(formatRelativeTime(textOrEmpty(notification.value(QStringLiteral("created_at")))));
  icon_->setIcon(notificationIcon(textOrEmpty(notification.value(QStringLiteral("icon")))));
  // Line limits change only when expansion changes; an expanded item lifts the limit on its title
  // as well as its message.
  if (expanded != expanded_ || firstTime) {
    expanded_ = expanded;
    message_->setMaxLines(expanded ? 0 : kCollapsedLines);
    title_->setMaxLines(expanded ? 0 : kCollapsedLines);
    // Asks the layout to recompute the item's height for the new line limit.
    message_->updateGeometry();
    // Restarts the fade from 0 on every toggle after the first.
    if (!firstTime) messageFade_->start();
  }
  applyLook(!firstTime && wasRead != isShownAsRead(notification_));
}

void NotificationItem::applyLook(bool animate) {
  const bool read = isShownAsRead(notification_);
  dot_->setVisible(!read);
  icon_->setColor(read ? colors::textSecondary : colors::primary);
  title_->setTextStyle(read ? TextStyle{fonts::nunito, 15, 400, colors::textSecondary}
                            : TextStyle{fonts::nunito, 15, 600, colors::white});
  // Emphasis 1 is the unread look, 0 the read look.
  const qreal target = read ? 0 : 1;
  // Starting from the current emphasis_ lets an interrupted animation carry on from where it stood
  // instead of jumping.
  if (animate) {
    lookAnimation_->stop();
    lookAnimation_->setStartValue(emphasis_);
    lookAnimation_->setEndValue(target);
    lookAnimation_->start();
  } else if (lookAnimation_->state() != QAbstractAnimation::Running) {
    emphasis_ = target;
    update();
  }
}

// Reports the dot's own visibility relative to the item, true even while the item itself is not on
// screen.
bool NotificationItem::showsDot() const { return dot_->isVisibleTo(this); }
QString NotificationItem::messageText() const { return message_->text(); }
int NotificationItem::messageMaxLines() const { return expanded_ ? 0 : kCollapsedLines; }

void NotificationItem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Read items get a faint card fill and outline; unread ones a denser fill and a primary outline.
  // At emphasis 0.5 the fill alpha is 0.6.
  const QColor fill = mix(withAlpha(colors::cardFill, 0.35), withAlpha(colors::cardFill, 0.85), emphasis_);
  const QColor outline = mix(withAlpha(colors::cardOutline, 0.6), withAlpha(colors::primary, 0.7), emphasis_);
  p.setBrush(fill);
  p.setPen(QPen(outline, 1));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

// Only a left press arms the tap; std::exchange disarms it on every release, so one press gives at
// most one tap.
void NotificationItem::mousePressEvent(QMouseEvent* e) { pressed_ = e->button() == Qt::LeftButton; }

void NotificationItem::mouseReleaseEvent(QMouseEvent* e) {
  // Fires only when the release lands inside the item; the page's event filter swallows the
  // release that ends a pull, so that release never gets here.
  if (std::exchange(pressed_, false) && rect().contains(e->position().toPoint()) && onTap_) onTap_();
}

// Builds the page, re-renders on every change of the provider's state, and renders the current
// state at once; the watch callback checks stores_ because it is a guarded pointer.
NotificationsPage::NotificationsPage(StoreContainer& stores, QWidget* parent) : QWidget(parent), stores_(&stores) {
  build();
  stores.notificationsProvider().watch(this, [this] {
    if (stores_) showState(stores_->notificationsProvider().state());
  });
  showState(stores.notificationsProvider().state());
}

// Without stores the page starts from a default state; marking the first frame done keeps event()
// from ever launching a reload.
NotificationsPage::NotificationsPage(QWidget* parent) : QWidget(parent) {
  build();
  firstFrameDone_ = true;  // nothing to load
  showState({});
}

void NotificationsPage::build() {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 8, 16, 0);
  col->setSpacing(12);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(4, 0, 0, 0);
  header->addWidget(styledLabel(QStringLiteral("NOTIFICATIONS"), TextStyle{fonts::exo, 18, 700, colors::white}, 1.5));
  header->addStretch(1);
  markAll_ = new Pill(QStringLiteral("MARK ALL READ"));
  markAll_->setObjectName(QStringLiteral("markAllRead"));
  // The task runs detached; the pill shows only while at least one notification is strictly
  // unread.
  home::onTap(markAll_, [this] { launchDetached(markAllReadAndRecount()); });
  header->addWidget(markAll_);
  col->addLayout(header);

  // The spinner stays hidden until pullToRefresh shows it.
  pullIndicator_ = new Spinner(24, 2.5, colors::primary);
  pullIndicator_->hide();
  col->addWidget(pullIndicator_, 0, Qt::AlignHCenter);

  auto* bodyHolder = new QWidget;
  stack_ = new QStackedLayout(bodyHolder);
  loadingView_ = home::loadingView();
  stack_->addWidget(loadingView_);

  failureView_ = styledLabel(QStringLiteral("Failed to load notifications"),
                             TextStyle{fonts::nunito, 15, 400, colors::textSecondary});
  static_cast<QLabel*>(failureView_)->setAlignment(Qt::AlignCenter);
  stack_->addWidget(failureView_);

  emptyView_ = new QWidget;
  auto* emptyLayout = new QVBoxLayout(emptyView_);
  emptyLayout->addStretch(1);
  emptyLayout->addWidget(new IconView(kEmptyIcon, 64, withAlpha(colors::textSecondary, 0.6)), 0, Qt::AlignHCenter);
  emptyLayout->addSpacing(12);
  auto* emptyText =
      styledLabel(QStringLiteral("NO NOTIFICATIONS"), TextStyle{fonts::exo, 14, 600, colors::textSecondary}, 1.5);
  emptyText->setAlignment(Qt::AlignCenter);
  emptyLayout->addWidget(emptyText);
  emptyLayout->addStretch(1);
  stack_->addWidget(emptyView_);

  listView_ = home::transparentScrollArea();
  auto* listContent = new QWidget;
  auto* listLayout = new QVBoxLayout(listContent);
  listLayout->setContentsMargins(0, 0, 0, 12);
  // Items are made as they come into view: a list of any length costs what one screen of it does.
  listColumn_ = new LazyColumn(
      0, [this](int index) { return makeItem(index); }, 10);
  listLayout->addWidget(listColumn_);
  listLayout->addStretch(1);
  listView_->setWidget(listContent);
  // Presses on the list background feed the pull gesture here; items get the same filter in
  // makeItem.
  listView_->viewport()->installEventFilter(this);
  stack_->addWidget(listView_);
  col->addWidget(bodyHolder, 1);
}

// Keeps the state in shown_ so openNotification can render it again. The checks run in order:
// loading wins over an error, and an error over a value.
void NotificationsPage::showState(const AsyncValue<QJsonArray>& notifications) {
  shown_ = notifications;
  if (notifications.isLoading()) {
    body_ = Body::Loading;
    stack_->setCurrentWidget(loadingView_);
  } else if (notifications.hasError()) {
    body_ = Body::Failure;
    stack_->setCurrentWidget(failureView_);
  } else if (notifications.value().isEmpty()) {
    body_ = Body::Empty;
    stack_->setCurrentWidget(emptyView_);
  } else {
    body_ = Body::List;
    stack_->setCurrentWidget(listView_);
  }
  markAll_->setVisible(notifications.hasValue() && countUnread(notifications.value()) > 0);

  // States without a value pass an empty array, which clears the rows.
  showList(notifications.hasValue() ? notifications.value() : QJsonArray());
}

void NotificationsPage::showList(const QJsonArray& list) {
  // QJsonArray compares by content, so openNotification, which renders shown_ again, always takes
  // this path and only the expansion of existing items is refreshed.
  if (list == list_) {
    // The same notifications: only what is expanded may have changed.
    for (NotificationItem* item : items()) {
      const std::optional<qint64> id = notificationId(item->notification());
      item->setNotification(item->notification(), id && expandedIds_.contains(*id));
    }
    return;
  }
  list_ = list;
  // Rows with an id are parked in reusable_ for makeItem to claim; a second row with the same id,
  // or one without an id, is hidden at once and deleted later.
  for (QWidget* row : listColumn_->takeRows()) {
    auto* item = static_cast<NotificationItem*>(row);
    const std::optional<qint64> id = notificationId(item->notification());
    if (id && !reusable_.contains(*id)) {
      reusable_.insert(*id, item);
    } else {
      item->hide();
      item->deleteLater();
    }
  }
  // Parked items can be claimed by makeItem only until the loop below empties reusable_.
  listColumn_->reset(int(list_.size()), [this](int index) { return makeItem(index); });
  // Items whose notification is gone, or not in view any more.
  for (NotificationItem* old : std::as_const(reusable_)) {
    old->hide();
    old->deleteLater();
  }
  reusable_.clear();
}

// A reused item keeps its widget and animation state, so a notification that turns read after a
// reload animates its new look instead of appearing changed.
NotificationItem* NotificationsPage::makeItem(int index) {
  const QJsonObject n = list_.at(index).toObject();
  const std::optional<qint64> id = notificationId(n);
  const bool expanded = id && expandedIds_.contains(*id);
  if (id) {
    if (NotificationItem* kept = reusable_.take(*id)) {
      kept->setNotification(n, expanded);
      return kept;
    }
  }
  // An item without a usable id is shown but offers nothing to do.
  QPointer<NotificationsPage> self(this);
  auto made = std::make_shared<QPointer<NotificationItem>>();
  std::function<void()> tap, remove;
  if (id) {
    const qint64 key = *id;
    tap = [self, key, made] {
      if (!self) return;
      NotificationItem* it = *made;
      // Takes the read state from the item's current notification, so an item already drawn as
      // read is opened without another mark-read call.
      self->openNotification(key, it && isShownAsRead(it->notification()));
    };
    remove = [self, key] {
      if (self) launchDetached(self->deleteNotificationAndRecount(key));
    };
  }
  auto* item = new NotificationItem(n, expanded, tap, remove);
  *made = item;
  // Presses and drags on the item feed the pull gesture as well.
  item->installEventFilter(this);
  return item;
}

QList<NotificationItem*> NotificationsPage::items() const {
  QList<NotificationItem*> out;
  // Every row comes from makeItem, so each one is a NotificationItem.
  for (QWidget* row : listColumn_->madeRows()) out.append(static_cast<NotificationItem*>(row));
  return out;
}

bool NotificationsPage::showsMarkAllRead() const { return markAll_->isVisibleTo(this); }

namespace {

// The list loaded again and the unread count taken from it; holds the stores, not the page.
QCoro::Task<void> reloadNotificationsOf(QPointer<StoreContainer> stores) {
  // The container may be destroyed while the refresh runs, so it is checked again after the await.
  if (!stores) co_return;
  QCoro::Task<QJsonArray> refreshing = stores->notificationsProvider().refresh();
  const QJsonArray list = co_await refreshing;
  // The unread count is recomputed from the fresh list, using the same strict test as the mark-all
  // pill.
  if (stores) stores->unreadCountProvider().notifier().setState(countUnread(list));
}

// A reload whose failure the store keeps, and the page shows from there.
QCoro::Task<void> reloadQuietly(QPointer<StoreContainer> stores) {
  try {
    QCoro::Task<void> reloading = reloadNotificationsOf(stores);
    co_await reloading;
  } catch (...) {
  }
}

QCoro::Task<void> markReadOn(QPointer<StoreContainer> stores, qint64 id) {
  // A missing container becomes a failure of the task, so the caller's error path runs and no
  // reload follows.
  if (!stores) throw std::runtime_error("No stores");
  QCoro::Task<void> call = markNotificationRead(stores->apiClientProvider().read(), id);
  co_await call;
}

QCoro::Task<void> deleteOn(QPointer<StoreContainer> stores, qint64 id) {
  if (!stores) throw std::runtime_error("No stores");
  QCoro::Task<void> call = deleteNotification(stores->apiClientProvider().read(), id);
  co_await call;
}

QCoro::Task<void> markAllReadOn(QPointer<StoreContainer> stores) {
  if (!stores) throw std::runtime_error("No stores");
  QCoro::Task<void> call = markAllNotificationsRead(stores->apiClientProvider().read());
  co_await call;
}

}  // namespace

// Unlike the reloads launched after actions, failures here reach whoever awaits the task.
QCoro::Task<void> NotificationsPage::reloadNotifications() { return reloadNotificationsOf(stores_); }

// Marks the notification read only when it is not already drawn as read. Expansion toggles: remove
// returns false for a collapsed id, which is then inserted.
void NotificationsPage::openNotification(qint64 id, bool shownAsRead) {
  if (!shownAsRead) launchDetached(markReadAndRecount(id));
  if (!expandedIds_.remove(id)) expandedIds_.insert(id);
  showState(shown_);
}

// A successful call launches a quiet reload with the refreshed count; a failed one does neither.
QCoro::Task<void> NotificationsPage::callThenReload(QCoro::Task<void> call) {
  return continueIn(
      this, std::move(call), [this] { launchDetached(reloadQuietly(stores_)); },
      [](std::exception_ptr) {
        // Swallowed: no message, no reload.
      });
}

QCoro::Task<void> NotificationsPage::markReadAndRecount(qint64 id) { return callThenReload(markReadOn(stores_, id)); }

QCoro::Task<void> NotificationsPage::deleteNotificationAndRecount(qint64 id) {
  return callThenReload(deleteOn(stores_, id));
}

QCoro::Task<void> NotificationsPage::markAllReadAndRecount() { return callThenReload(markAllReadOn(stores_)); }

// refreshing_ counts overlapping pulls so the spinner stays up until the last one ends: two pulls
// go 2, 1, 0 before it hides.
QCoro::Task<void> NotificationsPage::pullToRefresh() {
  ++refreshing_;
  pullIndicator_->show();
  auto ended = [this] {
    if (--refreshing_ == 0) pullIndicator_->hide();
  };
  // `ended` runs on success and on failure alike, so the count always comes back down.
  return continueIn(this, reloadNotificationsOf(stores_), ended, [ended](std::exception_ptr) { ended(); });
}

bool NotificationsPage::event(QEvent* e) {
  const bool handled = QWidget::event(e);
  // The base class handles the event first; the first paint queues a single quiet reload, which
  // runs after painting has finished.
  if (e->type() == QEvent::Paint && !firstFrameDone_) {
    firstFrameDone_ = true;
    QTimer::singleShot(0, this, [this] { launchDetached(reloadQuietly(stores_)); });
  }
  return handled;
}

// The list is pulled down when a drag that starts with the list at its top travels far
// enough, on the list's background or on an item alike.
bool NotificationsPage::eventFilter(QObject* watched, QEvent* e) {
  // The gesture is read from the list viewport and from each item alike.
  const bool onList = watched == listView_->viewport() || qobject_cast<NotificationItem*>(watched);
  if (onList) {
    if (e->type() == QEvent::MouseButtonPress) {
      auto* me = static_cast<QMouseEvent*>(e);
      pulled_ = false;
      // Every press clears pulled_; the drag is armed only while the list sits at its top, so a
      // press further down never pulls.
      if (listView_->verticalScrollBar()->value() == 0) dragStart_ = me->globalPosition();
    } else if (e->type() == QEvent::MouseMove && dragStart_) {
      auto* me = static_cast<QMouseEvent*>(e);
      // Only downward travel counts; clearing dragStart_ makes one drag start at most one reload.
      if (me->globalPosition().y() - dragStart_->y() >= kPullDistance) {
        dragStart_.reset();
        pulled_ = true;
        launchDetached(pullToRefresh());
      }
    } else if (e->type() == QEvent::MouseButtonRelease) {
      dragStart_.reset();
      // The release that ends a pull opens nothing.
      if (std::exchange(pulled_, false)) return true;
    }
  }
  return QWidget::eventFilter(watched, e);
}

}  // namespace palvex
