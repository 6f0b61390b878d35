#include "controls/DropShadow.h"

#include <QEvent>
#include <QGraphicsEffect>
#include <QPainter>
#include <QtMath>

#include "controls/Blur.h"
#include "controls/Decoration.h"

namespace palvex {

namespace {

int extentOf(qreal blurRadius) { return qCeil(sigmaForBlurRadius(blurRadius) * 3) + 1; }

// The ancestors that a spill never climbs past: a window, and a scroll area's viewport, which
// hides on purpose what scrolls out of it.
bool stopsSpill(const QWidget* widget) {
  return widget->isWindow() || widget->objectName() == QLatin1String("qt_scrollarea_viewport");
}

constexpr int kMaxSpillLevels = 8;

// The part of a shadow that lies outside `branch`, drawn by an ancestor of the target's parent.
class ShadowSpill : public QWidget {
 public:
  ShadowSpill(DropShadow* owner, QWidget* target, QWidget* host, QWidget* branch)
      : QWidget(host), owner_(owner), target_(target), branch_(branch) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    markDecoration(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!owner_ || !target_ || !branch_ || !parentWidget()) return;
    QPainter p(this);
    p.setClipRegion(QRegion(rect()) - QRegion(branch_->geometry().translated(-pos())), Qt::IntersectClip);
    owner_->paintShadow(p, QPointF(target_->mapTo(parentWidget(), QPoint(0, 0)) - pos()));
  }

 private:
  QPointer<DropShadow> owner_;
  QPointer<QWidget> target_;
  QPointer<QWidget> branch_;
};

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

DropShadow::~DropShadow() {
  for (const Spill& spill : spills_) delete spill.piece;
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
  repaintAll();
}

void DropShadow::setShapeScale(qreal scale) {
  if (qFuzzyCompare(scale_, scale)) return;
  scale_ = scale;
  repaintAll();
}

void DropShadow::repaintAll() {
  update();
  for (const Spill& spill : spills_) {
    if (spill.piece && spill.piece->isVisible()) spill.piece->update();
  }
}

void DropShadow::follow() {
  if (!target_) return;
  const QRect want = target_->geometry().marginsAdded(margins());
  if (geometry() != want) setGeometry(want);
  // Each level up that the shadow still reaches past gets a spill piece.
  const bool shown = parentWidget() && target_->isVisibleTo(parentWidget()) && !isHidden();
  bool needed = true;
  for (int level = 0; level < spills_.size(); ++level) {
    Spill& spill = spills_[level];
    if (!spill.host || !spill.branch) break;
    const QRect reach = QRect(target_->mapTo(spill.host, QPoint(0, 0)), target_->size()).marginsAdded(margins());
    // A branch that fades on its own (a tab cross-fading) keeps its shadow inside itself.
    needed = needed && !spill.branch->graphicsEffect() && !spill.branch->geometry().contains(reach);
    if (!needed) {
      if (spill.piece) spill.piece->hide();
      continue;
    }
    if (!spill.piece) spill.piece = new ShadowSpill(this, target_, spill.host, spill.branch);
    const QRect area = reach & spill.host->rect();
    if (spill.piece->geometry() != area) spill.piece->setGeometry(area);
    spill.piece->stackUnder(spill.branch);
    // The piece lives beside the branch, so a hidden container between it and the target (the
    // panel of the other sign-in mode) must hide it too.
    spill.piece->setVisible(shown && target_->isVisibleTo(spill.host) && !area.isEmpty());
  }
}

void DropShadow::rebuildSpills() {
  for (const Spill& spill : spills_) delete spill.piece;
  spills_.clear();
  for (const QPointer<QWidget>& w : watched_) {
    if (w) w->removeEventFilter(this);
  }
  watched_.clear();
  if (!target_ || !target_->parentWidget()) return;
  QWidget* branch = target_->parentWidget();
  for (;;) {
    // Watched also where the chain ends for now: a container not yet placed in its own parent
    // gets one later, and the chain grows then.
    branch->installEventFilter(this);
    watched_.append(branch);
    if (spills_.size() >= kMaxSpillLevels || stopsSpill(branch) || !branch->parentWidget()) break;
    QWidget* host = branch->parentWidget();
    spills_.append({host, branch, nullptr});
    branch = host;
  }
}

void DropShadow::adoptParent() {
  if (!target_) return;
  QWidget* parent = target_->parentWidget();
  if (parentWidget() != parent) setParent(parent);
  rebuildSpills();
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
          stackUnder(target_);
          show();
          follow();
        }
        break;
      case QEvent::Hide:
        hide();
        follow();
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
  for (const QPointer<QWidget>& w : watched_) {
    if (watched != w) continue;
    switch (e->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::ZOrderChange:
      case QEvent::ShowToParent:
      case QEvent::HideToParent:
        follow();
        break;
      case QEvent::ParentChange:
        // Deferred: the chain is rebuilt once the reparenting has settled.
        QMetaObject::invokeMethod(
            this,
            [this] {
              rebuildSpills();
              follow();
            },
            Qt::QueuedConnection);
        break;
      default:
        break;
    }
    break;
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
  paintShadow(p, QPointF(target_->pos() - pos()));
}

void DropShadow::paintShadow(QPainter& p, QPointF targetAt) {
  if (!target_) return;
  const QRectF source(targetAt, QSizeF(target_->size()));
  const qreal dpr = p.device()->devicePixelRatioF();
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
