/*
 * Shared helpers for the home screens: styled labels, readers that turn the service's loosely
 * typed JSON into text or numbers, a transparent scrolling column for tabs, and loading
 * placeholders. It also provides `onTap`, which makes any widget act as a clickable button through
 * an event filter and an accessibility description.
 */
#include "home/Common.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "controls/Accessibility.h"
#include "controls/Spinner.h"

namespace palvex::home {

namespace {

// Consumes left presses and releases on its widget. It calls the tap only when a release follows a
// press and lands inside the widget's rect. It is parented to the target, so it is deleted along
// with it.
class TapFilter : public QObject {
 public:
  TapFilter(QWidget* target, std::function<void()> tap) : QObject(target), target_(target), tap_(std::move(tap)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched != target_) return false;
    if (e->type() == QEvent::MouseButtonPress) {
      auto* me = static_cast<QMouseEvent*>(e);
      if (me->button() == Qt::LeftButton) {
        pressed_ = true;
        return true;
      }
    } else if (e->type() == QEvent::MouseButtonRelease) {
      auto* me = static_cast<QMouseEvent*>(e);
      // `std::exchange` reads and clears the pressed flag in one step, so a release without a
      // matching press passes through unconsumed.
      if (me->button() == Qt::LeftButton && std::exchange(pressed_, false)) {
        if (target_->rect().contains(me->position().toPoint()) && tap_) tap_();
        return true;
      }
    }
    return false;
  }

 private:
  QWidget* target_;
  std::function<void()> tap_;
  bool pressed_ = false;
};

}  // namespace

QLabel* styledLabel(const QString& text, const TextStyle& style, qreal letterSpacing, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  TextStyle s = style;
  applyTextStyle(label, s);
  if (letterSpacing != 0) {
    QFont f = label->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    label->setFont(f);
  }
  return label;
}

QColor withAlpha(QColor colour, qreal opacity) {
  colour.setAlphaF(float(opacity));
  return colour;
}

QString textOrEmpty(const QJsonValue& value) { return value.isString() ? value.toString() : QString(); }

QString jsonTextForm(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Double: {
      const double d = value.toDouble();
      // Whole values below 9e15 print without a fraction: 42.0 gives "42", while 1.5 goes through
      // the 16-digit branch. The bound keeps the qint64 conversion within the range where doubles
      // hold integers exactly.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return QString::number(qint64(d));
      return QString::number(d, 'g', 16);
    }
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
      return QString();
  }
}

double jsonNumber(const QJsonValue& value) {
  double d = 0;
  if (value.isDouble()) {
    d = value.toDouble();
  } else {
    bool ok = false;
    // Text such as " 12.5 " reads as 12.5. A boolean gives "true" or "false", which fails to parse
    // and yields 0.
    d = jsonTextForm(value).trimmed().toDouble(&ok);
    if (!ok) d = 0;
  }
  // Infinity or NaN also becomes 0, so callers always get a finite value.
  return std::isfinite(d) ? d : 0;
}

QScrollArea* transparentScrollArea() {
  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  return area;
}

ScrollingColumn fillWithScrollingColumn(QWidget* tab) {
  tab->setAttribute(Qt::WA_TranslucentBackground);
  auto* outer = new QVBoxLayout(tab);
  outer->setContentsMargins(0, 0, 0, 0);
  QScrollArea* area = transparentScrollArea();
  outer->addWidget(area);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  area->setWidget(content);
  return {area, column};
}

QWidget* loadingView() {
  auto* view = new QWidget;
  auto* layout = new QVBoxLayout(view);
  layout->addWidget(new Spinner(36, 3, colors::primary), 0, Qt::AlignCenter);
  return view;
}

QWidget* loadingBand() {
  QWidget* band = loadingView();
  band->setFixedHeight(200);
  return band;
}

void onTap(QWidget* target, std::function<void()> tap) {
  target->setCursor(Qt::PointingHandCursor);
  // A button named by what it shows; its texts are its name, not labels of their own.
  auto* label = qobject_cast<QLabel*>(target);
  // The QPointer lets the name fall back to the widget's shown texts once the label is gone, or
  // when `target` is not a label at all.
  QPointer<QLabel> shownLabel(label);
  AccessibleTraits* traits = describe(
      target, QAccessible::Button,
      [target, shownLabel]() -> QString { return shownLabel ? shownLabel->text() : shownTexts(target); }, tap);
  traits->leaf = true;
  target->installEventFilter(new TapFilter(target, std::move(tap)));
}

}  // namespace palvex::home
