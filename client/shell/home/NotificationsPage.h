#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>
#include <optional>

#include "state/Store.h"

class QLabel;
class QScrollArea;
class QStackedLayout;
class QVariantAnimation;
class QVBoxLayout;

namespace palvex {

class IconView;
class LazyColumn;
class Spinner;
class StoreContainer;
class TextView;

// Counts as unread only when `read` is the boolean false; the unread count uses this test.
bool isUnread(const QJsonObject& notification);
// Drawn as read, and opened without a mark-read call, only when `read` is the boolean true.
bool isShownAsRead(const QJsonObject& notification);
int countUnread(const QJsonArray& notifications);
// The notification's id when it is a whole number.
std::optional<qint64> notificationId(const QJsonObject& notification);

class NotificationItem : public QWidget {
  Q_OBJECT
 public:
  NotificationItem(const QJsonObject& notification, bool expanded, std::function<void()> onTap,
                   std::function<void()> onDelete, QWidget* parent = nullptr);
  void setNotification(const QJsonObject& notification, bool expanded);
  const QJsonObject& notification() const { return notification_; }
  bool isExpanded() const { return expanded_; }
  bool showsDot() const;
  QWidget* deleteControl() const { return delete_; }
  QString messageText() const;
  int messageMaxLines() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  void applyLook(bool animate);

  QJsonObject notification_;
  bool expanded_ = false;
  std::function<void()> onTap_;
  std::function<void()> onDelete_;
  IconView* icon_;
  TextView* title_;
  QWidget* dot_;
  QWidget* delete_;
  TextView* message_;
  QLabel* when_;
  qreal emphasis_ = 0;  // 1 unread look, 0 read look
  QVariantAnimation* lookAnimation_;
  QVariantAnimation* messageFade_;
  bool pressed_ = false;
};

// The NOTIFICATIONS tab.
class NotificationsPage : public QWidget {
  Q_OBJECT
 public:
  explicit NotificationsPage(StoreContainer& stores, QWidget* parent = nullptr);
  // Shows fixed states and watches nothing (pictures of the page).
  explicit NotificationsPage(QWidget* parent = nullptr);

  void showState(const AsyncValue<QJsonArray>& notifications);

  QCoro::Task<void> reloadNotifications();
  void openNotification(qint64 id, bool shownAsRead);
  QCoro::Task<void> markReadAndRecount(qint64 id);
  QCoro::Task<void> deleteNotificationAndRecount(qint64 id);
  QCoro::Task<void> markAllReadAndRecount();
  // What the pull gesture runs: a reload with the indicator shown until it ends.
  QCoro::Task<void> pullToRefresh();

  enum class Body { Loading, Failure, Empty, List };
  Body body() const { return body_; }
  bool showsMarkAllRead() const;
  QWidget* markAllReadControl() const { return markAll_; }
  // The items that exist now, in list order: those in view and a screen around them.
  QList<NotificationItem*> items() const;
  const QSet<qint64>& expandedIds() const { return expandedIds_; }
  bool isRefreshing() const { return refreshing_ > 0; }

 protected:
  bool event(QEvent*) override;
  bool eventFilter(QObject*, QEvent*) override;

 private:
  void build();
  void showList(const QJsonArray& list);
  NotificationItem* makeItem(int index);
  QCoro::Task<void> callThenReload(QCoro::Task<void> call);

  QPointer<StoreContainer> stores_;
  AsyncValue<QJsonArray> shown_;
  QSet<qint64> expandedIds_;
  Body body_ = Body::Loading;
  QWidget* markAll_ = nullptr;
  QStackedLayout* stack_ = nullptr;
  QWidget* loadingView_ = nullptr;
  QWidget* failureView_ = nullptr;
  QWidget* emptyView_ = nullptr;
  QScrollArea* listView_ = nullptr;
  LazyColumn* listColumn_ = nullptr;
  Spinner* pullIndicator_ = nullptr;
  QJsonArray list_;
  // Items of the list before a reload, given back to the notification of the same id.
  QHash<qint64, NotificationItem*> reusable_;
  int refreshing_ = 0;
  bool firstFrameDone_ = false;
  std::optional<QPointF> dragStart_;
  bool pulled_ = false;
};

}  // namespace palvex
