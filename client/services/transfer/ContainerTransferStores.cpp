#include "transfer/ContainerTransferStores.h"

#include "state/StoreContainer.h"

namespace palvex {

ApiClient& ContainerTransferStores::apiClient() { return m_container.apiClientProvider().read(); }

TokenStore& ContainerTransferStores::tokenStore() { return m_container.tokenStoreProvider().read(); }

void ContainerTransferStores::invalidate(TransferStore store) {
    switch (store) {
    case TransferStore::balance:
        m_container.balanceProvider().invalidate();
        break;
    case TransferStore::sentTransfers:
        m_container.sentTransfersProvider().invalidate();
        break;
    case TransferStore::pendingTransfers:
        m_container.pendingTransfersProvider().invalidate();
        break;
    case TransferStore::receivedTransfers:
        m_container.receivedTransfersProvider().invalidate();
        break;
    }
}

}  // namespace palvex
