#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include "state/Store.h"

namespace palvex {

class StoreContainer;

// True while the last dashboard load was refused with 429 and nothing has cleared it since.
class RateLimitNotifier : public ValueNotifier<bool> {
 public:
  RateLimitNotifier() : ValueNotifier<bool>(false) {}
  void markRateLimited() { setState(true); }
  void clearRateLimited() { setState(false); }
};

// The number of unread notifications as the screens last counted it; they set it directly.
class UnreadCountNotifier : public ValueNotifier<int> {
 public:
  UnreadCountNotifier() : ValueNotifier<int>(0) {}
};

// One transfer request that succeeded in this run.
struct TransferRequestItem {
  QString transferId;
  QString receiverUsername;
  bool operator==(const TransferRequestItem&) const = default;
};

// The transfer requests of this run, newest first.
class TransferRequestsNotifier : public ValueNotifier<QList<TransferRequestItem>> {
 public:
  explicit TransferRequestsNotifier(StoreContainer& container) : container_(container) {}

  // Asks the service for a transfer to `receiverUsername`. Gives true, or throws the call's
  // ApiException, or a plain exception with the service's message when it answers without
  // success.
  QCoro::Task<bool> sendRequest(QString receiverUsername);

 private:
  StoreContainer& container_;
};

}  // namespace palvex
