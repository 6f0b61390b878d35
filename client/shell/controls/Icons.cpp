#include "controls/Icons.h"

#include <QPainter>
#include <QtMath>

#include "controls/Accessibility.h"
#include "controls/Theme.h"

namespace palvex {

namespace {

struct Entry {
  Icon code;
  const char* name;
  const char* style;
};

constexpr Entry kIcons[] = {
    {0xE03A, "access_time", "filled"},
    {0xE092, "arrow_back", "filled"},
    {0xE0B1, "attach_file", "filled"},
    {0xE122, "calendar_today", "filled"},
    {0xE13E, "card_giftcard", "filled"},
    {0xE159, "check_circle", "filled"},
    {0xE15A, "check_circle_outline", "filled"},
    {0xE15F, "chevron_right", "filled"},
    {0xE172, "cloud_download", "filled"},
    {0xE175, "cloud_upload", "filled"},
    {0xE201, "download", "filled"},
    {0xE238, "error_outline", "filled"},
    {0xE33D, "info_outline", "filled"},
    {0xE3B1, "lock_outline", "filled"},
    {0xE491, "person", "filled"},
    {0xE492, "person_add", "filled"},
    {0xE497, "person_outline", "filled"},
    {0xE514, "refresh", "filled"},
    {0xE571, "send", "filled"},
    {0xEF11, "calendar_today", "outlined"},
    {0xF0027, "notifications_none", "round"},
    {0xF002A, "notifications", "round"},
    {0xF006A, "person_add", "round"},
    {0xF0071, "person", "round"},
    {0xF00E9, "refresh", "round"},
    {0xF013E, "security", "round"},
    {0xF0147, "send", "round"},
    {0xF018, "email", "outlined"},
    {0xF01FA, "swap_horiz", "round"},
    {0xF023C, "timer", "round"},
    {0xF026B, "upload", "round"},
    {0xF02A0, "warning_amber", "round"},
    {0xF058E, "token", "filled"},
    {0xF12D, "insert_drive_file", "outlined"},
    {0xF379, "shield", "outlined"},
    {0xF52D, "add_circle", "round"},
    {0xF571, "arrow_back_ios", "round"},
    {0xF575, "arrow_downward", "round"},
    {0xF57E, "arrow_upward", "round"},
    {0xF635, "check_circle", "round"},
    {0xF647, "close", "round"},
    {0xF64E, "cloud_off", "round"},
    {0xF696, "delete_outline", "round"},
    {0xF6DF, "download", "round"},
    {0xF712, "error_outline", "round"},
    {0xF7F5, "home", "round"},
    {0xF7FE, "hourglass_empty", "round"},
    {0xF850, "library_books", "round"},
    {0xF88A, "login", "round"},
    {0xF88B, "logout", "round"},
};

QString familyOfStyle(const char* style) {
  const QLatin1String s(style);
  if (s == QLatin1String("round")) return QStringLiteral("Material Icons Round");
  if (s == QLatin1String("outlined")) return QStringLiteral("Material Icons Outlined");
  return QStringLiteral("Material Icons");
}

}  // namespace

IconGlyph iconGlyph(Icon icon) {
  for (const Entry& e : kIcons) {
    if (e.code == icon) return {QString::fromLatin1(e.name), familyOfStyle(e.style)};
  }
  return {};
}

QFont iconFont(Icon icon, qreal size) {
  loadApplicationFonts();
  QFont f(iconGlyph(icon).family);
  f.setPixelSize(qMax(1, qRound(size)));
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

void paintIcon(QPainter& painter, const QRectF& box, Icon icon, const QColor& color, qreal size,
               bool mirrored) {
  const IconGlyph glyph = iconGlyph(icon);
  if (glyph.name.isEmpty() || !fontFamilyLoaded(glyph.family)) return;
  painter.save();
  painter.setFont(iconFont(icon, size));
  painter.setPen(color);
  if (mirrored) {
    painter.translate(box.center());
    painter.scale(-1, 1);
    painter.translate(-box.center());
  }
  painter.drawText(box, Qt::AlignCenter, glyph.name);
  painter.restore();
}

IconView::IconView(Icon icon, qreal size, const QColor& color, QWidget* parent)
    : QWidget(parent), icon_(icon), size_(size), color_(color) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(sizeHint());
  // An icon repeats what the text beside it says; one that takes a tap is described as a button
  // by whoever makes it tappable.
  hideFromAccessibility(this);
}

void IconView::setIcon(Icon icon) {
  icon_ = icon;
  update();
}

void IconView::setColor(const QColor& color) {
  color_ = color;
  update();
}

void IconView::setMirrored(bool mirrored) {
  mirrored_ = mirrored;
  update();
}

QSize IconView::sizeHint() const {
  const int s = qCeil(size_);
  return {s, s};
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  paintIcon(p, rect(), icon_, color_, size_, mirrored_);
}

}  // namespace palvex
