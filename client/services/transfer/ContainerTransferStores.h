#pragma once

#include <QPointer>

#include "transfer/TransferEngine.h"

namespace palvex {

class StoreContainer;

// The engine's view of an application's state-store container. A run may outlive the container
// (its window closed while the run waited): from then on the stores are gone, invalidating them
// does nothing and asking for the client or the token store fails with "The client was closed".
class ContainerTransferStores : public TransferStores {
 public:
  explicit ContainerTransferStores(StoreContainer& container);
  ApiClient& apiClient() override;
  TokenStore& tokenStore() override;
  void invalidate(TransferStore store) override;

 private:
  StoreContainer& container() const;

  QPointer<StoreContainer> container_;
};

}  // namespace palvex
