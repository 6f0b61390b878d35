#include <devservice_testing/DevService.h>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Crypto.h"

namespace devservice_testing {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("DevService: " + what); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts `args` with stdout on a pipe and stderr appended to `log`; the child dies with us.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log, int& stdoutFd) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe: " + std::string(std::strerror(errno)));
  std::string logPath = log.string();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) fail("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    int err = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::dup2(fds[1], 1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  stdoutFd = fds[0];
  return pid;
}

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string DevService::binaryPath() {
  if (const char* override = std::getenv("PALVEX_DEVSERVICE")) return override;
  return PALVEX_DEVSERVICE_BINARY;
}

DevService::DevService(Options options) : options_(std::move(options)) {
  fs::path base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string pattern = (base / "palvex-devservice-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("cannot create a state folder in " + base.string());
  stateDir_ = pattern;
  try {
    runCommand({binaryPath(), "init", "--state", stateDir_});
    for (const auto& user : options_.users) addUser(user);
    start();
  } catch (...) {
    std::error_code ec;
    fs::remove_all(stateDir_, ec);
    throw;
  }
}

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

std::string DevService::runCommand(const std::vector<std::string>& args) const {
  int out = -1;
  pid_t pid = spawn(args, fs::path(stateDir_) / "commands.log", out);
  std::string text = readAll(out);
  ::close(out);
  int rc = waitFor(pid);
  if (rc != 0) {
    std::string line;
    for (const auto& arg : args) line += arg + " ";
    fail("'" + line + "' exited with " + std::to_string(rc) + ": " + readFile(fs::path(stateDir_) / "commands.log"));
  }
  return text;
}

std::string DevService::addUser(const User& user) {
  std::string out = runCommand({binaryPath(), "adduser", user.name, "--password", user.password, "--credit",
                                std::to_string(user.credit), "--state", stateDir_});
  const std::string prefix = "secret: ";
  auto at = out.find(prefix);
  if (at == std::string::npos) fail("adduser printed no secret: " + out);
  auto end = out.find('\n', at);
  std::string secret = out.substr(at + prefix.size(), end - at - prefix.size());
  secrets_[user.name] = secret;
  return secret;
}

std::string DevService::totpSecret(const std::string& user) const {
  auto it = secrets_.find(user);
  if (it == secrets_.end()) fail("no user " + user);
  return it->second;
}

std::string DevService::totpCodeAt(const std::string& base32Secret, std::time_t when) {
  return devservice::totpCode(devservice::base32Decode(base32Secret), devservice::totpStep(when));
}

std::string DevService::totpCode(const std::string& user) const {
  return totpCodeAt(totpSecret(user), std::time(nullptr));
}

void DevService::start() {
  using namespace std::chrono;
  auto deadline = steady_clock::now() + seconds(20);
  std::string lastError;
  // A restart on the same port can race the old listener's socket; try for a little while.
  while (steady_clock::now() < deadline) {
    std::vector<std::string> args = {binaryPath(), "serve", "--state", stateDir_, "--port", std::to_string(port_)};
    if (options_.faults) args.push_back("--faults");
    if (options_.dashboardLimit > 0) {
      args.push_back("--dashboard-limit");
      args.push_back(std::to_string(options_.dashboardLimit));
    }
    int out = -1;
    pid_t pid = spawn(args, fs::path(stateDir_) / "serve.log", out);
    std::string line;
    bool exited = false;
    while (line.find('\n') == std::string::npos && steady_clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      int ready = ::poll(&p, 1, 200);
      if (ready > 0) {
        char buffer[256];
        ssize_t n = ::read(out, buffer, sizeof buffer);
        if (n > 0)
          line.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0) {
          exited = true;
          break;
        }
      }
    }
    ::close(out);
    auto newline = line.find('\n');
    const std::string scheme = "https://127.0.0.1:";
    if (!exited && newline != std::string::npos && line.rfind(scheme, 0) == 0) {
      origin_ = line.substr(0, newline);
      port_ = std::stoi(origin_.substr(scheme.size()));
      pid_ = pid;
      return;
    }
    ::kill(pid, SIGKILL);
    waitFor(pid);
    lastError = readFile(fs::path(stateDir_) / "serve.log");
    std::this_thread::sleep_for(milliseconds(200));
  }
  fail("the service did not start: " + lastError);
}

void DevService::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitFor(pid_);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

void DevService::restart() {
  stop();
  start();
}

namespace {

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

std::string DevService::packagePath(const std::string& transferId) {
  std::string body = expectOk(admin(*this, "GET", "/admin/packages/" + transferId), "the package path");
  return nlohmann::json::parse(body).at("path").get<std::string>();
}

}  // namespace devservice_testing
