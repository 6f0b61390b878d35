/*
 * Swaps what a slot shows: the old widget leaves the layout and the screen at once and is deleted
 * later.
 */
#include "controls/WidgetSlot.h"

#include <QBoxLayout>
#include <QWidget>

namespace palvex {

void WidgetSlot::replace(QWidget* next) {
  Q_ASSERT(layout_);
  if (shown_) {
    layout_->removeWidget(shown_);
    shown_->hide();
    if (replaced_ == Replaced::LeavesAtOnce) shown_->setParent(nullptr);
    shown_->deleteLater();
  }
  shown_ = next;
  layout_->insertWidget(index_, next, stretch_);
}

}  // namespace palvex
