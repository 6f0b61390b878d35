#pragma once

#include <QJsonValue>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <functional>

#include "controls/Theme.h"

class QScrollArea;
class QVBoxLayout;

namespace palvex::home {

// A plain-text label in a text style; letter spacing in units.
QLabel* styledLabel(const QString& text, const TextStyle& style, qreal letterSpacing = 0, QWidget* parent = nullptr);

QColor withAlpha(QColor colour, qreal opacity);

// A text value as it is; any other value, absent or null, as the empty text.
QString textOrEmpty(const QJsonValue& value);

// How the service's loosely typed values read as text: a text as it is, a whole number without
// a fraction, null or absent as the empty text.
QString jsonTextForm(const QJsonValue& value);
// A number as it is; any other value's text form read as a decimal number; 0 when that fails.
double jsonNumber(const QJsonValue& value);

// A scroll area that shows only what scrolls in it: no frame, no background of its own, no
// sideways scrolling.
QScrollArea* transparentScrollArea();

// A tab that scrolls as a whole: a transparent scroll area fills it, and its rows go into the
// column that scrolls there.
struct ScrollingColumn {
  QScrollArea* area;
  QVBoxLayout* column;
};
ScrollingColumn fillWithScrollingColumn(QWidget* tab);

// What a tab shows while what it loads is on its way: the spinner, centred in the room it has.
QWidget* loadingView();
// The same in the band a scrolling tab keeps for it.
QWidget* loadingBand();

// Calls `onTap` when a left click is released inside `target` (or any child that lets clicks
// through), and shows the hand cursor over it.
void onTap(QWidget* target, std::function<void()> onTap);

}  // namespace palvex::home
