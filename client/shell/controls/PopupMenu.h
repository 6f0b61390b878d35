#pragma once

class QMenu;
class QWidget;

namespace palvex {

// A popup menu in the application's look: the card fill, rounded corners (radius 16) and a thin
// light border, with rounded highlights under its entries.
QMenu* createPopupMenu(QWidget* parent);

}  // namespace palvex
