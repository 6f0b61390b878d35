#pragma once

// One client process as far as the API client can tell, for the tests of the API layer: its own
// settings folder (APPDATA) and an in-memory keychain, reaching a test service at its origin and
// trusting its CA file.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "RunTask.h"
#include "api/ApiClient.h"
#include "api/ApiException.h"
#include "api/ServiceSettings.h"
#include "api/TokenStore.h"

namespace palvex::test {

struct ApiTestClient {
  ApiTestClient(const QString& origin, const QString& caFile,
                std::shared_ptr<QTemporaryDir> appDataFolder = std::make_shared<QTemporaryDir>(),
                ApiClientTimeouts timeouts = {})
      : appData(std::move(appDataFolder)), backend(std::make_shared<MemoryBackend>()) {
    qputenv("APPDATA", appData->path().toUtf8());
    ApiClient::Options options;
    options.settings.serviceBaseUrl = parseServiceOrigin(origin);
    options.settings.caFile = caFile;
    options.tokenStore = std::make_shared<TokenStore>(backend);
    options.timeouts = timeouts;
    api = std::make_unique<ApiClient>(std::move(options));
  }

  std::shared_ptr<QTemporaryDir> appData;
  std::shared_ptr<MemoryBackend> backend;
  std::unique_ptr<ApiClient> api;
};

// The ApiException that the call raises; a test failure when it raises none.
template <typename Fn>
ApiException apiFailure(Fn&& call) {
  try {
    call();
  } catch (const ApiException& e) {
    return e;
  }
  ADD_FAILURE() << "no ApiException";
  return ApiException(QStringLiteral("<none>"));
}

}  // namespace palvex::test
