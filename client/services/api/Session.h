#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "api/TokenStore.h"

namespace palvex {

class ApiClient;

// The signed-in user as the screens see it.
struct Session {
  QString username;
  QString token;
};

// The session in the protected store, absent when jwt_token or username is absent (an empty text
// counts as present).
QCoro::Task<std::optional<Session>> loadSession(TokenStore& store);

// Tells the service the session ends, ignoring failed exchanges, then deletes the cookie folder.
QCoro::Task<void> serverLogout(ApiClient& api);

// Deletes <settings folder>/.cookies with its content when it exists; never fails.
void deleteCookieFolder();
void deleteCookieFolder(const QString& folder);

// Saves a new session after sign-in and signs out. The wiring to the state-store container comes
// in as functions, so this stays free of the container.
class AuthController {
 public:
  struct Wiring {
    std::function<std::shared_ptr<TokenStore>()> tokenStore;
    std::function<ApiClient&()> apiClient;
    // Invalidates the session store, so its next read loads the session again.
    std::function<void()> invalidateSession;
    // Empties every store that holds the signed-out user's data.
    std::function<void()> forgetUserData;
  };

  explicit AuthController(Wiring wiring);

  QCoro::Task<void> saveSession(Session session, std::optional<QString> refreshToken);
  // Collapses into the sign-out already running, if any.
  QCoro::Task<void> logout();
  bool loggingOut() const { return loggingOut_; }

 private:
  Wiring wiring_;
  bool loggingOut_ = false;
};

}  // namespace palvex
