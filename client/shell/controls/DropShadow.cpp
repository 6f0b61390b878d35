#include "controls/DropShadow.h"

#include <QEvent>
#include <QPainter>
#include <QtMath>

#include "controls/Blur.h"
#include "controls/Decoration.h"

namespace palvex {

namespace {

int extentOf(qreal blurRadius) { return qCeil(sigmaForBlurRadius(blurRadius) * 3) + 1; }

}  // namespace

DropShadow::DropShadow(QWidget* target, qreal cornerRadius)
    : QWidget(target->parentWidget()), target_(target), cornerRadius_(cornerRadius) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  markDecoration(this);
  target->installEventFilter(this);
  adoptParent();
}

QMargins DropShadow::margins() const {
  int margin = 0;
  int dy = 0;
  for (const Layer& l : layers_) {
    margin = qMax(margin, extentOf(l.blurRadius));
    dy = qMax(dy, qCeil(l.dy));
  }
  // The press scale only shrinks the shape, so the unscaled extent always covers it.
  return {margin, margin, margin, margin + dy};
}

void DropShadow::setLayers(const QList<Layer>& layers) {
  layers_ = layers;
  follow();
  update();
}

void DropShadow::setShapeScale(qreal scale) {
  if (qFuzzyCompare(scale_, scale)) return;
  scale_ = scale;
  update();
}

void DropShadow::follow() {
  if (!target_) return;
  const QRect want = target_->geometry().marginsAdded(margins());
  if (geometry() != want) setGeometry(want);
}

void DropShadow::adoptParent() {
  if (!target_) return;
  QWidget* parent = target_->parentWidget();
  if (parentWidget() != parent) setParent(parent);
  follow();
  if (!parent) {
    // Without a parent the shadow would be a window of its own.
    hide();
    return;
  }
  stackUnder(target_);
  setVisible(target_->isVisibleTo(parent));
}

bool DropShadow::eventFilter(QObject* watched, QEvent* e) {
  if (watched == target_) {
    switch (e->type()) {
      case QEvent::Move:
      case QEvent::Resize:
        follow();
        break;
      case QEvent::Show:
        if (parentWidget()) {
          follow();
          stackUnder(target_);
          show();
        }
        break;
      case QEvent::Hide:
        hide();
        break;
      case QEvent::ParentChange:
        adoptParent();
        break;
      case QEvent::ZOrderChange:
        if (parentWidget()) stackUnder(target_);
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, e);
}

const QImage& DropShadow::shadowImage(QSize size, const QColor& color, qreal blurRadius, qreal dpr) {
  for (const Cached& c : cache_) {
    if (c.size == size && c.color == color.rgba() && qFuzzyCompare(c.blurRadius, blurRadius) &&
        qFuzzyCompare(c.dpr, dpr)) {
      return c.image;
    }
  }
  if (cache_.size() > 6) cache_.removeFirst();
  const qreal pad = extentOf(blurRadius);
  QImage img(QSize(qCeil((size.width() + 2 * pad) * dpr), qCeil((size.height() + 2 * pad) * dpr)),
             QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(dpr, dpr);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(pad, pad, size.width(), size.height()), cornerRadius_, cornerRadius_);
  }
  gaussianBlur(img, sigmaForBlurRadius(blurRadius) * dpr);
  img.setDevicePixelRatio(dpr);
  cache_.append({size, color.rgba(), blurRadius, dpr, img});
  return cache_.last().image;
}

void DropShadow::paintEvent(QPaintEvent*) {
  if (!target_) return;
  QPainter p(this);
  const QRectF source(QPointF(target_->pos() - pos()), QSizeF(target_->size()));
  const qreal dpr = devicePixelRatioF();
  for (const Layer& l : layers_) {
    if (l.opacity <= 0 || l.color.alpha() == 0) continue;
    const QImage& shadow = shadowImage(target_->size(), l.color, l.blurRadius, dpr);
    const qreal pad = extentOf(l.blurRadius);
    p.save();
    const QPointF centre = source.center();
    p.translate(centre);
    p.scale(scale_, scale_);
    p.translate(-centre);
    if (!qFuzzyCompare(scale_, 1.0)) p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setOpacity(l.opacity);
    p.drawImage(source.topLeft() + QPointF(-pad, -pad + l.dy), shadow);
    p.restore();
  }
}

}  // namespace palvex
