#pragma once

class QBoxLayout;
class QWidget;

namespace palvex {

// A place in a box layout that shows one widget at a time, built anew whenever what it shows
// changes. The widget it replaces leaves the layout and the screen at once and is deleted once
// control is back in the event loop: it may hold the button whose press led to the change.
class WidgetSlot {
 public:
  // Until it is deleted, the replaced widget stays a hidden child of its parent, or it leaves
  // its parent at once, so that a search of the parent finds only the widget shown.
  enum class Replaced { StaysUntilDeleted, LeavesAtOnce };

  WidgetSlot() = default;
  // At `index` of `layout` (-1: its end), with `stretch`.
  WidgetSlot(QBoxLayout* layout, int index, int stretch, Replaced replaced = Replaced::StaysUntilDeleted)
      : layout_(layout), index_(index), stretch_(stretch), replaced_(replaced) {}

  // Shows `next` in place of the widget shown so far, and returns it.
  template <class W>
  W* show(W* next) {
    replace(next);
    return next;
  }
  QWidget* widget() const { return shown_; }

 private:
  void replace(QWidget* next);

  QBoxLayout* layout_ = nullptr;
  int index_ = -1;
  int stretch_ = 0;
  Replaced replaced_ = Replaced::StaysUntilDeleted;
  QWidget* shown_ = nullptr;
};

}  // namespace palvex
