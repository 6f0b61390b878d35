#pragma once

#include <QAccessible>
#include <QObject>
#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

namespace palvex {

// What assistive technology (a screen reader, a GUI test tool) is told about a control that
// paints itself. Without it such a control reads as an unnamed filler that nothing can press.
// The texts are always the ones the control shows; no text is written for the tree alone.
class AccessibleTraits : public QObject {
  Q_OBJECT
 public:
  // An item of a control that paints several of them (the tabs of a tab bar).
  struct Item {
    std::function<QString()> name;
    std::function<bool()> selected;
    std::function<void()> press;
    std::function<QRect()> rect;  // in the control's coordinates
  };

  explicit AccessibleTraits(QWidget* widget);

  QAccessible::Role role = QAccessible::Client;
  std::function<QString()> name;
  // Runs what a click runs; the control is then pressable through its action and the keyboard.
  std::function<void()> press;
  // Whether a press does anything now; a control that ignores presses reads as unavailable.
  std::function<bool()> enabled;
  std::function<bool()> busy;
  // A button shows its content as its name; its inner texts are not walked as separate labels.
  bool leaf = false;
  std::vector<Item> items;
  // Corner radius of the focus ring, to follow the control's own shape.
  qreal focusRadius = 12;

  QWidget* widget() const { return widget_; }

 private:
  QWidget* widget_;
};

// Installs the interfaces of the application's own controls; called by every describe, so it is
// in place before the first control is asked for its interface.
void installAccessibility();

// Describes `widget` for assistive technology. Pass `press` for a control that takes a click:
// it then also takes the focus with Tab, and Space or Enter press it.
AccessibleTraits* describe(QWidget* widget, QAccessible::Role role, std::function<QString()> name,
                           std::function<void()> press = {});
AccessibleTraits* accessibleTraits(const QWidget* widget);

// Keeps a widget out of the tree: icons beside a text, painted rules, indicators that repeat
// what a label says.
void hideFromAccessibility(QWidget* widget);

// Makes a control that handles its own clicks operable from the keyboard: Tab reaches it,
// Space, Enter and Return run `press` (when `enabled` allows), and a ring shows the focus.
void takeKeyboard(QWidget* widget, std::function<void()> press, std::function<bool()> enabled = {},
                  qreal ringRadius = 12);

// Keeps the keyboard in the topmost of the modal layers that `host` shows (its dialogs): when the
// host takes the focus it passes it to the first control of `top`, and Tab and Backtab cycle
// through the controls of `top` while it is there, instead of reaching the page underneath.
void keepKeyboardIn(QWidget* host, std::function<QWidget*()> top);

// The controls under `root` that Tab stops at now, in focus-chain order.
QList<QWidget*> tabStopsIn(QWidget* root);

// Tells assistive technology that what a control says has changed.
void accessibleNameChanged(QWidget* widget);
void accessibleStateChanged(QWidget* widget, QAccessible::State changed);
// Announces a message that appeared by itself (a snack bar).
void announceAlert(QWidget* widget);

// The texts that `widget` shows, in tree order, joined by blanks (a card read as one button).
QString shownTexts(const QWidget* widget);
// The first text that `widget` shows (a card's heading, a dialog's title).
QString firstShownText(const QWidget* widget);

}  // namespace palvex
