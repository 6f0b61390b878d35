/*
 * Gives the transfer engine the API client, the token store and store invalidation of a
 * StoreContainer, which it holds through a QPointer. Once the container is destroyed that pointer
 * reads null: asking for the client or the token store then throws through container(), while
 * invalidate returns quietly.
 */
#include "transfer/ContainerTransferStores.h"

#include <stdexcept>

#include "state/StoreContainer.h"

namespace palvex {

ContainerTransferStores::ContainerTransferStores(StoreContainer& container) : container_(&container) {}

StoreContainer& ContainerTransferStores::container() const {
  if (!container_) throw std::runtime_error("The client was closed");
  return *container_;
}

ApiClient& ContainerTransferStores::apiClient() { return container().apiClientProvider().read(); }

TokenStore& ContainerTransferStores::tokenStore() { return container().tokenStoreProvider().read(); }

void ContainerTransferStores::invalidate(TransferStore store) {
  // With the container gone there are no stores left to refresh, so invalidating is not an error.
  if (!container_) return;
  switch (store) {
    case TransferStore::balance:
      container_->balanceProvider().invalidate();
      break;
    case TransferStore::sentTransfers:
      container_->sentTransfersProvider().invalidate();
      break;
    case TransferStore::pendingTransfers:
      container_->pendingTransfersProvider().invalidate();
      break;
    case TransferStore::receivedTransfers:
      container_->receivedTransfersProvider().invalidate();
      break;
  }
}

}  // namespace palvex
