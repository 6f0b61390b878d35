#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>

class QPainter;
class QVariantAnimation;

namespace palvex {

// The indeterminate circular progress indicator; `phase` is time in milliseconds.
void paintSpinner(QPainter& painter, const QRectF& box, const QColor& color, qreal stroke, qint64 phase);

// A clock for spinners: runs while any owner wants it, repaints its target on every tick.
class SpinnerClock : public QObject {
  Q_OBJECT
 public:
  explicit SpinnerClock(QWidget* target);
  void setRunning(bool running);
  bool isRunning() const;
  qint64 phase() const;

 private:
  QWidget* target_;
  QVariantAnimation* animation_;
};

class Spinner : public QWidget {
  Q_OBJECT
 public:
  Spinner(qreal diameter, qreal stroke, const QColor& color, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  qreal diameter_;
  qreal stroke_;
  QColor color_;
  SpinnerClock* clock_;
};

}  // namespace palvex
