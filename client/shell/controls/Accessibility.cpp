/*
 * Installs an accessibility factory. A widget carrying an `AccessibleTraits` child, found by its
 * object name, is answered with `ControlInterface`; plain `QWidget` containers get
 * `ContainerInterface`, or `DialogInterface` when they hold dialog content. Decoration, `NoRole`
 * widgets and empty containers are left out of the tree. `describe` attaches or updates the
 * traits, and with a press action `takeKeyboard` adds a `KeyboardPress` filter. That filter runs
 * the press on Space, Return or Enter and draws a `FocusRing` when the focus arrived by keyboard,
 * as the application-wide `KeyboardNavigation` filter tracks. `keepKeyboardIn` cycles Tab among
 * the tab stops of a top widget. `shownTexts` and `firstShownText` gather the names of visible
 * texts.
 */
#include "controls/Accessibility.h"

#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <map>
#include <utility>

#include "controls/Decoration.h"

namespace palvex {

namespace {

// `accessibleTraits` finds the traits child by this object name alone.
constexpr const char* kTraitsName = "palvexAccessible";

// Matched through the meta-object's class name, so only direct children of such a host count.
bool isDialogContent(const QWidget* w) {
  const QWidget* parent = w->parentWidget();
  return parent && parent->inherits("palvex::DialogHost");
}

// A widget counts as hidden when it is marked as decoration or when its traits carry `NoRole`, as
// `hideFromAccessibility` sets.
bool hiddenFromTree(const QWidget* w) {
  if (isDecoration(w)) return true;
  const AccessibleTraits* t = accessibleTraits(w);
  return t && t->role == QAccessible::NoRole;
}

// A container that neither says nor does anything and holds nothing that does: left out, as
// the box around an icon or an empty row would otherwise read as an unnamed filler.
bool isEmptyContainer(QWidget* w);

// The children that assistive technology sees: decoration and hidden pieces are left out.
QList<QWidget*> treeChildren(const QWidget* w) {
  // Only direct children are looked at, in `children()` order; separate windows are skipped.
  QList<QWidget*> out;
  for (QObject* o : w->children()) {
    auto* c = qobject_cast<QWidget*>(o);
    if (!c || c->isWindow() || hiddenFromTree(c)) continue;
    if (isEmptyContainer(c)) continue;
    out.append(c);
  }
  return out;
}

// The tree of a plain container, without decoration.
class ContainerInterface : public QAccessibleWidget {
 public:
  // A window asked for as `Client` reports the `Window` role instead.
  explicit ContainerInterface(QWidget* w, QAccessible::Role role = QAccessible::Client)
      : QAccessibleWidget(w, role == QAccessible::Client && w->isWindow() ? QAccessible::Window : role) {}

  // The filtered list is rebuilt on every call. `child` and `indexOfChild` use the same order, so
  // they agree as long as the children stay the same between calls.
  int childCount() const override { return int(treeChildren(widget()).size()); }
  QAccessibleInterface* child(int index) const override {
    const QList<QWidget*> children = treeChildren(widget());
    if (index < 0 || index >= children.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(children.at(index));
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child || !child->object()) return -1;
    // Gives -1 for a child that is not among the filtered children.
    return int(treeChildren(widget()).indexOf(qobject_cast<QWidget*>(child->object())));
  }
};

// A dialog over the page: named by its title, or its first text where it has none.
class DialogInterface : public ContainerInterface {
 public:
  explicit DialogInterface(QWidget* w) : ContainerInterface(w, QAccessible::Dialog) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      const QString own = widget()->accessibleName();
      return own.isEmpty() ? firstShownText(widget()) : own;
    }
    return ContainerInterface::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = ContainerInterface::state();
    // Always reported as modal.
    s.modal = true;
    return s;
  }
};

// One painted item of a control (a tab of a tab bar); it has no widget of its own.
class ItemInterface : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  // Owner and traits are held by `QPointer`. The item becomes invalid when either is deleted or
  // when the item list shrinks to `index_` or below.
  ItemInterface(QWidget* owner, AccessibleTraits* traits, int index) : owner_(owner), traits_(traits), index_(index) {}

  bool isValid() const override { return owner_ && traits_ && index_ < int(traits_->items.size()); }
  // No widget of its own: `object` is null, and the parent is the owner's interface.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return owner_ ? owner_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(owner_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  void setText(QAccessible::Text, const QString&) override {}
  QAccessible::Role role() const override { return QAccessible::PageTab; }

  QString text(QAccessible::Text t) const override {
    if (t != QAccessible::Name || !isValid()) return {};
    const auto& item = traits_->items[size_t(index_)];
    return item.name ? item.name() : QString();
  }

  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    const auto& item = traits_->items[size_t(index_)];
    s.selectable = true;
    // Selected only when a `selected` function exists and returns true.
    s.selected = item.selected && item.selected();
    s.invisible = !owner_->isVisible();
    s.disabled = !owner_->isEnabled() || (traits_->enabled && !traits_->enabled());
    s.focusable = owner_->focusPolicy() != Qt::NoFocus;
    // Reported as focused only for the selected item, and only while the owner holds the focus.
    s.focused = s.selected && owner_->hasFocus();
    return s;
  }

  QRect rect() const override {
    if (!isValid()) return {};
    const auto& item = traits_->items[size_t(index_)];
    // The item's rect is in owner coordinates and is mapped to the screen; without a `rect`
    // function the whole owner is used.
    const QRect local = item.rect ? item.rect() : owner_->rect();
    return QRect(owner_->mapToGlobal(local.topLeft()), local.size());
  }

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }

  QStringList actionNames() const override { return {pressAction()}; }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
  // The press is ignored when the item is invalid or when the traits' `enabled` function returns
  // false.
  void doAction(const QString& name) override {
    if (name != pressAction() || !isValid()) return;
    if (traits_->enabled && !traits_->enabled()) return;
    const auto press = traits_->items[size_t(index_)].press;
    if (press) press();
  }

 private:
  QPointer<QWidget> owner_;
  QPointer<AccessibleTraits> traits_;
  int index_;
};

// A control described by its traits.
class ControlInterface : public ContainerInterface {
 public:
  explicit ControlInterface(QWidget* w) : ContainerInterface(w) {}
  // Item interfaces registered by `child` are deleted together with this interface.
  ~ControlInterface() override {
    for (const auto& [index, id] : items_) QAccessible::deleteAccessibleInterface(id);
  }

  AccessibleTraits* traits() const { return accessibleTraits(widget()); }

  // With no traits, the control reports `Client`.
  QAccessible::Role role() const override {
    const AccessibleTraits* t = traits();
    return t ? t->role : QAccessible::Client;
  }

  // The name comes from the widget's own accessible name, then the traits' `name` function, then
  // the base class.
  QString text(QAccessible::Text kind) const override {
    const AccessibleTraits* t = traits();
    if (kind == QAccessible::Name) {
      const QString own = widget()->accessibleName();
      if (!own.isEmpty()) return own;
      if (t && t->name) return t->name();
    }
    return ContainerInterface::text(kind);
  }

  QAccessible::State state() const override {
    QAccessible::State s = ContainerInterface::state();
    const AccessibleTraits* t = traits();
    if (!t) return s;
    if (t->enabled && !t->enabled()) s.disabled = true;
    if (t->busy && t->busy()) s.busy = true;
    return s;
  }

  // Items make up the children when there are any; a leaf has none; otherwise the filtered widget
  // children are used.
  int childCount() const override {
    const AccessibleTraits* t = traits();
    if (t && !t->items.empty()) return int(t->items.size());
    if (t && t->leaf) return 0;
    return ContainerInterface::childCount();
  }

  // Each item interface is made on first request, registered and cached by index, so later queries
  // return the same object.
  QAccessibleInterface* child(int index) const override {
    AccessibleTraits* t = traits();
    if (t && !t->items.empty()) {
      if (index < 0 || index >= int(t->items.size())) return nullptr;
      auto found = items_.find(index);
      if (found != items_.end()) return QAccessible::accessibleInterface(found->second);
      auto* item = new ItemInterface(widget(), t, index);
      const QAccessible::Id id = QAccessible::registerAccessibleInterface(item);
      items_[index] = id;
      return item;
    }
    if (t && t->leaf) return nullptr;
    return ContainerInterface::child(index);
  }

  // Cached items are searched first; a leaf, or a control with items, finds no widget child.
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (const auto& [index, id] : items_) {
      if (QAccessible::accessibleInterface(id) == child) return index;
    }
    const AccessibleTraits* t = traits();
    if (t && (t->leaf || !t->items.empty())) return -1;
    return ContainerInterface::indexOfChild(child);
  }

  // Searched from the last child to the first, so a later child wins where rects overlap.
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = childCount() - 1; i >= 0; --i) {
      QAccessibleInterface* c = child(i);
      if (c && c->isValid() && c->rect().contains(x, y)) return c;
    }
    return nullptr;
  }

  // The press action comes first, then the base actions without duplicates.
  QStringList actionNames() const override {
    QStringList names;
    const AccessibleTraits* t = traits();
    if (t && t->press) names << pressAction();
    for (const QString& n : ContainerInterface::actionNames())
      if (!names.contains(n)) names << n;
    return names;
  }

  // A press on a disabled widget, or one whose `enabled` function returns false, does nothing;
  // other action names go to the base class.
  void doAction(const QString& name) override {
    AccessibleTraits* t = traits();
    if (t && t->press && name == pressAction()) {
      if (!widget()->isEnabled() || (t->enabled && !t->enabled())) return;
      // Copied: the press may replace the control's traits while it runs.
      const std::function<void()> press = t->press;
      press();
      return;
    }
    ContainerInterface::doAction(name);
  }

 private:
  // Mutable because the const `child` fills this cache.
  mutable std::map<int, QAccessible::Id> items_;
};

// Empty means: no traits, not dialog content, answered by `ContainerInterface`, no accessible
// name, and no tree children. Because `childCount` applies this same test to grandchildren, a nest
// of empty containers is empty as a whole.
bool isEmptyContainer(QWidget* w) {
  if (accessibleTraits(w) || isDialogContent(w)) return false;
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
  if (!dynamic_cast<ContainerInterface*>(iface)) return false;
  if (!w->accessibleName().isEmpty()) return false;
  return iface->childCount() == 0;
}

// Traits win whatever the widget's class; this is how a label with traits gets `ControlInterface`.
QAccessibleInterface* factory(const QString& className, QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (!w) return nullptr;
  if (accessibleTraits(w)) return new ControlInterface(w);
  // Only where no interface of its own class answered: a plain widget of ours or of Qt's.
  if (className != QLatin1String("QWidget")) return nullptr;
  if (isDialogContent(w)) return new DialogInterface(w);
  return new ContainerInterface(w);
}

// The focus ring of a control reached from the keyboard; drawn over the control, inside it.
class FocusRing : public QWidget {
 public:
  // A child of the target, marked as decoration so the tree leaves it out, and transparent to the
  // mouse so clicks reach the control.
  FocusRing(QWidget* target, qreal radius) : QWidget(target), radius_(radius) {
    markDecoration(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255, 200), 2));
    p.setBrush(Qt::NoBrush);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    // The traits' focus radius replaces the one given here, capped at half the smaller side. A
    // 40×20 ring (38×18 after the inset) with radius 16 is drawn with 9.
    const AccessibleTraits* t = accessibleTraits(parentWidget());
    const qreal radius = t ? t->focusRadius : radius_;
    const qreal r = std::min(radius, std::min(box.width(), box.height()) / 2);
    p.drawRoundedRect(box, r, r);
  }

 private:
  qreal radius_;
};

// Whether the person is moving through the controls with the keyboard: set by Tab and Backtab,
// cleared by the pointer and by the keys that act on a control. The ring shows only then, so a
// click, or a screen that opens and puts the focus somewhere, paints none.
class KeyboardNavigation : public QObject {
 public:
  static bool active() { return instance().active_; }
  // A ring stays while its control keeps the focus, until the pointer is used again.
  static void ringShown(QWidget* ring) { instance().rings_.append(ring); }

 private:
  // Installed on the application, so it sees the events of every object.
  KeyboardNavigation() { qApp->installEventFilter(this); }
  static KeyboardNavigation& instance() {
    // Made on first use and never deleted, so it lasts as long as the application.
    static auto* tracker = new KeyboardNavigation;
    return *tracker;
  }
  friend class KeyboardPress;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(e)->key();
        // A modifier pressed alone leaves the state as it is, so the Shift of Shift+Tab does not
        // clear it.
        if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
          active_ = true;
        } else if (key != Qt::Key_Shift && key != Qt::Key_Control && key != Qt::Key_Alt && key != Qt::Key_Meta) {
          active_ = false;
        }
        break;
      }
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::TouchBegin:
        active_ = false;
        // The list is emptied as it is taken, and each ring still alive is hidden.
        for (const QPointer<QWidget>& ring : std::exchange(rings_, {}))
          if (ring) ring->hide();
        break;
      default:
        break;
    }
    // Only watches and never consumes an event.
    return false;
  }

 private:
  bool active_ = false;
  QList<QPointer<QWidget>> rings_;
};

// The filter of one control: it presses on Space, Return or Enter and shows a focus ring when
// keyboard navigation brings the focus in.
class KeyboardPress : public QObject {
 public:
  KeyboardPress(QWidget* target, std::function<void()> press, std::function<bool()> enabled, qreal radius)
      : QObject(target), target_(target), press_(std::move(press)), enabled_(std::move(enabled)), radius_(radius) {
    setObjectName(QStringLiteral("palvexKeyboardPress"));
    // Creates the navigation tracker now, so it has seen the keys before this control first takes
    // the focus.
    KeyboardNavigation::instance();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched != target_) return false;
    switch (e->type()) {
      case QEvent::KeyPress: {
        auto* k = static_cast<QKeyEvent*>(e);
        const bool presses = k->key() == Qt::Key_Space || k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter;
        // Other keys, or any modifier other than the keypad one, pass on; keypad Enter still
        // presses.
        if (!presses || (k->modifiers() & ~Qt::KeypadModifier)) return false;
        // An auto-repeated key or a disabled control does not press, but the key is still
        // consumed. The function is copied because the press may replace it while it runs.
        if (!k->isAutoRepeat() && (!enabled_ || enabled_()) && press_) {
          const std::function<void()> press = press_;
          press();
        }
        return true;
      }
      case QEvent::FocusIn: {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(e)->reason();
        // The ring marks where the keyboard moved to; a window that takes the focus as it opens
        // or comes back to the front, or a page that hands it on as it is built, has not been
        // moved through by a person.
        if (reason == Qt::MouseFocusReason || reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason ||
            !KeyboardNavigation::active())
          break;
        // Made on the first keyboard focus and reused afterwards.
        if (!ring_) ring_ = new FocusRing(target_, radius_);
        ring_->setGeometry(target_->rect());
        ring_->show();
        ring_->raise();
        // Registered so the next pointer press hides it, even while the control keeps the focus.
        KeyboardNavigation::ringShown(ring_);
        break;
      }
      case QEvent::FocusOut:
        if (ring_) ring_->hide();
        break;
      case QEvent::Resize:
        if (ring_) ring_->setGeometry(target_->rect());
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QWidget* target_;
  std::function<void()> press_;
  std::function<bool()> enabled_;
  qreal radius_;
  QPointer<FocusRing> ring_;
};

}  // namespace

// Walks the focus chain from `root` until it comes back to `root` or ends. It keeps each
// descendant that takes Tab, is visible relative to `root` and is enabled, once, in chain order.
QList<QWidget*> tabStopsIn(QWidget* root) {
  QList<QWidget*> stops;
  for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
    if (!root->isAncestorOf(w)) continue;
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(root) && w->isEnabled() && !stops.contains(w)) {
      stops.append(w);
    }
  }
  return stops;
}

namespace {

// Keeps Tab inside the widget `top_` returns while `host_` is visible. When the host takes the
// focus, it hands it to the first tab stop.
class ModalKeyboard : public QObject {
 public:
  ModalKeyboard(QWidget* host, std::function<QWidget*()> top) : QObject(host), host_(host), top_(std::move(top)) {
    host->installEventFilter(this);
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::FocusIn && watched == host_) {
      // After the content has been shown and laid out.
      QTimer::singleShot(0, this, [this] { enter(); });
      return false;
    }
    if (e->type() != QEvent::KeyPress) return false;
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() != Qt::Key_Tab && k->key() != Qt::Key_Backtab) return false;
    QWidget* focus = QApplication::focusWidget();
    // The application filter sees a key event at each object it passes through; acting only where
    // it reaches the focused widget in the host's window handles it once.
    if (watched != focus || !focus || focus->window() != host_->window()) return false;
    QWidget* top = top_ ? top_() : nullptr;
    if (!top || !host_->isVisible()) return false;
    const QList<QWidget*> stops = tabStopsIn(top);
    // With no tab stops, Tab is swallowed and the focus stays where it is.
    if (stops.isEmpty()) return true;
    // Shift+Tab counts as backwards even when it arrives as `Key_Tab`.
    const bool back = k->key() == Qt::Key_Backtab || (k->modifiers() & Qt::ShiftModifier);
    const qsizetype at = stops.indexOf(focus);
    qsizetype next = 0;
    if (at < 0) {
      next = back ? stops.size() - 1 : 0;
    } else {
      // Wraps around. With 3 stops, backwards from index 0 gives (0+2)%3 = 2, the last stop;
      // forwards from index 2 gives 3%3 = 0.
      next = (at + (back ? stops.size() - 1 : 1)) % stops.size();
    }
    stops.at(next)->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    return true;
  }

 private:
  void enter() {
    QWidget* top = top_ ? top_() : nullptr;
    // Does nothing if the host has lost the focus by the time the timer fires.
    if (!top || !host_->hasFocus()) return;
    const QList<QWidget*> stops = tabStopsIn(top);
    if (!stops.isEmpty()) stops.first()->setFocus(Qt::TabFocusReason);
  }

  QWidget* host_;
  std::function<QWidget*()> top_;
};

// Every visible text under `w`, in tree order (the order the layouts hold them).
void collectTexts(const QWidget* w, QStringList& out, bool firstOnly) {
  for (QObject* o : w->children()) {
    auto* c = qobject_cast<QWidget*>(o);
    if (!c || c->isWindow() || c->isHidden() || hiddenFromTree(c)) continue;
    // In first-only mode, the walk stops as soon as one text has been found, at any depth.
    if (firstOnly && !out.isEmpty()) return;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(c);
    const AccessibleTraits* t = accessibleTraits(c);
    // A static text or a leaf control gives its name, and its children are not visited. Editable
    // text is skipped entirely, so typed contents are never collected.
    if (iface && (iface->role() == QAccessible::StaticText || (t && t->leaf))) {
      const QString name = iface->text(QAccessible::Name);
      if (!name.isEmpty()) out.append(name);
      continue;
    }
    if (iface && iface->role() == QAccessible::EditableText) continue;
    collectTexts(c, out, firstOnly);
  }
}

}  // namespace

// Parented to the widget, so it is deleted with it; the object name is what `accessibleTraits`
// looks for.
AccessibleTraits::AccessibleTraits(QWidget* widget) : QObject(widget), widget_(widget) {
  setObjectName(QLatin1String(kTraitsName));
}

// The static flag installs the factory only once.
void installAccessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // Asked before Qt's own factory of widget interfaces, which was installed with the application
  // object: a label that takes taps is asked about as a QLabel first.
  QAccessible::installFactory(factory);
}

// Only direct children are searched; the first one with the marker name is returned.
AccessibleTraits* accessibleTraits(const QWidget* widget) {
  if (!widget) return nullptr;
  for (QObject* o : widget->children()) {
    if (o->objectName() == QLatin1String(kTraitsName)) return static_cast<AccessibleTraits*>(o);
  }
  return nullptr;
}

// Existing traits are reused with a new role and name; the press is replaced only when one is
// given.
AccessibleTraits* describe(QWidget* widget, QAccessible::Role role, std::function<QString()> name,
                           std::function<void()> press) {
  installAccessibility();
  AccessibleTraits* t = accessibleTraits(widget);
  if (!t) {
    t = new AccessibleTraits(widget);
    // The widget's base class may already have announced itself (a label setting its text),
    // which gave it its stock interface; that one goes, so the next query answers with these
    // traits.
    QAccessibleInterface* cached = QAccessible::queryAccessibleInterface(widget);
    // A cached interface that is already a `ControlInterface` is kept.
    if (cached && !dynamic_cast<ControlInterface*>(cached)) {
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
    }
  }
  t->role = role;
  t->name = std::move(name);
  if (press) {
    t->press = std::move(press);
    // Through a `QPointer`, the keys do nothing once the traits are gone. The press is read at
    // each key, so a later `describe` with a new press takes effect even though `takeKeyboard`
    // installs only once.
    QPointer<AccessibleTraits> traits(t);
    takeKeyboard(
        widget,
        [traits] {
          if (traits && traits->press) traits->press();
        },
        [traits] { return traits && (!traits->enabled || traits->enabled()); });
  }
  return t;
}

// `NoRole` traits make `hiddenFromTree` leave the widget out.
void hideFromAccessibility(QWidget* widget) { describe(widget, QAccessible::NoRole, {}); }

void takeKeyboard(QWidget* widget, std::function<void()> press, std::function<bool()> enabled, qreal ringRadius) {
  // One filter per widget: a second call returns at once and keeps the first press and `enabled`
  // functions.
  if (widget->findChild<KeyboardPress*>(QStringLiteral("palvexKeyboardPress"), Qt::FindDirectChildrenOnly)) return;
  // A widget that takes no focus is given Tab focus, so the keyboard can reach it.
  if (widget->focusPolicy() == Qt::NoFocus) widget->setFocusPolicy(Qt::TabFocus);
  widget->installEventFilter(new KeyboardPress(widget, std::move(press), std::move(enabled), ringRadius));
}

// Parented to the host, so it lives and dies with it.
void keepKeyboardIn(QWidget* host, std::function<QWidget*()> top) { new ModalKeyboard(host, std::move(top)); }

// Events are sent only while an assistive client is active.
void accessibleNameChanged(QWidget* widget) {
  if (!QAccessible::isActive()) return;
  QAccessibleEvent event(widget, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}

void accessibleStateChanged(QWidget* widget, QAccessible::State changed) {
  if (!QAccessible::isActive()) return;
  QAccessibleStateChangeEvent event(widget, changed);
  QAccessible::updateAccessibility(&event);
}

void announceAlert(QWidget* widget) {
  if (!QAccessible::isActive()) return;
  QAccessibleEvent event(widget, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

QString shownTexts(const QWidget* widget) {
  QStringList texts;
  collectTexts(widget, texts, false);
  // The texts are joined with single spaces; with none, the result is empty.
  return texts.join(QLatin1Char(' '));
}

QString firstShownText(const QWidget* widget) {
  QStringList texts;
  collectTexts(widget, texts, true);
  // Empty when no text is found.
  return texts.value(0);
}

}  // namespace palvex
