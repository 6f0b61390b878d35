/*
 * Maps transfer statuses to a label and a colour and paints them as a pill. statusChipLook covers
 * the RequestStatus enum; listStatusLook and cardStatusLook read raw status text
 * case-insensitively and differ in the words they know and in their fallback. StatusChip sizes
 * itself to its label's text and paints a cached pill face, then draws the text over it on each
 * paint.
 */
#include "controls/StatusChip.h"

#include <QPainter>

#include "controls/Accessibility.h"
#include "controls/Face.h"
#include "controls/Theme.h"

namespace palvex {

StatusLook statusChipLook(RequestStatus status) {
  switch (status) {
    case RequestStatus::pending:
      return {QStringLiteral("Pending"), colors::orange};
    case RequestStatus::accepted:
      return {QStringLiteral("Accepted"), colors::blue};
    case RequestStatus::rejected:
      return {QStringLiteral("Rejected"), colors::red};
    case RequestStatus::uploaded:
      return {QStringLiteral("Uploaded"), colors::green};
    case RequestStatus::downloaded:
      return {QStringLiteral("Downloaded"), colors::teal};
    case RequestStatus::insufficientTokens:
      return {QStringLiteral("Insufficient tokens"), colors::purple};
  }
  // Reached only for a value outside the listed enumerators, which then shows as Pending.
  return {QStringLiteral("Pending"), colors::orange};
}

StatusLook listStatusLook(const QString& status) {
  const QString s = status.toLower();
  // "pending" and "rejected" are not matched here, so they keep their text as held and show in
  // white: "PENDING" stays "PENDING".
  if (s == u"accepted") return {QStringLiteral("Accepted"), colors::blue};
  if (s == u"uploaded") return {QStringLiteral("Uploaded"), colors::green};
  if (s == u"downloaded") return {QStringLiteral("Downloaded"), colors::teal};
  return {status, colors::white};
}

StatusLook cardStatusLook(const QString& status) {
  const QString s = status.toLower();
  if (s == u"pending") return {QStringLiteral("Pending"), colors::orange};
  if (s == u"accepted") return {QStringLiteral("Accepted"), colors::blue};
  if (s == u"rejected") return {QStringLiteral("Rejected"), colors::red};
  if (s == u"uploaded") return {QStringLiteral("Uploaded"), colors::green};
  if (s == u"downloaded") return {QStringLiteral("Downloaded"), colors::teal};
  // Unknown words keep their text in purple; "insufficient tokens" lands here and gets the same
  // purple that statusChipLook gives it.
  return {status, colors::purple};
}

StatusChip::StatusChip(StatusLook look, QWidget* parent) : QWidget(parent), look_(std::move(look)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFont(defaultFont(12, 700));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The accessible name is read from look_ each time it is asked for.
  describe(this, QAccessible::StaticText, [this] { return look_.label; });
}

StatusChip::StatusChip(RequestStatus status, QWidget* parent) : StatusChip(statusChipLook(status), parent) {}

QSize StatusChip::sizeHint() const {
  const QFontMetrics fm(font());
  // Ten pixels on each side of the text and four above and below: a 60 px label in a 16 px font
  // gives 80x24.
  return {fm.horizontalAdvance(look_.label) + 20, fm.height() + 8};
}

void StatusChip::paintEvent(QPaintEvent*) {
  // A quarter-pixel inset lets the 0.5 px outline, centred on the edge, end exactly at the
  // widget's border.
  const QRectF box = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
  // Only the pill goes through cachedFace with face_, the size and the pixel ratio; the text is
  // drawn fresh after it.
  const QPixmap& face = cachedFace(face_, size(), devicePixelRatioF(), [&](QPainter& f) {
    QColor fill = look_.colour;
    // The fill is the status colour at 20 % alpha, the outline the full colour.
    fill.setAlphaF(0.2f);
    f.setBrush(fill);
    f.setPen(QPen(look_.colour, 0.5));
    f.drawRoundedRect(box, 20, 20);
  });
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.drawPixmap(0, 0, face);
  p.setFont(font());
  p.setPen(look_.colour);
  p.drawText(rect(), Qt::AlignCenter, look_.label);
}

}  // namespace palvex
