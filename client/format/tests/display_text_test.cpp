/*
 * Checks that `displayText` leaves ordinary text as it is and neutralises what could reorder or
 * hide characters. Such characters (bidi controls, marks, C0/C1 controls, unwanted line breaks)
 * become U+FFFD. Any text that holds a replacement or a right-to-left character is wrapped in
 * U+2068 (first strong isolate) and U+2069 (pop directional isolate). One table covers one-line
 * texts and one covers `LineBreaks::Keep`, where each line is judged by itself. A final sweep
 * tries every directional-control code unit of the first plane.
 */
#include <format/DisplayText.h>
#include <gtest/gtest.h>

namespace palvex {
namespace {

// Expected texts spell the isolate marks and the replacement as {F}, {P} and {X}.
QString spelled(const char16_t* s) {
  // Turns the readable placeholders into the real code units, so the expectations stay legible.
  QString t = QString::fromUtf16(s);
  t.replace(QStringLiteral("{F}"), QString(QChar(0x2068)));
  t.replace(QStringLiteral("{P}"), QString(QChar(0x2069)));
  t.replace(QStringLiteral("{X}"), QString(QChar(0xFFFD)));
  return t;
}

TEST(DisplayText, NeutralisesWhatWouldReorderOrHide) {
  struct Case {
    const char* name;
    const char16_t* text;
    const char16_t* shown;
  };
  // Plain left-to-right text, astral emoji and a zero-width joiner pass untouched and unwrapped. A
  // tab becomes a space without isolation. In one-line mode, `\n`, `\r`, U+2028 and U+2029 are
  // each replaced. Hebrew and Arabic letters are kept but isolated.
  const Case cases[] = {
      {"plain name", u"alice", u"alice"},
      {"plain with digits and punctuation", u"bob_42 (admin)", u"bob_42 (admin)"},
      {"empty", u"", u""},
      {"accented letters", u"Zoë Ñúñez", u"Zoë Ñúñez"},
      {"emoji outside the first plane", u"party \U0001F389", u"party \U0001F389"},
      {"right-to-left override in a file name", u"invoice\u202Efdp.exe", u"{F}invoice{X}fdp.exe{P}"},
      {"override in a sender", u"mallory\u202Eecila", u"{F}mallory{X}ecila{P}"},
      {"override in a title", u"Security alert \u202Egpj.exe", u"{F}Security alert {X}gpj.exe{P}"},
      {"left-to-right override", u"a\u202Dbc", u"{F}a{X}bc{P}"},
      {"embeddings and pop", u"\u202Ax\u202By\u202C", u"{F}{X}x{X}y{X}{P}"},
      {"isolates of its own", u"\u2066a\u2067b\u2068c\u2069", u"{F}{X}a{X}b{X}c{X}{P}"},
      {"marks", u"x\u200Ey\u200Fz\u061C", u"{F}x{X}y{X}z{X}{P}"},
      {"deprecated format characters", u"a\u206Ab\u206F", u"{F}a{X}b{X}{P}"},
      {"Hebrew name is isolated, not changed", u"\u05D3\u05E0\u05D4", u"{F}\u05D3\u05E0\u05D4{P}"},
      {"Arabic name is isolated, not changed", u"\u0633\u0627\u0631\u0627", u"{F}\u0633\u0627\u0631\u0627{P}"},
      {"Arabic-Indic digits", u"id \u0661\u0662", u"{F}id \u0661\u0662{P}"},
      {"right-to-left letter outside the first plane", u"x\U00010800", u"{F}x\U00010800{P}"},
      {"start of heading and escape", u"a\u0001b\u001B[31m", u"{F}a{X}b{X}[31m{P}"},
      {"DEL and C1 controls", u"a\u007Fb\u0085c\u009B", u"{F}a{X}b{X}c{X}{P}"},
      {"line breaks in a one-line text", u"first\nsecond\r\u2028\u2029", u"{F}first{X}second{X}{X}{X}{P}"},
      {"a tab reads as a blank", u"a\tb", u"a b"},
      {"zero-width joiner in an emoji stays", u"\U0001F468\u200D\U0001F4BB", u"\U0001F468\u200D\U0001F4BB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as UTF-16 strings, so a failure prints the code units, which are invisible in
    // QString output.
    EXPECT_EQ(displayText(QString::fromUtf16(c.text)).toStdU16String(), spelled(c.shown).toStdU16String());
  }
}

TEST(DisplayText, KeepsLineBreaksOfMessagesAndIsolatesEachLine) {
  struct Case {
    const char* name;
    const char16_t* text;
    const char16_t* shown;
  };
  // CRLF collapses to `\n`, and empty lines survive. Only a line that needs it is wrapped, so an
  // override in the second line isolates that line alone. A lone `\r` is still a control and is
  // replaced.
  const Case cases[] = {
      {"plain lines", u"one\ntwo", u"one\ntwo"},
      {"windows line ends", u"one\r\ntwo", u"one\ntwo"},
      {"override confined to its line", u"Your file\ninvoice\u202Efdp.exe is ready",
       u"Your file\n{F}invoice{X}fdp.exe is ready{P}"},
      {"right-to-left line", u"\u05E9\u05DC\u05D5\u05DD\nhello", u"{F}\u05E9\u05DC\u05D5\u05DD{P}\nhello"},
      {"empty lines stay", u"a\n\nb", u"a\n\nb"},
      {"lone carriage return is a control", u"a\rb", u"{F}a{X}b{P}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayText(QString::fromUtf16(c.text), LineBreaks::Keep).toStdU16String(),
              spelled(c.shown).toStdU16String());
  }
}

TEST(DisplayText, NothingThatReordersSurvives) {
  // Every code unit that can change the order of what is shown, alone and in the middle of a text.
  for (char32_t c = 0; c < 0x10000; ++c) {
    const char16_t unit = char16_t(c);
    if (QChar::isSurrogate(unit)) continue;
    const QChar::Direction d = QChar::direction(unit);
    // The embedding, override, isolate and pop classes are the only ones checked, since they are
    // what can reorder displayed text.
    const bool reorders = d == QChar::DirLRE || d == QChar::DirLRO || d == QChar::DirRLE || d == QChar::DirRLO ||
                          d == QChar::DirPDF || d == QChar::DirLRI || d == QChar::DirRLI || d == QChar::DirFSI ||
                          d == QChar::DirPDI;
    if (!reorders) continue;
    const QString shown = displayText(QStringLiteral("a") + QChar(unit) + QStringLiteral("b"));
    EXPECT_EQ(shown, spelled(u"{F}a{X}b{P}")) << "U+" << std::hex << unsigned(c);
  }
}

}  // namespace
}  // namespace palvex
