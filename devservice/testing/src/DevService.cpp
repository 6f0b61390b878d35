/*
 * Test-side driver for a real devservice. It makes a private temporary state folder and runs init
 * and adduser as child processes. It then starts serve, taking the origin from the first line of
 * its output. For fault injection, CSRF rotation and package paths it calls the service's admin
 * HTTPS endpoints. The TOTP secrets printed by adduser are kept in `secrets_`, so codes are
 * computed in-process with the service's own Totp functions.
 */
#include <devservice_testing/DevService.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Crypto.h"
#include "ServiceProcess.h"

namespace devservice_testing {

namespace detail {

// Tries up to 100 random names. If a name already exists, create_directory returns false without
// an error and the loop tries again. Any real error ends the loop and throws.
std::string makeTemporaryFolder(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw std::runtime_error("no temporary folder: " + ec.message());
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    // Eight hex digits of one random_device draw, which fits the 16-byte buffer with its
    // terminator.
    std::snprintf(suffix, sizeof suffix, "%08x", unsigned(random()));
    const fs::path folder = base / (prefix + suffix);
    if (fs::create_directory(folder, ec)) {
      // It will hold the service's keys.
      fs::permissions(folder, fs::perms::owner_all, ec);
      return folder.string();
    }
    if (ec) break;
  }
  throw std::runtime_error("cannot create a folder in " + base.string() + (ec ? ": " + ec.message() : ""));
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using detail::servicePath;
using detail::ServiceProcess;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("DevService: " + what); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string DevService::binaryPath() {
  if (const char* override = std::getenv("PALVEX_DEVSERVICE")) return override;
  return PALVEX_DEVSERVICE_BINARY;
}

DevService::DevService(Options options) : options_(std::move(options)) {
  stateDir_ = detail::makeTemporaryFolder("palvex-devservice-");
  try {
    // If init, any adduser or start throws, the half-built state folder is removed before the
    // exception goes on.
    runCommand({binaryPath(), "init", "--state", servicePath(stateDir_)});
    for (const auto& user : options_.users) addUser(user);
    start();
  } catch (...) {
    std::error_code ec;
    fs::remove_all(stateDir_, ec);
    throw;
  }
}

// Errors while stopping are swallowed, so the folder is still removed.
DevService::~DevService() {
  try {
    stop();
  } catch (...) {
  }
  if (std::getenv("PALVEX_KEEP_DEVSERVICE_STATE")) {
    std::fprintf(stderr, "DevService: state and serve.log kept in %s\n", stateDir_.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(stateDir_, ec);
}

std::string DevService::caFile() const { return (fs::path(stateDir_) / "ca.pem").string(); }

// Output is read until read() reports that the stream has ended. A wait that times out counts as
// exit code -1. On failure, the message includes commands.log, which every command shares.
std::string DevService::runCommand(const std::vector<std::string>& args) const {
  ServiceProcess process(args, (fs::path(stateDir_) / "commands.log").string());
  std::string text;
  while (process.read(text, std::chrono::seconds(1))) {
  }
  const int rc = process.wait(std::chrono::hours(1)).value_or(-1);
  if (rc != 0) {
    std::string line;
    for (const auto& arg : args) line += arg + " ";
    fail("'" + line + "' exited with " + std::to_string(rc) + ": " + readFile(fs::path(stateDir_) / "commands.log"));
  }
  return text;
}

std::string DevService::addUser(const User& user) {
  std::string out = runCommand({binaryPath(), "adduser", user.name, "--password", user.password, "--credit",
                                std::to_string(user.credit), "--state", servicePath(stateDir_)});
  const std::string prefix = "secret: ";
  // If no newline follows the secret, `end` is npos and substr takes the rest of the output.
  auto at = out.find(prefix);
  if (at == std::string::npos) fail("adduser printed no secret: " + out);
  auto end = out.find('\n', at);
  std::string secret = out.substr(at + prefix.size(), end - at - prefix.size());
  // Adding a user with an existing name again replaces the stored secret.
  secrets_[user.name] = secret;
  return secret;
}

std::string DevService::totpSecret(const std::string& user) const {
  auto it = secrets_.find(user);
  if (it == secrets_.end()) fail("no user " + user);
  return it->second;
}

// The code uses the same base32 and TOTP functions as the service, so both sides agree for the
// same second.
std::string DevService::totpCodeAt(const std::string& base32Secret, std::time_t when) {
  return devservice::totpCode(devservice::base32Decode(base32Secret), devservice::totpStep(when));
}

std::string DevService::totpCode(const std::string& user) const {
  return totpCodeAt(totpSecret(user), std::time(nullptr));
}

// On first start `port_` is 0. After a restart it holds the earlier port, so the service comes
// back on the same origin. Each attempt reads output until a newline or the 20-second deadline,
// and a false read means the process ended.
void DevService::start() {
  using namespace std::chrono;
  auto deadline = steady_clock::now() + seconds(20);
  std::string lastError;
  // A restart on the same port can race the old listener's socket; try for a little while.
  while (steady_clock::now() < deadline) {
    std::vector<std::string> args = {binaryPath(),           "serve",  "--state",
                                     servicePath(stateDir_), "--port", std::to_string(port_)};
    if (options_.faults) args.push_back("--faults");
    if (options_.dashboardLimit > 0) {
      args.push_back("--dashboard-limit");
      args.push_back(std::to_string(options_.dashboardLimit));
    }
    auto process = std::make_unique<ServiceProcess>(args, (fs::path(stateDir_) / "serve.log").string());
    std::string line;
    bool exited = false;
    while (line.find('\n') == std::string::npos && steady_clock::now() < deadline) {
      if (!process->read(line, milliseconds(200))) {
        exited = true;
        break;
      }
    }
    auto newline = line.find('\n');
    const std::string scheme = "https://127.0.0.1:";
    // The first line must start with the loopback HTTPS origin. std::stoi parses the port digits
    // after it.
    if (!exited && newline != std::string::npos && line.rfind(scheme, 0) == 0) {
      origin_ = line.substr(0, newline);
      port_ = std::stoi(origin_.substr(scheme.size()));
      process_ = std::move(process);
      return;
    }
    // A failed attempt is killed and its serve.log kept as the last error. The 200 ms pause gives
    // the port time to free up before the next try.
    process->kill();
    process->wait(seconds(30));
    lastError = readFile(fs::path(stateDir_) / "serve.log");
    std::this_thread::sleep_for(milliseconds(200));
  }
  fail("the service did not start: " + lastError);
}

// SIGTERM-style termination gets 10 seconds before a kill. Resetting `process_` makes running()
// return false, and a second stop does nothing.
void DevService::stop() {
  if (!process_) return;
  process_->terminate();
  if (!process_->wait(std::chrono::seconds(10))) {
    process_->kill();
    process_->wait(std::chrono::seconds(30));
  }
  process_.reset();
}

void DevService::restart() {
  stop();
  start();
}

namespace {

// Each call opens a fresh client that verifies the server against the state folder's CA. Any
// method other than GET or DELETE is sent as a JSON POST.
httplib::Result admin(const DevService& service, const std::string& method, const std::string& path,
                      const std::string& body = {}) {
  httplib::SSLClient client("127.0.0.1", service.port());
  client.set_ca_cert_path(service.caFile().c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(10);
  if (method == "GET") return client.Get(path.c_str());
  if (method == "DELETE") return client.Delete(path.c_str());
  return client.Post(path.c_str(), body, "application/json");
}

// Only status 200 counts as success. Transport errors and every other status throw with the
// response body.
std::string expectOk(const httplib::Result& result, const std::string& what) {
  if (!result) fail(what + ": the admin endpoint cannot be reached: " + httplib::to_string(result.error()));
  if (result->status != 200) fail(what + " was refused (" + std::to_string(result->status) + "): " + result->body);
  return result->body;
}

}  // namespace

void DevService::injectFault(const Fault& fault) {
  nlohmann::json rule = {{"path", fault.path},       {"method", fault.method}, {"count", fault.count},
                         {"status", fault.status},   {"body", fault.body},     {"contentType", fault.contentType},
                         {"delayMs", fault.delayMs}, {"cut", fault.cut}};
  expectOk(admin(*this, "POST", "/admin/faults", rule.dump()), "the fault");
}

void DevService::clearFaults() { expectOk(admin(*this, "DELETE", "/admin/faults"), "clearing the faults"); }

void DevService::rotateCsrfTokens() {
  expectOk(admin(*this, "POST", "/admin/rotate-csrf", "{}"), "rotating the CSRF tokens");
}

// The admin endpoint answers with JSON whose "path" field is the service's file path. localPath
// turns it into a path this process can open.
std::string DevService::packagePath(const std::string& transferId) {
  std::string body = expectOk(admin(*this, "GET", "/admin/packages/" + transferId), "the package path");
  return detail::localPath(nlohmann::json::parse(body).at("path").get<std::string>());
}

}  // namespace devservice_testing
