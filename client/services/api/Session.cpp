#include "api/Session.h"

#include <QDir>
#include <QTimer>
#include <chrono>

#include "api/ApiClient.h"
#include "async/Sleep.h"

namespace palvex {

QCoro::Task<std::optional<Session>> loadSession(TokenStore& store) {
  const std::optional<QString> token = co_await store.readJwtToken();
  const std::optional<QString> username = co_await store.readUsername();
  if (!token || !username) {
    co_return std::nullopt;
  }
  co_return Session{*username, *token};
}

void deleteCookieFolder(const QString& folder) {
  if (folder.isEmpty()) {
    return;
  }
  QDir dir(folder);
  if (dir.exists()) {
    dir.removeRecursively();
  }
}

void deleteCookieFolder() {
  try {
    deleteCookieFolder(cookieFolder(loadServiceSettings()));
  } catch (...) {
    // Sign-out goes on whatever the folder's state.
  }
}

QCoro::Task<void> serverLogout(ApiClient& api) {
  ApiRequest request;
  request.method = "POST";
  request.path = QStringLiteral("/api/auth/logout");
  std::exception_ptr otherFailure;
  try {
    const HttpAnswer ignored = co_await api.send(std::move(request));
  } catch (const HttpError&) {
    // The service forgets the session on its own; the local sign-out must not depend on it.
  } catch (...) {
    otherFailure = std::current_exception();
  }
  deleteCookieFolder(cookieFolder(api.settings()));
  // Cookies already loaded would otherwise keep the old session's jwt on every later request.
  api.forgetCookies();
  if (otherFailure) {
    std::rethrow_exception(otherFailure);
  }
}

AuthController::AuthController(Wiring wiring) : wiring_(std::move(wiring)) {}

QCoro::Task<void> AuthController::saveSession(Session session, std::optional<QString> refreshToken) {
  const std::shared_ptr<TokenStore> store = wiring_.tokenStore();
  co_await store->saveJwtToken(session.token);
  if (refreshToken) {
    co_await store->saveRefreshToken(*refreshToken);
  }
  co_await store->saveUsername(session.username);
  if (wiring_.invalidateSession) {
    wiring_.invalidateSession();
  }
}

QCoro::Task<void> AuthController::logout() {
  if (loggingOut_) {
    co_return;
  }
  loggingOut_ = true;
  try {
    co_await serverLogout(wiring_.apiClient());
  } catch (...) {
    // Signing out locally never waits on the service; the folder goes all the same.
    deleteCookieFolder();
  }
  std::exception_ptr failure;
  try {
    co_await wiring_.tokenStore()->clearTokens();
    // The next person to sign in on this window must not see this one's balance, counts,
    // activity or lists, not even until their own have loaded.
    if (wiring_.forgetUserData) {
      wiring_.forgetUserData();
    }
    if (wiring_.invalidateSession) {
      wiring_.invalidateSession();
    }
    co_await sleepFor(std::chrono::milliseconds(30));
  } catch (...) {
    failure = std::current_exception();
  }
  loggingOut_ = false;
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace palvex
