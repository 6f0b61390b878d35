/*
 * Filters the window's close events. With no running transfer the close proceeds and closed() is
 * queued. Otherwise the close is refused, the window is hidden and the cancellation is awaited,
 * and then cleanedUp_ lets the repeated close through.
 */
#include "app/CloseGuard.h"

#include <QCloseEvent>
#include <QCoro/QCoroTask>
#include <QWidget>

#include "controls/Async.h"
#include "state/StoreContainer.h"
#include "transfer/TransferCommon.h"

namespace palvex {

CloseGuard::CloseGuard(QWidget* window, StoreContainer& stores) : QObject(window), window_(window), stores_(&stores) {
  window->installEventFilter(this);
}

bool CloseGuard::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_ || event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
  if (cleanedUp_ || !stores_ || !transferEngineOf(*stores_).hasRunningTransfers()) {
    cleanedUp_ = true;
    // Queued, so listeners get closed() only after this close event has been handled.
    QMetaObject::invokeMethod(this, &CloseGuard::closed, Qt::QueuedConnection);
    return false;
  }
  event->ignore();
  // A further close during clean-up is only ignored, so cancellation starts once.
  if (!cleaningUp_) {
    cleaningUp_ = true;
    window_->hide();
    finishTransfersThenClose();
  }
  return true;
}

void CloseGuard::finishTransfersThenClose() {
  QCoro::Task<void> cancelling = stores_ ? transferEngineOf(*stores_).cancelTransfers() : alreadyDone();
  launchDetached(continueIn(this, std::move(cancelling), [this] {
    cleanedUp_ = true;
    cleaningUp_ = false;
    if (window_) window_->close();
  }));
}

}  // namespace palvex
