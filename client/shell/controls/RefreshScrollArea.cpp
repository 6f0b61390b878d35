#include "controls/RefreshScrollArea.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QtMath>

#include "controls/Accessibility.h"
#include "controls/Async.h"
#include "controls/Decoration.h"
#include "controls/Spinner.h"
#include "controls/Theme.h"

namespace palvex {

namespace {
constexpr int kIndicatorSize = 40;
constexpr int kRestingTop = 40;  // where the indicator sits while the action runs
const QColor kDisc{0x30, 0x30, 0x30};
}  // namespace

// The disc that follows the pull: an arc growing with the drag, then the spinner.
class RefreshScrollArea::Indicator : public QWidget {
 public:
  explicit Indicator(QWidget* parent) : QWidget(parent), clock(new SpinnerClock(this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(kIndicatorSize, kIndicatorSize);
    // It slides in from above the area's top edge as the pull goes on, and only draws the
    // pull: the list under it is what a person operates.
    markDecoration(this);
    hide();
  }
  qreal progress = 0;
  bool spinning = false;
  SpinnerClock* clock;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kDisc);
    p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    const QRectF arc = QRectF(rect()).adjusted(11, 11, -11, -11);
    if (spinning) {
      paintSpinner(p, arc, colors::primary, 2.5, clock->phase());
      return;
    }
    QPen pen(colors::primary, 2.5);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setOpacity(qMin(1.0, 0.3 + progress));
    p.drawArc(arc, 90 * 16, -int(qMin(1.0, progress) * 0.8 * 360 * 16));
  }
};

RefreshScrollArea::RefreshScrollArea(Action onRefresh, QWidget* parent)
    : QScrollArea(parent),
      onRefresh_(std::move(onRefresh)),
      indicator_(new Indicator(this)),
      settle_(new QVariantAnimation(this)) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  viewport()->installEventFilter(this);
  settle_->setDuration(150);
  connect(settle_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { placeIndicator(v.toReal()); });
  connect(settle_, &QVariantAnimation::finished, this, [this] {
    if (!refreshing_ && !pulling_) indicator_->hide();
  });
}

int RefreshScrollArea::armDistance() const { return qMax(1, viewport()->height() / 4); }

qreal RefreshScrollArea::pullProgress() const { return drag_ / armDistance(); }

bool RefreshScrollArea::isIndicatorVisible() const { return indicator_->isVisible(); }

void RefreshScrollArea::placeIndicator(qreal top) {
  indicator_->move((width() - kIndicatorSize) / 2, qRound(top) - kIndicatorSize);
  indicator_->show();
  indicator_->raise();
  indicator_->update();
}

void RefreshScrollArea::hideIndicator() {
  settle_->stop();
  settle_->setStartValue(qreal(indicator_->y() + kIndicatorSize));
  settle_->setEndValue(0.0);
  settle_->start();
}

void RefreshScrollArea::resizeEvent(QResizeEvent* e) {
  QScrollArea::resizeEvent(e);
  if (indicator_->isVisible()) placeIndicator(indicator_->y() + kIndicatorSize);
}

void RefreshScrollArea::showEvent(QShowEvent* e) {
  QScrollArea::showEvent(e);
  // The rows of the list take their own presses (a card opens on a tap); the pull must start on
  // them too, so presses are seen before the row gets them.
  qApp->installEventFilter(this);
}

void RefreshScrollArea::hideEvent(QHideEvent* e) {
  qApp->removeEventFilter(this);
  QScrollArea::hideEvent(e);
}

bool RefreshScrollArea::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
    return QScrollArea::eventFilter(watched, event);
  auto* w = qobject_cast<QWidget*>(watched);
  if (!w || (w != viewport() && !viewport()->isAncestorOf(w))) return QScrollArea::eventFilter(watched, event);
  auto* e = static_cast<QMouseEvent*>(event);
  // An event that a row does not take travels on to its parents and comes by again; each step
  // below gives the same result the second time.
  const qreal y = viewport()->mapFromGlobal(e->globalPosition()).y();
  switch (type) {
    case QEvent::MouseButtonPress: {
      const QScrollBar* bar = verticalScrollBar();
      if (e->button() == Qt::LeftButton && !refreshing_ && bar->value() == bar->minimum()) {
        pulling_ = true;
        startY_ = y;
        drag_ = 0;
      }
      break;
    }
    case QEvent::MouseMove: {
      if (!pulling_) break;
      drag_ = qMax(0.0, y - startY_);
      if (drag_ > 0) {
        settle_->stop();
        indicator_->spinning = false;
        indicator_->progress = pullProgress();
        // The indicator follows the drag, slower than the pointer, up to a little past rest.
        placeIndicator(qMin(1.5, pullProgress()) * kRestingTop);
        return true;
      }
      break;
    }
    case QEvent::MouseButtonRelease: {
      if (!pulling_) break;
      pulling_ = false;
      const bool armed = pullProgress() >= 1.0;
      drag_ = 0;
      if (armed && onRefresh_) {
        refresh();
      } else if (indicator_->isVisible()) {
        hideIndicator();
      }
      // The release that ends a pull taps nothing.
      if (armed) return true;
      break;
    }
    default:
      break;
  }
  return QScrollArea::eventFilter(watched, event);
}

void RefreshScrollArea::refresh() {
  if (refreshing_ || !onRefresh_) return;
  refreshing_ = true;
  settle_->stop();
  indicator_->spinning = true;
  indicator_->clock->setRunning(true);
  placeIndicator(kRestingTop);
  // The area may be gone when the action ends; then nothing of it is touched, while a failure
  // still reaches the report of unhandled errors.
  launchDetached(continueIn(this, settled(onRefresh_), [this] {
    refreshing_ = false;
    indicator_->clock->setRunning(false);
    indicator_->spinning = false;
    hideIndicator();
  }));
}

}  // namespace palvex
