/*
 * Implements translucent rounded cards that hold one child in a vertical layout, cast a separate
 * DropShadow and paint a cached fill and outline. GlassCard pads its child. ElevatedCard has no
 * padding and keeps its width at a share of its top-level window. It recomputes that width when it
 * is reparented, shown or polished and whenever that window resizes, through an event filter it
 * moves to whichever window it currently sits in.
 */
#include "controls/Cards.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QtMath>

#include "controls/Accessibility.h"
#include "controls/DropShadow.h"
#include "controls/Face.h"
#include "controls/Theme.h"

namespace palvex {

CardBase::CardBase(qreal radius, QMargins padding, QWidget* child, QWidget* parent)
    : QWidget(parent), radius_(radius), shadow_(new DropShadow(this, radius)) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(padding);
  layout->setSpacing(0);
  // One layer: black at 20 % alpha (51), offset 4 down, blur radius 10, at full opacity.
  shadow_->setLayers({{QColor(0, 0, 0, qRound(255 * 0.2)), 4, 10, 1}});
  // A grouping named by its heading, the first text it shows.
  describe(this, QAccessible::Grouping, [this] { return firstShownText(this); })->focusRadius = radius;
  if (child) setChild(child);
}

// The shadow is parented to the card's parent, not the card, so it is deleted here; a null
// QPointer makes the delete do nothing.
CardBase::~CardBase() { delete shadow_; }

void CardBase::setChild(QWidget* child) {
  if (child_ == child) return;
  if (child_) {
    layout()->removeWidget(child_);
    // The replaced child is removed from the layout and deleted later rather than at once, so code
    // still running inside it is not cut off.
    child_->deleteLater();
  }
  child_ = child;
  if (child_) layout()->addWidget(child_);
}

void CardBase::paintEvent(QPaintEvent*) {
  // The half-unit inset centres the 1-unit outline on whole pixels, so it falls fully inside the
  // widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const QPixmap& face = cachedFace(face_, size(), devicePixelRatioF(), [&](QPainter& f) {
    QColor fill = colors::cardFill;
    fill.setAlphaF(0.5f);
    f.setBrush(fill);
    f.setPen(QPen(colors::cardOutline, 1));
    f.drawRoundedRect(box, radius_, radius_);
  });
  QPainter p(this);
  p.drawPixmap(0, 0, face);
}

GlassCard::GlassCard(QWidget* child, QWidget* parent) : CardBase(30, QMargins(16, 10, 16, 10), child, parent) {}

ElevatedCard::ElevatedCard(QWidget* child, QWidget* parent) : CardBase(40, QMargins(), child, parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

bool ElevatedCard::event(QEvent* e) {
  // All three events can change which window the card belongs to or that window's width, so the
  // width is recomputed on each.
  if (e->type() == QEvent::ParentChange || e->type() == QEvent::Show || e->type() == QEvent::Polish) {
    followWindow();
  }
  return CardBase::event(e);
}

bool ElevatedCard::eventFilter(QObject* watched, QEvent* e) {
  if (watched == watchedWindow_ && e->type() == QEvent::Resize) followWindow();
  return CardBase::eventFilter(watched, e);
}

void ElevatedCard::followWindow() {
  QWidget* top = window();
  if (top != watchedWindow_) {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = top;
    // A card that is itself a window gets no filter on itself, and the next line then leaves its
    // width alone.
    if (watchedWindow_ && watchedWindow_ != this) watchedWindow_->installEventFilter(this);
  }
  if (!watchedWindow_ || watchedWindow_ == this) return;
  // For example, an 800-unit window gives 680, and an 801-unit window gives 680.85, which the
  // widget rounds to 681.
  cardWidth_ = widthFor(watchedWindow_->width());
  setFixedWidth(qRound(cardWidth_));
}

}  // namespace palvex
