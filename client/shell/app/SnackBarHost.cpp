/*
 * Queues snack-bar options and shows them one at a time in a rounded bar along the bottom of the
 * host widget. show appends to the queue and calls showNext only when nothing is current. showNext
 * takes the head of the queue, styles the bar, fades it in and starts the single-shot timer. The
 * timer's timeout calls hideCurrent, which fades the bar out. The fade's finished handler acts
 * only on a fade-out: it hides the bar, clears current_ and calls showNext, so queued bars follow
 * in the order they were added.
 */
#include "app/SnackBarHost.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>

#include "controls/Accessibility.h"
#include "controls/Face.h"
#include "controls/Theme.h"

namespace palvex {

namespace {

const QColor kDefaultBackground{0x32, 0x32, 0x32};

// Paints only a filled rounded rectangle; face_ is the picture passed to cachedFace, and setLook
// empties it so the next paint draws it again with the new colour and radius.
class Bar : public QWidget {
 public:
  using QWidget::QWidget;
  void setLook(const QColor& background, qreal radius) {
    background_ = background;
    radius_ = radius;
    face_ = QPixmap();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const QRectF box = rect();
    const QPixmap& face = cachedFace(face_, size(), devicePixelRatioF(), [&](QPainter& f) {
      f.setPen(Qt::NoPen);
      f.setBrush(background_);
      f.drawRoundedRect(box, radius_, radius_);
    });
    QPainter p(this);
    p.drawPixmap(0, 0, face);
  }

 private:
  QColor background_;
  qreal radius_ = 0;
  QPixmap face_;
};

}  // namespace

SnackBarHost::SnackBarHost(QWidget* parent)
    : QWidget(parent),
      bar_(new Bar(this)),
      label_(new QLabel(bar_)),
      timer_(new QTimer(this)),
      fade_(new QVariantAnimation(this)) {
  // The host lets mouse events pass through to the widgets below it, so the page underneath stays
  // usable while a bar is shown.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(bar_);
  row->setContentsMargins(24, 14, 24, 14);
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(true);
  label_->setFont(defaultFont(14));
  row->addWidget(label_);
  // Opacity starts at 0, so the bar stays invisible until the first fade-in raises it.
  auto* opacity = new QGraphicsOpacityEffect(bar_);
  opacity->setOpacity(0);
  bar_->setGraphicsEffect(opacity);
  // Announced as an alert saying its text, as a message that appears by itself is.
  describe(bar_, QAccessible::AlertMessage, [this] { return current_ ? current_->text : QString(); })->leaf = true;
  bar_->hide();

  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, &SnackBarHost::hideCurrent);
  fade_->setDuration(250);
  // Each fade frame sets the opacity and lays the bar out again, because layoutBar derives the
  // bar's rise offset from the fade's current value.
  connect(fade_, &QVariantAnimation::valueChanged, this, [this, opacity](const QVariant& v) {
    opacity->setOpacity(v.toReal());
    layoutBar();
  });
  // Only a fade-out, marked by leaving_, ends a bar; a finished fade-in leaves the bar shown until
  // the timer fires.
  connect(fade_, &QVariantAnimation::finished, this, [this] {
    if (!leaving_) return;
    leaving_ = false;
    bar_->hide();
    current_.reset();
    showNext();
  });
}

// Searches the widget's top-level window for a host child; a null widget or a window without a
// host gives null, and showSnackBar then does nothing.
SnackBarHost* SnackBarHost::of(const QWidget* widget) {
  const QWidget* top = widget ? widget->window() : nullptr;
  return top ? top->findChild<SnackBarHost*>() : nullptr;
}

void showSnackBar(const QWidget* context, const SnackBarOptions& options) {
  if (SnackBarHost* host = SnackBarHost::of(context)) host->show(options);
}

// current_ stays set while a bar is fading out, so new options always wait in the queue until the
// current bar is completely gone.
void SnackBarHost::show(const SnackBarOptions& options) {
  queue_.append(options);
  if (!current_) showNext();
}

void SnackBarHost::hideCurrent() {
  // Ignored when nothing is shown or a fade-out is already running, so a timeout and a direct call
  // cannot start two fade-outs.
  if (!current_ || leaving_) return;
  timer_->stop();
  leaving_ = true;
  fade_->stop();
  // Starts from the current opacity, so a fade-in stopped at 0.4 fades out from 0.4 instead of
  // jumping to 1; 1.0 is used when the fade has never run.
  fade_->setStartValue(fade_->currentValue().isValid() ? fade_->currentValue() : QVariant(1.0));
  fade_->setEndValue(0.0);
  fade_->start();
}

void SnackBarHost::showNext() {
  // With an empty queue the host goes idle and current_ stays empty, so the next show call starts
  // a bar at once.
  if (queue_.isEmpty()) return;
  current_ = queue_.takeFirst();
  auto* bar = static_cast<Bar*>(bar_);
  bar->setLook(current_->background.value_or(kDefaultBackground),
               current_->cornerRadius.value_or(current_->floating ? 4 : 0));
  QPalette pal = label_->palette();
  pal.setColor(QPalette::WindowText, current_->textColor);
  label_->setPalette(pal);
  label_->setText(current_->text);
  layoutBar();
  bar_->show();
  // Announced after the text is set, so assistive technology reads the new message.
  accessibleNameChanged(bar_);
  announceAlert(bar_);
  raise();
  fade_->stop();
  fade_->setStartValue(0.0);
  fade_->setEndValue(1.0);
  fade_->start();
  // The display time counts from the start of the fade-in, so the 250 ms fade is part of
  // durationMs.
  timer_->start(current_->durationMs);
}

QRect SnackBarHost::barRect() const { return bar_->geometry(); }

void SnackBarHost::layoutBar() {
  if (!current_) return;
  const int m = current_->margin.value_or(-1);
  // Floating bars are inset by the given margin, or by 15 at the sides and 10 below; fixed bars
  // span the full width on the bottom edge.
  const int side = current_->floating ? (m >= 0 ? m : 15) : 0;
  const int below = current_->floating ? (m >= 0 ? m : 10) : 0;
  const int width = qMax(0, this->width() - 2 * side);
  // Height comes from height-for-width, so wrapped text makes the bar taller; the size hint is
  // used when the layout reports none.
  const int height =
      bar_->layout()->heightForWidth(width) > 0 ? bar_->layout()->heightForWidth(width) : bar_->sizeHint().height();
  // Enters from a little below its resting place while it fades in.
  const qreal t = fade_->currentValue().isValid() ? fade_->currentValue().toReal() : 1.0;
  // During a fade-in t runs from 0 to 1: a 60 px bar at t = 0.5 sits (1 − 0.5) × 60 × 0.5 = 15 px
  // below its resting place. A leaving bar fades out in place.
  const int rise = leaving_ ? 0 : qRound((1 - t) * height * 0.5);
  bar_->setGeometry(side, this->height() - below - height + rise, width, height);
}

void SnackBarHost::resizeEvent(QResizeEvent*) { layoutBar(); }

// The host itself draws nothing; only its bar child is painted.
void SnackBarHost::paintEvent(QPaintEvent*) {}

}  // namespace palvex
