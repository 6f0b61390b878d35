#pragma once

// Waits that let a UI test assert that something did not happen, without a fixed pause.

#include <QTest>
#include <chrono>

#include "RunTask.h"
#include "api/CurlTransport.h"
#include "api/ServiceApi.h"
#include "state/StoreContainer.h"

namespace palvex::uitest {

// No store of the container has a build under way.
inline bool storesSettled(const StoreContainer& stores) {
  for (const StoreBase* store : stores.findChildren<StoreBase*>())
    if (store->isBuilding()) return false;
  return true;
}

// The client has set itself up and has no answer outstanding, and no store is loading. Requests
// that wait to be resumed from the event loop (after the set-up, say) are let go on first. With a
// protected store that answers at once (MemoryBackend) a request has its answer outstanding from
// the moment it goes on, so then nothing else can still be under way.
inline bool clientIdle(StoreContainer& stores) {
  ApiClient& api = stores.apiClientProvider().read();
  QCoreApplication::sendPostedEvents();
  return api.isReady() && api.exchangesUnderWay() == 0 && storesSettled(stores);
}

// Lets everything the client has started reach the service and come back. A request sent now
// passes the same steps (the token read, then the network) after every request started
// before it, so once it is back only answers still on the wire can be missing, and those are
// waited for too. False when that takes longer than the timeout.
inline bool settleClient(StoreContainer& stores, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  ApiClient& api = stores.apiClientProvider().read();
  try {
    (void)test::runSync(fetchBalance(api), timeout);
  } catch (...) {
    // Only its place in the queue matters, not its answer.
  }
  return QTest::qWaitFor([&] { return api.exchangesUnderWay() == 0 && storesSettled(stores); }, int(timeout.count()));
}

}  // namespace palvex::uitest
