#pragma once

#include "transfer/TransferEngine.h"

namespace palvex {

class StoreContainer;

// The engine's view of an application's state-store container.
class ContainerTransferStores : public TransferStores {
 public:
  explicit ContainerTransferStores(StoreContainer& container) : container_(container) {}

  ApiClient& apiClient() override;
  TokenStore& tokenStore() override;
  void invalidate(TransferStore store) override;

 private:
  StoreContainer& container_;
};

}  // namespace palvex
