#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace palvex::uitest {

// What a person would see broken in the shown widget tree under `root` (usually a window):
// - a visible widget that reaches outside its visible parent by more than a pixel;
// - visible sibling texts, buttons, icons, inputs, spinners or bars that overlap;
// - a text that does not fit its rectangle, unless it wraps or elides by design.
// Decorations (shadows, glows, backdrops) and everything under them are left out, and so are
// the content of a scroll area against its viewport and a widget fading in or out against its
// parent. Each problem names the widgets by class,
// object name and text. Empty when the screen is whole. Layouts already asked for are run first,
// as they are before the next frame is painted.
QStringList layoutProblems(const QWidget* root);

// The problems of every visible top-level window.
QStringList layoutProblemsOfAllWindows();

}  // namespace palvex::uitest

// For Qt Test functions: fails the test with the list of problems.
#define PALVEX_VERIFY_LAYOUT(root)                                                         \
  do {                                                                                     \
    const QStringList palvexLayoutProblems = ::palvex::uitest::layoutProblems(root);       \
    QVERIFY2(palvexLayoutProblems.isEmpty(), qPrintable(palvexLayoutProblems.join('\n'))); \
  } while (false)
