#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QSet>

class QWindow;

namespace palvex {

// Knows which top-level windows lie wholly under other windows, so that their animations can
// rest: Qt calls such a window exposed for as long as it is mapped. The X server tells it when
// asked (visibility notices); a compositing window manager or another platform never reports a
// window covered, and then nothing rests.
class WindowCover : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
 public:
  static WindowCover& instance();

  // Asks the display server to report when `window` becomes covered or uncovered; false when
  // it cannot (no native window yet, or no X server), so the caller may ask again later.
  bool watch(QWindow* window);
  bool isCovered(const QWindow* window) const;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 signals:
  void coverChanged();

 private:
  WindowCover();

  QSet<quintptr> watched_;
  QSet<quintptr> covered_;
};

}  // namespace palvex
