#include "controls/PopupMenu.h"

#include <QMenu>

namespace palvex {

QMenu* createPopupMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  // Without a frame of its own and with a see-through window, the rounded corners of the
  // style sheet are the menu's real outline.
  menu->setWindowFlags(menu->windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  menu->setAttribute(Qt::WA_TranslucentBackground);
  return menu;
}

}  // namespace palvex
