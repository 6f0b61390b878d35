/*
 * Tracks which X11 top-level windows are wholly obscured. `watch` adds visibility-change notices
 * to a window's existing event mask and records its native id. The application-wide native event
 * filter then reads each visibility notice for a watched id, updates the covered set, and emits
 * `coverChanged` only when a window's state flips. Both sets are keyed by native window id, and a
 * window's entries are dropped when its QWindow is destroyed.
 */
#include "controls/WindowCover.h"

#include <QGuiApplication>
#include <QWindow>

#include "controls/X11.h"

namespace palvex {

WindowCover::WindowCover() {
  if (qApp) QCoreApplication::instance()->installNativeEventFilter(this);
}

WindowCover& WindowCover::instance() {
  // Allocated once and never deleted, so the native event filter stays installed for the whole
  // run.
  static WindowCover* cover = new WindowCover;
  return *cover;
}

bool WindowCover::watch(QWindow* window) {
  if (!window) return false;
#ifdef PALVEX_HAVE_XCB
  xcb_connection_t* c = xcbConnection();
  if (!c) return true;  // another platform: nothing will ever be reported
  const auto id = xcb_window_t(window->winId());
  if (watched_.contains(id)) return true;
  // Qt chose the window's events; visibility notices are added to them, nothing is taken away.
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr);
  if (!attributes) return false;
  const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_VISIBILITY_CHANGE;
  free(attributes);
  xcb_change_window_attributes(c, id, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  watched_.insert(id);
  connect(window, &QObject::destroyed, this, [this, id] {
    watched_.remove(id);
    covered_.remove(id);
  });
#endif
  return true;
}

bool WindowCover::isCovered(const QWindow* window) const {
  return window && window->handle() && covered_.contains(quintptr(window->winId()));
}

bool WindowCover::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
#ifdef PALVEX_HAVE_XCB
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit marks events sent by another client; masking it lets those notices count too.
  if ((event->response_type & ~0x80) != XCB_VISIBILITY_NOTIFY) return false;
  const auto* notice = static_cast<const xcb_visibility_notify_event_t*>(message);
  if (!watched_.contains(notice->window)) return false;
  const bool covered = notice->state == XCB_VISIBILITY_FULLY_OBSCURED;
  if (covered != covered_.contains(notice->window)) {
    if (covered) {
      covered_.insert(notice->window);
    } else {
      covered_.remove(notice->window);
    }
    emit coverChanged();
  }
#else
  Q_UNUSED(eventType);
  Q_UNUSED(message);
#endif
  return false;
}

}  // namespace palvex
