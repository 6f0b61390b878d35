#include "support/LayoutCheck.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QWidget>

#include "controls/AnimatedDotsText.h"
#include "controls/Buttons.h"
#include "controls/Decoration.h"
#include "controls/ElidedLabel.h"
#include "controls/Icons.h"
#include "controls/Spinner.h"
#include "controls/StatusChip.h"
#include "controls/TextView.h"

namespace palvex::uitest {

namespace {

// A pixel of slack for rounding in layouts and fractional device pixels.
constexpr int kSlack = 1;

QString textOf(const QWidget* w) {
  if (auto* t = qobject_cast<const TextView*>(w)) return t->text();
  if (auto* t = qobject_cast<const AnimatedDotsText*>(w)) return t->text();
  if (auto* b = qobject_cast<const GlowButton*>(w)) return b->design().label;
  if (auto* c = qobject_cast<const StatusChip*>(w)) return c->look().label;
  if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
  return {};
}

QString describe(const QWidget* w) {
  QString d = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) d += QStringLiteral(" #") + w->objectName();
  const QString text = textOf(w);
  if (!text.isEmpty()) {
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    d += QStringLiteral(" \"") + shown + QLatin1Char('"');
  }
  const QRect g = w->geometry();
  d += QStringLiteral(" [%1,%2 %3x%4]").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height());
  return d;
}

// What a person reads or operates; only these are compared with their siblings, since
// containers may stack by design (pages under the dialog layer, a card under its ripple).
bool isContent(const QWidget* w) {
  return qobject_cast<const TextView*>(w) || qobject_cast<const AnimatedDotsText*>(w) ||
         qobject_cast<const GlowButton*>(w) || qobject_cast<const StatusChip*>(w) || qobject_cast<const IconView*>(w) ||
         qobject_cast<const Spinner*>(w) || qobject_cast<const QLabel*>(w) || qobject_cast<const QAbstractButton*>(w) ||
         qobject_cast<const QLineEdit*>(w) || qobject_cast<const QProgressBar*>(w) ||
         qobject_cast<const QAbstractSpinBox*>(w);
}

// A scroll area's content is larger than its viewport by design.
bool isViewport(const QWidget* w) {
  auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
  return area && area->viewport() == w;
}

bool shown(const QWidget* w) { return w->isVisible() && !isDecoration(w); }

// A widget that is fading in or out (a snack bar rising into place) moves by design meanwhile.
bool isFading(const QWidget* w) {
  auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(w->graphicsEffect());
  return effect && effect->opacity() < 1.0;
}

// Why the text of `w` does not fit its rectangle, or nothing when it does.
QString shortfall(QSize needed, QSize has) {
  return QStringLiteral("needs %1x%2, has %3x%4")
      .arg(needed.width())
      .arg(needed.height())
      .arg(has.width())
      .arg(has.height());
}

QString textMisfit(const QWidget* w) {
  const QSize size = w->size();
  if (auto* t = qobject_cast<const TextView*>(w)) {
    // Wraps and (with a line cap) elides by itself; what it needs at its width must fit.
    const int needed = t->heightForWidth(size.width());
    if (needed > size.height() + kSlack)
      return QStringLiteral("needs %1 px of height, has %2").arg(needed).arg(size.height());
    return {};
  }
  if (auto* e = qobject_cast<const ElidedLabel*>(w)) {
    // Ends in an ellipsis by design; a line of it must still be there.
    const QSize least = e->minimumSizeHint();
    if (least.width() > size.width() + kSlack || least.height() > size.height() + kSlack) return shortfall(least, size);
    return {};
  }
  if (auto* l = qobject_cast<const QLabel*>(w)) {
    if (l->text().isEmpty() && !l->pixmap().isNull()) return {};
    if (l->text().isEmpty()) return {};
    if (l->wordWrap()) {
      const int needed = l->heightForWidth(size.width());
      if (needed > size.height() + kSlack)
        return QStringLiteral("needs %1 px of height, has %2").arg(needed).arg(size.height());
      return {};
    }
    const QSize needed = l->sizeHint();
    if (needed.width() > size.width() + kSlack || needed.height() > size.height() + kSlack)
      return shortfall(needed, size);
    return {};
  }
  const bool textual = qobject_cast<const AnimatedDotsText*>(w) || qobject_cast<const StatusChip*>(w) ||
                       qobject_cast<const GlowButton*>(w) || qobject_cast<const QAbstractButton*>(w) ||
                       qobject_cast<const QLineEdit*>(w);
  if (!textual) return {};
  // Single-line controls: the least they ask for must be there.
  QSize needed = w->minimumSizeHint();
  if (qobject_cast<const AnimatedDotsText*>(w) || qobject_cast<const StatusChip*>(w)) needed = w->sizeHint();
  if (qobject_cast<const QLineEdit*>(w)) needed.setWidth(0);  // scrolls its text by design
  if (needed.width() > size.width() + kSlack || needed.height() > size.height() + kSlack)
    return shortfall(needed, size);
  return {};
}

void walk(const QWidget* parent, QStringList& problems) {
  QList<const QWidget*> content;
  // The parts of a line edit (its clear and action buttons) are the toolkit's own.
  if (qobject_cast<const QLineEdit*>(parent)) return;
  for (QObject* o : parent->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || w->isWindow() || !shown(w)) continue;
    const QRect g = w->geometry();
    if (!isViewport(parent) && !isFading(w)) {
      const QRect bounds = parent->rect().adjusted(-kSlack, -kSlack, kSlack, kSlack);
      if (!bounds.contains(g))
        problems << QStringLiteral("%1 reaches outside its parent %2").arg(describe(w), describe(parent));
    }
    if (isContent(w)) {
      if (g.isEmpty() && !textOf(w).isEmpty()) problems << QStringLiteral("%1 is shown without room").arg(describe(w));
      const QString misfit = textMisfit(w);
      if (!misfit.isEmpty()) problems << QStringLiteral("%1 does not fit its text: %2").arg(describe(w), misfit);
      content.append(w);
    }
    walk(w, problems);
  }
  for (int i = 0; i < content.size(); ++i) {
    const QRect a = content[i]->geometry().adjusted(kSlack, kSlack, -kSlack, -kSlack);
    for (int j = i + 1; j < content.size(); ++j) {
      const QRect b = content[j]->geometry().adjusted(kSlack, kSlack, -kSlack, -kSlack);
      if (a.intersects(b)) problems << QStringLiteral("%1 overlaps %2").arg(describe(content[i]), describe(content[j]));
    }
  }
}

}  // namespace

QStringList layoutProblems(const QWidget* root) {
  QStringList problems;
  if (!root || !root->isVisible()) return problems;
  // The layouts that changes have asked for run before the next frame is painted; a check made
  // in between would see a state nobody does. Each round may ask the parents in turn.
  for (int round = 0; round < 8; ++round) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  walk(root, problems);
  return problems;
}

QStringList layoutProblemsOfAllWindows() {
  QStringList problems;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible()) problems << layoutProblems(w);
  }
  return problems;
}

}  // namespace palvex::uitest
