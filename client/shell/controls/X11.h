#pragma once

#ifdef PALVEX_HAVE_XCB
#include <qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QGuiApplication>

namespace palvex {

// The application's connection to the X server; null on other platforms.
inline xcb_connection_t* xcbConnection() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

}  // namespace palvex
#endif
