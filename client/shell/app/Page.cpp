/*
 * Gives pages a transparent, unfilled background so what lies behind shows through, and finds the
 * nearest enclosing page of a widget, the widget itself included.
 */
#include "app/Page.h"

namespace palvex {

Page::Page(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
}

Page::~Page() = default;

Page* Page::of(const QWidget* widget) {
  for (auto* w = const_cast<QWidget*>(widget); w; w = w->parentWidget()) {
    if (auto* page = qobject_cast<Page*>(w)) return page;
  }
  return nullptr;
}

}  // namespace palvex
