#pragma once

#include <QVariant>
#include <QWidget>

namespace palvex {

// Widgets that only decorate (shadows, glows, backdrops) are marked, so the checks that walk a
// window's controls (layout, accessibility) can leave them out: a glow reaches past its button
// by design and is nothing a person operates.
inline constexpr const char* kDecorationProperty = "palvexDecoration";

inline void markDecoration(QWidget* widget) { widget->setProperty(kDecorationProperty, true); }

inline bool isDecoration(const QWidget* widget) { return widget->property(kDecorationProperty).toBool(); }

}  // namespace palvex
