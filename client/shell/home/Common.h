#pragma once

#include <QJsonValue>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <functional>

#include "controls/Theme.h"

namespace palvex::home {

// A plain-text label in a text style; letter spacing in units.
QLabel* styledLabel(const QString& text, const TextStyle& style, qreal letterSpacing = 0, QWidget* parent = nullptr);

QColor withAlpha(QColor colour, qreal opacity);

// How the service's loosely typed values read as text: a text as it is, a whole number without
// a fraction, null or absent as the empty text.
QString jsonTextForm(const QJsonValue& value);
// A number as it is; any other value's text form read as a decimal number; 0 when that fails.
double jsonNumber(const QJsonValue& value);

// Calls `onTap` when a left click is released inside `target` (or any child that lets clicks
// through), and shows the hand cursor over it.
void onTap(QWidget* target, std::function<void()> onTap);

}  // namespace palvex::home
