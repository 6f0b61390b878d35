#pragma once

#include <QColor>
#include <QGraphicsEffect>
#include <QImage>
#include <QList>

namespace palvex {

// A box shadow under a widget's rounded shape, painted outside the widget's own rectangle like
// the shadows of the design. The blurred shape is cached per size, so frames only blit it.
class ShadowEffect : public QGraphicsEffect {
  Q_OBJECT
 public:
  struct Layer {
    QColor color;
    qreal dy = 0;
    qreal blurRadius = 0;
    qreal opacity = 1;
  };

  explicit ShadowEffect(qreal cornerRadius, QObject* parent = nullptr);

  void setLayers(const QList<Layer>& layers);
  const QList<Layer>& layers() const { return layers_; }
  // Scales the shadow about the widget's centre, with the widget's own painted scale.
  void setShapeScale(qreal scale);

  QRectF boundingRectFor(const QRectF& rect) const override;

 protected:
  void draw(QPainter* painter) override;

 private:
  const QImage& shadowImage(QSize size, const QColor& color, qreal blurRadius, qreal dpr);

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
};

}  // namespace palvex
