/*
 * Makes outside text show in its stored order. oneLine scans UTF-16 units and replaces bidi
 * formatting and control characters with U+FFFD. Once any replacement or right-to-left character
 * is seen, it wraps the result in an isolate pair. displayText applies oneLine to the whole text,
 * or to each line when line breaks are kept.
 */
#include "format/DisplayText.h"

#include <QStringList>

namespace palvex {

namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

bool isBidiFormatting(char16_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         (c >= 0x206A && c <= 0x206F);
}

bool isControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

bool turnsRightToLeft(QChar::Direction d) { return d == QChar::DirR || d == QChar::DirAL || d == QChar::DirAN; }

QString oneLine(const QString& text) {
  QString out;
  out.reserve(text.size() + 2);
  bool isolate = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text.at(i).unicode();
    // Tabs become spaces rather than replacements, so they neither mark nor isolate the text.
    if (c == u'\t') {
      out.append(QLatin1Char(' '));
      continue;
    }
    if (isBidiFormatting(c) || isControl(c)) {
      out.append(QChar(kReplacement));
      isolate = true;
      continue;
    }
    // Letters beyond the first plane come as surrogate pairs; their direction is the pair's.
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      const char32_t ucs4 = QChar::surrogateToUcs4(c, text.at(i + 1).unicode());
      isolate = isolate || turnsRightToLeft(QChar::direction(ucs4));
      out.append(text.at(i));
      out.append(text.at(++i));
      continue;
    }
    isolate = isolate || turnsRightToLeft(QChar::direction(c));
    out.append(QChar(c));
  }
  if (!isolate) return out;
  return QChar(kFirstStrongIsolate) + out + QChar(kPopDirectionalIsolate);
}

}  // namespace

QString displayText(const QString& text, LineBreaks lineBreaks) {
  if (lineBreaks == LineBreaks::Replace) return oneLine(text);
  // CRLF is folded first so that "\r" is not left at the end of each line; a lone "\r" still
  // becomes U+FFFD.
  QString unified = text;
  unified.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QStringList lines = unified.split(QLatin1Char('\n'));
  for (QString& line : lines) line = oneLine(line);
  return lines.join(QLatin1Char('\n'));
}

}  // namespace palvex
