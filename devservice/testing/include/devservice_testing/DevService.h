#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace devservice_testing {

namespace detail {
class ServiceProcess;
}

struct User {
  std::string name;
  std::string password;
  long long credit = 100;
};

// Makes the next `count` answers of a path misbehave. `path` is exact, or a prefix when it ends
// in '*'; `method` empty matches every method. With `status` set, the request is answered with
// it and `body` without running; `delayMs` waits first; `cut` answers normally but drops the
// connection after half the body.
struct Fault {
  std::string path;
  std::string method;
  int count = 1;
  int status = 0;
  std::string body;
  std::string contentType;
  int delayMs = 0;
  bool cut = false;
};

struct Options {
  std::vector<User> users;
  bool faults = false;
  int dashboardLimit = 0;  // 0: the service's default
};

// A real palvex-devservice in a throwaway state folder on a free loopback port. Every call
// throws std::runtime_error when the service cannot be set up or reached.
class DevService {
 public:
  explicit DevService(Options options = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Creates an account while the service runs; returns its TOTP secret (base32).
  std::string addUser(const User& user);

  const std::string& origin() const { return origin_; }
  int port() const { return port_; }
  std::string caFile() const;
  const std::string& stateDir() const { return stateDir_; }

  std::string totpSecret(const std::string& user) const;
  // The code of the current 30-second step, computed here from the secret.
  std::string totpCode(const std::string& user) const;
  static std::string totpCodeAt(const std::string& base32Secret, std::time_t when);

  // Stops the process and starts it again on the same state folder and port.
  void restart();
  void stop();
  bool running() const { return process_ != nullptr; }

  // These need Options::faults.
  void injectFault(const Fault& fault);
  void clearFaults();
  // Gives every session a new CSRF token, so the one a client holds is refused with 403.
  void rotateCsrfTokens();
  // The file that holds a transfer's uploaded package, for tests that tamper with it.
  std::string packagePath(const std::string& transferId);

  // The devservice program this library starts: a Linux program, which a Windows build starts
  // under Wine.
  static std::string binaryPath();

 private:
  void start();
  std::string runCommand(const std::vector<std::string>& args) const;

  Options options_;
  std::string stateDir_;
  std::string origin_;
  int port_ = 0;
  std::unique_ptr<detail::ServiceProcess> process_;
  std::map<std::string, std::string> secrets_;
};

}  // namespace devservice_testing
