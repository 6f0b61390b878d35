#include "transfer/ContainerTransferStores.h"

#include "state/StoreContainer.h"

namespace palvex {

ApiClient& ContainerTransferStores::apiClient() { return container_.apiClientProvider().read(); }

TokenStore& ContainerTransferStores::tokenStore() { return container_.tokenStoreProvider().read(); }

void ContainerTransferStores::invalidate(TransferStore store) {
  switch (store) {
    case TransferStore::balance:
      container_.balanceProvider().invalidate();
      break;
    case TransferStore::sentTransfers:
      container_.sentTransfersProvider().invalidate();
      break;
    case TransferStore::pendingTransfers:
      container_.pendingTransfersProvider().invalidate();
      break;
    case TransferStore::receivedTransfers:
      container_.receivedTransfersProvider().invalidate();
      break;
  }
}

}  // namespace palvex
