#pragma once

#include <QColor>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "controls/Icons.h"
#include "controls/WidgetSlot.h"
#include "state/Store.h"

class QVBoxLayout;

namespace palvex {

class StoreContainer;

struct ReasonLook {
  QString label;
  Icon icon;
  bool operator==(const ReasonLook&) const = default;
};

// The label and icon of an activity entry's `reason`.
ReasonLook reasonLabel(const QString& reason);

struct AmountLook {
  QString text;
  QColor colour;
  bool negative = false;  // decides the icon box, whatever the text says
  bool operator==(const AmountLook&) const = default;
};

AmountLook activityAmount(const QJsonObject& entry);

// One entry of the recent credit activity.
class CreditHistoryRow : public QWidget {
  Q_OBJECT
 public:
  explicit CreditHistoryRow(const QJsonObject& entry, QWidget* parent = nullptr);
};

// The HOME tab: the dashboard record, the rate-limit banner and the ways into the transfer
// screens.
class DashboardPage : public QWidget {
  Q_OBJECT
 public:
  DashboardPage(StoreContainer& stores, std::function<void()> onSend, std::function<void()> onReceive,
                QWidget* parent = nullptr);
  // Shows fixed states and watches nothing (pictures of the page).
  DashboardPage(std::function<void()> onSend, std::function<void()> onReceive, QWidget* parent = nullptr);

  void showState(const AsyncValue<QJsonObject>& dashboard, bool rateLimited);

  bool showsBanner() const;
  enum class Body { Loading, Failure, Data };
  Body body() const { return shown_; }
  QWidget* bannerCloseControl() const { return bannerClose_; }

 private:
  void build();
  void rebuildBody(const AsyncValue<QJsonObject>& dashboard);
  QWidget* dataView(const QJsonObject& record);
  QWidget* errorCard();
  QWidget* buttonRow(int height);

  QPointer<StoreContainer> stores_;
  std::function<void()> onSend_;
  std::function<void()> onReceive_;
  QWidget* banner_ = nullptr;
  QWidget* bannerClose_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  WidgetSlot body_;
  Body shown_ = Body::Loading;
};

}  // namespace palvex
