#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>

namespace palvex {

// A box shadow under a widget's rounded shape, reaching outside the widget's own rectangle like
// the shadows of the design. It is a sibling stacked just under its target rather than a
// graphics effect: effects cannot nest (a button on a card, a card on a fading page), and a
// nested one paints into a device its outer effect is already painting. The blurred shape is
// cached per size, so frames only blit it.
//
// A sibling is clipped by the parent it shares with the target, and a tight parent (a row of
// buttons without margins) would cut the shadow to its own rectangle. Where the shadow reaches
// past the parent, the rest of it is drawn by spill pieces, one in each ancestor further up,
// stacked under the branch that holds the target and drawing only outside that branch, so the
// shadow is whole and still lies under everything that lay over it.
class DropShadow : public QWidget {
  Q_OBJECT
 public:
  struct Layer {
    QColor color;
    qreal dy = 0;
    qreal blurRadius = 0;
    qreal opacity = 1;
  };

  // Owned by the target's parent like the target itself; the target deletes it when it goes.
  DropShadow(QWidget* target, qreal cornerRadius);
  ~DropShadow() override;

  void setLayers(const QList<Layer>& layers);
  const QList<Layer>& layers() const { return layers_; }
  // Scales the shadow about the target's centre, with the target's own painted scale.
  void setShapeScale(qreal scale);

  // Paints the shadow of the target, whose top-left corner is at `targetAt` in the painter's
  // coordinates (the pieces).
  void paintShadow(QPainter& painter, QPointF targetAt);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QMargins margins() const;
  void follow();
  void adoptParent();
  void rebuildSpills();
  void repaintAll();
  const QImage& shadowImage(QSize size, const QColor& color, qreal blurRadius, qreal dpr);

  QPointer<QWidget> target_;
  qreal cornerRadius_;
  qreal scale_ = 1;
  QList<Layer> layers_;
  struct Cached {
    QSize size;
    QRgb color;
    qreal blurRadius;
    qreal dpr;
    QImage image;
  };
  QList<Cached> cache_;
  // Ancestors above the target's parent whose children the spills are, nearest first, with the
  // branch each spill lies under.
  struct Spill {
    QPointer<QWidget> host;
    QPointer<QWidget> branch;
    QPointer<QWidget> piece;
  };
  QList<Spill> spills_;
  QList<QPointer<QWidget>> watched_;
};

}  // namespace palvex
