/*
 * Maps each Icon code to the ligature name that Material Icons fonts turn into a glyph, and to the
 * font family of its style. Icons are drawn as that text. paintIcon looks the code up, skips
 * drawing when the code is unknown or its family isn't loaded, and can flip the glyph
 * horizontally. IconView is a fixed-size widget that draws its icon into painting_ and copies the
 * result on each paint.
 */
#include "controls/Icons.h"

#include <QPainter>
#include <QtMath>

#include "controls/Accessibility.h"
#include "controls/Theme.h"

namespace palvex {

namespace {

// One table row: the code, the ligature text, and the style that picks one of three font families.
struct Entry {
  Icon code;
  const char* name;
  const char* style;
};

// Searched linearly, so a code listed twice resolves to its first row. Several names appear in two
// styles as distinct codes, for example "person", "send", "refresh" and "check_circle".
constexpr Entry kIcons[] = {
    {Icons::accessTime, "access_time", "filled"},
    {Icons::arrowBack, "arrow_back", "filled"},
    {Icons::attachFile, "attach_file", "filled"},
    {Icons::calendarToday, "calendar_today", "filled"},
    {Icons::cardGiftcard, "card_giftcard", "filled"},
    {Icons::checkCircleFilled, "check_circle", "filled"},
    {Icons::checkCircleOutline, "check_circle_outline", "filled"},
    {Icons::chevronRight, "chevron_right", "filled"},
    {Icons::cloudDownload, "cloud_download", "filled"},
    {Icons::cloudUpload, "cloud_upload", "filled"},
    {Icons::downloadFilled, "download", "filled"},
    {Icons::errorOutlineFilled, "error_outline", "filled"},
    {Icons::infoOutline, "info_outline", "filled"},
    {Icons::lockOutline, "lock_outline", "filled"},
    {Icons::personFilled, "person", "filled"},
    {Icons::personAddFilled, "person_add", "filled"},
    {Icons::personOutline, "person_outline", "filled"},
    {Icons::refreshFilled, "refresh", "filled"},
    {Icons::sendFilled, "send", "filled"},
    {Icons::calendarTodayOutlined, "calendar_today", "outlined"},
    {Icons::notificationsNone, "notifications_none", "round"},
    {Icons::notifications, "notifications", "round"},
    {Icons::personAdd, "person_add", "round"},
    {Icons::person, "person", "round"},
    {Icons::refresh, "refresh", "round"},
    {Icons::security, "security", "round"},
    {Icons::send, "send", "round"},
    {Icons::email, "email", "outlined"},
    {Icons::swapHoriz, "swap_horiz", "round"},
    {Icons::timer, "timer", "round"},
    {Icons::upload, "upload", "round"},
    {Icons::warningAmber, "warning_amber", "round"},
    {Icons::token, "token", "filled"},
    {Icons::insertDriveFile, "insert_drive_file", "outlined"},
    {Icons::shield, "shield", "outlined"},
    {Icons::addCircle, "add_circle", "round"},
    {Icons::arrowBackIos, "arrow_back_ios", "round"},
    {Icons::arrowDownward, "arrow_downward", "round"},
    {Icons::arrowUpward, "arrow_upward", "round"},
    {Icons::checkCircle, "check_circle", "round"},
    {Icons::close, "close", "round"},
    {Icons::cloudOff, "cloud_off", "round"},
    {Icons::deleteOutline, "delete_outline", "round"},
    {Icons::download, "download", "round"},
    {Icons::errorOutline, "error_outline", "round"},
    {Icons::home, "home", "round"},
    {Icons::hourglassEmpty, "hourglass_empty", "round"},
    {Icons::libraryBooks, "library_books", "round"},
    {Icons::login, "login", "round"},
    {Icons::logout, "logout", "round"},
};

// Any style other than "round" or "outlined", including "filled", maps to the base family.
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
  // An unknown code gives an empty name and family, which paintIcon treats as nothing to draw.
  return {};
}

QFont iconFont(Icon icon, qreal size) {
  loadApplicationFonts();
  QFont f(iconGlyph(icon).family);
  // Rounded and at least 1, because QFont does not accept a pixel size of 0, so a size of 0.3
  // still yields a 1-pixel font.
  f.setPixelSize(qMax(1, qRound(size)));
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

void paintIcon(QPainter& painter, const QRectF& box, Icon icon, const QColor& color, qreal size, bool mirrored) {
  const IconGlyph glyph = iconGlyph(icon);
  if (glyph.name.isEmpty() || !fontFamilyLoaded(glyph.family)) return;
  painter.save();
  painter.setFont(iconFont(icon, size));
  painter.setPen(color);
  // Flipping about the box centre mirrors the glyph while leaving it in the same place.
  if (mirrored) {
    painter.translate(box.center());
    painter.scale(-1, 1);
    painter.translate(-box.center());
  }
  // The font renders the whole name as a single glyph, centred in the box.
  painter.drawText(box, Qt::AlignCenter, glyph.name);
  painter.restore();
}

IconView::IconView(Icon icon, qreal size, const QColor& color, QWidget* parent)
    : QWidget(parent), icon_(icon), size_(size), color_(color) {
  setAttribute(Qt::WA_TranslucentBackground);
  // Fixed once from sizeHint, which is the ceiling of size_ on both sides: 20 gives 20×20 and 20.5
  // gives 21×21. The setters below do not resize the widget.
  setFixedSize(sizeHint());
  // An icon repeats what the text beside it says; one that takes a tap is described as a button
  // by whoever makes it tappable.
  hideFromAccessibility(this);
}

// Setters only store the value and schedule a repaint. The next paint then sees a different tuple.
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
  // The tuple holds every input the drawing reads: icon, size, colour and mirroring.
  const QPixmap& picture =
      painting_.picture(this, std::make_tuple(icon_, size_, color_, mirrored_), [this](QPixmap& target) {
        QPainter p(&target);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        paintIcon(p, rect(), icon_, color_, size_, mirrored_);
      });
  QPainter(this).drawPixmap(0, 0, picture);
}

}  // namespace palvex
