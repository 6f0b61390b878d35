#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <optional>

class QApplication;
class QLabel;

namespace palvex {

// The fixed colours the screens share.
namespace colors {
inline const QColor white{0xFF, 0xFF, 0xFF};
inline const QColor textSecondary{0x8A, 0x8A, 0xA8};
inline const QColor primary{0x5B, 0x6B, 0xBF};
inline const QColor secondary{0x6A, 0x4C, 0x93};
inline const QColor error{0xCF, 0x66, 0x79};
inline const QColor surface{0x12, 0x12, 0x12};
inline const QColor attention{0xF4, 0x8F, 0xB1};
inline const QColor cardFill{0x1E, 0x1A, 0x2F};
inline const QColor cardOutline{0x2D, 0x2A, 0x42};
inline const QColor dialogBackground{0x1A, 0x1A, 0x2E};
inline const QColor dialogAction{0x6C, 0x63, 0xFF};
inline const QColor backdropTop{0x0A, 0x0A, 0x0F};
inline const QColor backdropBottom{0x03, 0x03, 0x08};
inline const QColor bottomBar{0x0B, 0x0D, 0x1A};
inline const QColor red{0xF4, 0x43, 0x36};
inline const QColor green{0x4C, 0xAF, 0x50};
inline const QColor blue{0x21, 0x96, 0xF3};
inline const QColor orange{0xFF, 0x98, 0x00};
inline const QColor teal{0x00, 0x96, 0x88};
inline const QColor purple{0x9C, 0x27, 0xB0};
}  // namespace colors

// Font families by the names the screens use; Qt matches family names case-insensitively.
namespace fonts {
inline const QString exo = QStringLiteral("exo");
inline const QString nunito = QStringLiteral("Nunito");
inline const QString monospace = QStringLiteral("monospace");
}  // namespace fonts

// A text style as the screens describe one: family, size, weight, colour.
struct TextStyle {
  QString family = fonts::nunito;
  qreal size = 14;
  int weight = 400;  // CSS-like 100..900
  QColor color = colors::white;
  bool italic = false;
  qreal letterSpacing = 0;  // units between characters

  QFont font() const;
  bool operator==(const TextStyle&) const = default;
};

QFont makeFont(const QString& family, qreal pixelSize, int weight = 400, bool italic = false);
// The theme's default face, for texts whose screens name no family.
QFont defaultFont(qreal pixelSize, int weight = 400);

struct AppTheme {
  QPalette palette;
  QString styleSheet;
  QFont defaultFont;
};

// Built on first use and shared for the rest of the run.
const AppTheme& appTheme();

// Registers the built-in font files once. Families whose files are missing fall back to a
// sans-serif face, so text still shows.
void loadApplicationFonts();
bool fontFamilyLoaded(const QString& family);

void applyAppTheme(QApplication& app);

// Font and colour of a label; the font stays whatever the label's parents do later.
void applyTextStyle(QLabel* label, const TextStyle& style);

}  // namespace palvex
