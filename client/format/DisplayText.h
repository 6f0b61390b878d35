#pragma once

#include <QString>

namespace palvex {

// Texts that come from outside (the service, other users, file names) can carry characters that
// reorder or hide what is shown around them: U+202E turns "invoice\u202Efdp.exe" into
// "invoiceexe.pdf" on screen. Every such text is shown through this helper.
//
// Bidirectional formatting characters (embeddings, overrides, isolates, marks) and C0/C1 control
// characters are replaced by U+FFFD, so the text shows in the order it is stored and the
// replacement stays visible. A text that then holds a right-to-left letter, an Arabic digit or a
// replacement is wrapped in U+2068 FIRST STRONG ISOLATE ... U+2069 POP DIRECTIONAL ISOLATE, so it
// keeps its own direction without moving the words beside it ("From: ", "Hello, "). Other texts
// are returned as they are.
enum class LineBreaks {
  Replace,  // one-line texts: names, ids, titles
  Keep,     // messages: each line break stays, and each line is isolated on its own
};

QString displayText(const QString& text, LineBreaks lineBreaks = LineBreaks::Replace);

}  // namespace palvex
