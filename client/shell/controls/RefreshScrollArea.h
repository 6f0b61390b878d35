#pragma once

#include <QCoro/QCoroTask>
#include <QEvent>
#include <QScrollArea>
#include <functional>

class QVariantAnimation;

namespace palvex {

class SpinnerClock;

// A vertically scrolling area with pull-to-refresh: dragging down from the top far enough and
// letting go runs the refresh action; the indicator stays until the action has finished. The
// area can always be pulled, also when its content fits.
class RefreshScrollArea : public QScrollArea {
  Q_OBJECT
 public:
  using Action = std::function<QCoro::Task<void>()>;
  explicit RefreshScrollArea(Action onRefresh = {}, QWidget* parent = nullptr);

  void setOnRefresh(Action onRefresh) { onRefresh_ = std::move(onRefresh); }
  // Runs the action with the indicator shown, as a completed pull would.
  void refresh();

  bool isRefreshing() const { return refreshing_; }
  bool isPulling() const { return pulling_; }
  // How far the pull has come towards the point where letting go refreshes (1 and more: armed).
  qreal pullProgress() const;
  bool isIndicatorVisible() const;
  // The drag distance that arms the refresh: a quarter of the visible height.
  int armDistance() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  class Indicator;
  void placeIndicator(qreal top);
  void hideIndicator();

  Action onRefresh_;
  Indicator* indicator_;
  QVariantAnimation* settle_;
  bool pulling_ = false;
  bool refreshing_ = false;
  qreal startY_ = 0;
  qreal drag_ = 0;
};

}  // namespace palvex
