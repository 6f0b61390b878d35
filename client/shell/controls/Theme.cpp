/*
 * Builds the application's fonts, palette and style sheet and installs them. Fonts bundled under
 * :/fonts are registered once, on the first call of any font helper, and makeFont adds fallback
 * families when the asked-for family is not among them. appTheme computes the palette, default
 * font and style sheet once, and applyAppTheme installs them with the Fusion style. applyTextStyle
 * sets a label's font and text colour and attaches a FontKeeper child that puts the font back
 * whenever a FontChange event replaces it.
 */
#include "controls/Theme.h"

#include <QApplication>
#include <QDirIterator>
#include <QEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QSet>

#include "controls/PaintCache.h"

namespace palvex {

namespace {

// A function-local static, constructed on first call; entries are lower-cased family names.
QSet<QString>& loadedFamilies() {
  static QSet<QString> families;
  return families;
}

// CSS weights clamp to 100..900 and cast straight, as Qt 6's QFont::Weight uses the same scale:
// 1000 becomes Black (900), 50 becomes Thin (100).
QFont::Weight qtWeight(int cssWeight) { return static_cast<QFont::Weight>(std::clamp(cssWeight, 100, 900)); }

}  // namespace

QFont makeFont(const QString& family, qreal pixelSize, int weight, bool italic) {
  loadApplicationFonts();
  QFont f(family);
  QStringList families{family};
  // Fallbacks only for families that are not bundled and not the monospace family, compared
  // case-insensitively; the monospace family gets a style hint instead.
  if (!fontFamilyLoaded(family) && family.compare(fonts::monospace, Qt::CaseInsensitive) != 0) {
    families << QStringLiteral("DejaVu Sans") << QStringLiteral("Sans Serif");
  }
  f.setFamilies(families);
  // Rounded, at least 1: 0.4 gives 1, 13.6 gives 14.
  f.setPixelSize(qMax(1, qRound(pixelSize)));
  f.setWeight(qtWeight(weight));
  f.setItalic(italic);
  if (family.compare(fonts::monospace, Qt::CaseInsensitive) == 0) f.setStyleHint(QFont::Monospace);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

QFont defaultFont(qreal pixelSize, int weight) {
  QFont f;
  // Families are tried in this order; the first one installed is used.
  f.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Roboto"), QStringLiteral("DejaVu Sans"),
                 QStringLiteral("Sans Serif")});
  f.setPixelSize(qMax(1, qRound(pixelSize)));
  f.setWeight(qtWeight(weight));
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

QFont TextStyle::font() const {
  QFont f = makeFont(family, size, weight, italic);
  // Letter spacing is set only when non-zero, in absolute pixels.
  if (letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return f;
}

void loadApplicationFonts() {
  static bool done = false;
  if (done) return;
  // The flag is set before the scan, so later calls, including ones made during it, return at
  // once.
  done = true;
  QDirIterator it(QStringLiteral(":/fonts"), QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const int id = QFontDatabase::addApplicationFont(it.next());
    // addApplicationFont returns -1 for a file it cannot load; such files are skipped.
    if (id < 0) continue;
    for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
      // Lower-cased to match the lookup in fontFamilyLoaded.
      loadedFamilies().insert(family.toLower());
    }
  }
}

bool fontFamilyLoaded(const QString& family) {
  loadApplicationFonts();
  return loadedFamilies().contains(family.toLower());
}

const AppTheme& appTheme() {
  // Computed on the first call only; later calls return the same object.
  static const AppTheme theme = [] {
    AppTheme t;
    QPalette p;
    const QColor transparent(0, 0, 0, 0);
    // All three groups get the same colours; the disabled text roles are then overwritten.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      p.setColor(group, QPalette::Window, transparent);
      p.setColor(group, QPalette::Base, colors::cardFill);
      p.setColor(group, QPalette::AlternateBase, colors::surface);
      p.setColor(group, QPalette::WindowText, colors::white);
      p.setColor(group, QPalette::Text, colors::white);
      p.setColor(group, QPalette::ButtonText, colors::white);
      p.setColor(group, QPalette::Button, colors::surface);
      p.setColor(group, QPalette::Highlight, colors::primary);
      p.setColor(group, QPalette::HighlightedText, Qt::black);
      p.setColor(group, QPalette::PlaceholderText, colors::textSecondary);
      p.setColor(group, QPalette::ToolTipBase, QColor(0x61, 0x61, 0x61));
      p.setColor(group, QPalette::ToolTipText, colors::white);
      p.setColor(group, QPalette::Link, colors::primary);
      p.setColor(group, QPalette::BrightText, Qt::black);
    }
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
      // White at 97 of 255 alpha, the same disabled colour the style sheet gives QLineEdit.
      p.setColor(QPalette::Disabled, role, QColor(255, 255, 255, 97));
    }
    t.palette = p;
    t.defaultFont = defaultFont(14);
    t.styleSheet = QStringLiteral(
        "QLineEdit, QPlainTextEdit, QTextEdit {"
        "  background-color: #1E1A2F; color: #FFFFFF; border-radius: 20px;"
        "  border: 1.5px solid #2D2A42; padding: 12px 16px;"
        "  selection-background-color: #5B6BBF; selection-color: #000000; }"
        "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 1.5px solid #5B6BBF; }"
        "QLineEdit:disabled { border: none; color: rgba(255,255,255,97); }"
        "QToolTip { color: #FFFFFF; background-color: #616161; border: none; padding: 4px 8px; }"
        "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,60); border-radius: 3px; min-height: 24px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"
        "QMenu { background-color: #1E1A2F; color: #FFFFFF; border: 1px solid rgba(255,255,255,40);"
        "  border-radius: 16px; padding: 6px; }"
        "QMenu::item { padding: 10px 16px; border-radius: 12px; }"
        "QMenu::item:selected { background-color: rgba(255,255,255,20); }");
    return t;
  }();
  return theme;
}

namespace {

// Qt re-resolves a child's font when an ancestor changes parent under a style sheet, and a
// font set after the label had a parent can be lost then; the keeper puts it back.
class FontKeeper : public QObject {
 public:
  static constexpr const char* kName = "palvexFontKeeper";
  explicit FontKeeper(QLabel* label, QFont font) : QObject(label), font_(std::move(font)) {
    setObjectName(QLatin1String(kName));
    label->installEventFilter(this);
  }
  void setFont(const QFont& font) { font_ = font; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // restoring_ keeps the FontChange sent by its own setFont from coming back in; returning false
    // lets the label still handle every event.
    if (event->type() == QEvent::FontChange && !restoring_) {
      auto* label = static_cast<QLabel*>(watched);
      // A font already equal to the kept one triggers nothing.
      if (label->font() != font_) {
        restoring_ = true;
        label->setFont(font_);
        restoring_ = false;
      }
    }
    return false;
  }

 private:
  QFont font_;
  bool restoring_ = false;
};

}  // namespace

void applyTextStyle(QLabel* label, const TextStyle& style) {
  const QFont font = style.font();
  // Found by name: without a meta-object of its own, a search by type would take any child
  // object of the label for the keeper.
  if (auto* keeper = static_cast<FontKeeper*>(
          label->findChild<QObject*>(QLatin1String(FontKeeper::kName), Qt::FindDirectChildrenOnly))) {
    // This relies on no other direct child of the label carrying kName as its object name.
    keeper->setFont(font);
  } else {
    new FontKeeper(label, font);
  }
  // The keeper gets the new font before the label does; in the other order the keeper would see a
  // font unlike its old one and put the old one back.
  label->setFont(font);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, style.color);
  // The text colour goes through the label's palette, role WindowText.
  label->setPalette(pal);
  keepLabelPainting(label);
}

void applyAppTheme(QApplication& app) {
  loadApplicationFonts();
  const AppTheme& t = appTheme();
  app.setStyle(QStringLiteral("Fusion"));
  app.setPalette(t.palette);
  app.setFont(t.defaultFont);
  app.setStyleSheet(t.styleSheet);
}

}  // namespace palvex
