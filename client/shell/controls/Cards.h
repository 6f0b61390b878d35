#pragma once

#include <QPixmap>
#include <QPointer>
#include <QWidget>

namespace palvex {

class DropShadow;

// The translucent card: fill, outline and soft glow shared by both card kinds.
class CardBase : public QWidget {
  Q_OBJECT
 public:
  QWidget* child() const { return child_; }
  void setChild(QWidget* child);
  qreal cornerRadius() const { return radius_; }
  ~CardBase() override;

 protected:
  CardBase(qreal radius, QMargins padding, QWidget* child, QWidget* parent);
  void paintEvent(QPaintEvent*) override;

 private:
  qreal radius_;
  QWidget* child_ = nullptr;
  // The fill and outline, drawn once per size: pages repaint their cards on every backdrop frame.
  QPixmap face_;
  QPointer<DropShadow> shadow_;
};

class GlassCard : public CardBase {
  Q_OBJECT
 public:
  explicit GlassCard(QWidget* child = nullptr, QWidget* parent = nullptr);
};

// A card 85 % as wide as the window, following the window's size.
class ElevatedCard : public CardBase {
  Q_OBJECT
 public:
  explicit ElevatedCard(QWidget* child = nullptr, QWidget* parent = nullptr);
  static qreal widthFor(qreal windowWidth) { return windowWidth * 0.85; }
  // The card's width in units; the widget itself is as wide as that rounds to.
  qreal cardWidth() const { return cardWidth_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void followWindow();
  QWidget* watchedWindow_ = nullptr;
  qreal cardWidth_ = 0;
};

}  // namespace palvex
