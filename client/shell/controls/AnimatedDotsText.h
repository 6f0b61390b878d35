#pragma once

#include <QWidget>

class QVariantAnimation;

namespace palvex {

// A progress line: the text followed by one to four cycling full stops.
class AnimatedDotsText : public QWidget {
  Q_OBJECT
 public:
  explicit AnimatedDotsText(const QString& text, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }

  // The number of dots for an animation value in [0, 1).
  static int dotsFor(qreal value);
  qreal value() const { return value_; }
  void setValue(qreal value);
  QString shownText() const;
  bool isAnimating() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QString text_;
  qreal value_ = 0;
  QVariantAnimation* animation_;
};

}  // namespace palvex
