#include "controls/PaintCache.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPicture>
#include <QStyle>
#include <QStyleOption>
#include <tuple>

namespace palvex {

namespace {

bool bypassed = false;

// Everything a plain-text label's painting is made from.
struct LabelLook {
  QString text;
  QFont font;
  QPalette palette;
  int foreground;
  Qt::Alignment alignment;
  int margin;
  int indent;
  bool wordWrap;
  QRect contents;
  bool enabled;
  bool active;  // the palette's colour group follows the window
  bool hovered;
  bool focused;
  Qt::LayoutDirection direction;

  bool operator==(const LabelLook& o) const {
    return std::tie(text, font, foreground, alignment, margin, indent, wordWrap, contents, enabled, active, hovered,
                    focused, direction) == std::tie(o.text, o.font, o.foreground, o.alignment, o.margin, o.indent,
                                                    o.wordWrap, o.contents, o.enabled, o.active, o.hovered, o.focused,
                                                    o.direction) &&
           palette == o.palette && palette.resolveMask() == o.palette.resolveMask();
  }
};

LabelLook lookOf(const QLabel* label) {
  return LabelLook{
      label->text(),           label->font(),       label->palette(),  int(label->foregroundRole()), label->alignment(),
      label->margin(),         label->indent(),     label->wordWrap(), label->contentsRect(),        label->isEnabled(),
      label->isActiveWindow(), label->underMouse(), label->hasFocus(), label->layoutDirection()};
}

// A label of Qt's own kind showing plain text that it paints in one call of its style, as
// QLabel does: no picture, rich or selectable text, frame, mnemonic or style sheet of its own.
// Any other label paints itself as ever.
bool keepable(const QLabel* label) {
  constexpr Qt::TextInteractionFlags selectable =
      Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable;
  return label->metaObject() == &QLabel::staticMetaObject && label->textFormat() == Qt::PlainText &&
         label->pixmap().isNull() && label->picture().isNull() && !label->movie() &&
         !(label->textInteractionFlags() & selectable) && label->frameShape() == QFrame::NoFrame && !label->buddy() &&
         label->styleSheet().isEmpty() && label->indent() <= 0 && !label->size().isEmpty();
}

// The text as QLabel paints it: its style's item text in the contents less the margin, aligned
// for the text's own direction.
void paintLabelText(const QLabel* label, QPaintDevice& target) {
  QPainter painter(&target);
  const int margin = label->margin();
  const QRect box = label->contentsRect().adjusted(margin, margin, -margin, -margin);
  const QString text = label->text();
  const Qt::LayoutDirection direction = text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
  int flags = int(QStyle::visualAlignment(direction, label->alignment()));
  flags |= direction == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft;
  if (label->wordWrap()) flags |= Qt::TextWordWrap;
  QStyleOption option;
  option.initFrom(label);
  painter.setFont(label->font());
  label->style()->drawItemText(&painter, box, flags, option.palette, label->isEnabled(), text, label->foregroundRole());
}

class LabelPainting : public QObject {
 public:
  static constexpr const char* kName = "palvexLabelPainting";
  explicit LabelPainting(QLabel* label) : QObject(label) {
    setObjectName(QLatin1String(kName));
    label->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    auto* label = static_cast<QLabel*>(watched);
    if (!keepable(label)) {
      cache_.clear();
      return false;
    }
    const QPixmap& picture =
        cache_.picture(label, lookOf(label), [&](QPixmap& target) { paintLabelText(label, target); });
    QPainter(label).drawPixmap(0, 0, picture);
    return true;
  }

 private:
  PaintCache<LabelLook> cache_;
};

}  // namespace

void setPaintCachesBypassed(bool value) { bypassed = value; }

bool paintCachesBypassed() { return bypassed; }

void keepLabelPainting(QLabel* label) {
  if (label->findChild<QObject*>(QLatin1String(LabelPainting::kName), Qt::FindDirectChildrenOnly)) return;
  new LabelPainting(label);
}

}  // namespace palvex
