/*
 * Runs a scriptable HTTPS server on a loopback port for tests that need a misbehaving service. The
 * constructor has the devservice binary's init command write TLS material into a temporary folder,
 * loads the server certificate from it, and sends every GET, POST, PUT, PATCH and DELETE through
 * respond. respond logs each request, then runs the most recently added script whose method and
 * path match, or falls back to friendly's fixed answers. Scripts, the request log and the
 * streaming counters share one mutex, so a test may add routes and read results while the server
 * thread answers.
 */
#include <devservice_testing/DevService.h>
#include <devservice_testing/HostileService.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "ServiceProcess.h"

namespace devservice_testing {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("HostileService: " + what); }

// Compares header names without regard to case; unequal lengths fail before any character is
// compared.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The devservice makes a CA and a loopback server certificate signed by it.
void makeTlsMaterial(const std::string& stateDir) {
  const std::string binary = DevService::binaryPath();
  detail::ServiceProcess process({binary, "init", "--state", detail::servicePath(stateDir)},
                                 (fs::path(stateDir) / "init.log").string());
  std::string ignored;
  // Drains the init command's standard output until it closes, so the child cannot block on a full
  // pipe; the text is not used.
  while (process.read(ignored, std::chrono::seconds(1))) {
  }
  // An empty optional (still running after the limit) also compares unequal to 0, so a hung init
  // fails too.
  if (process.wait(std::chrono::hours(1)) != 0) fail("'" + binary + " init' failed");
}

// Only the body is set; status, content type and headers keep HostileAnswer's defaults.
HostileAnswer json(std::string body) {
  HostileAnswer a;
  a.body = std::move(body);
  return a;
}

// What a well-behaved service answers, so a test scripts only its lies.
HostileAnswer friendly(const HostileRequest& r) {
  // Matching is on the exact text, e.g. "POST /api/auth/logout".
  const std::string route = r.method + " " + r.path;
  if (route == "GET /api/csrf-token") return json(R"({"csrfToken":"hostile-csrf"})");
  if (route == "POST /api/auth/login/password") return json(R"({"loginToken":"hostile-login"})");
  if (route == "POST /api/auth/login/totp") {
    HostileAnswer a = json(R"({"token":"hostile-session","message":"Login successful"})");
    a.headers.push_back({"Set-Cookie", "jwt=hostile-session; HttpOnly; Secure; Path=/; Max-Age=3600"});
    return a;
  }
  if (route == "POST /api/auth/logout") return json(R"({"success":true})");
  if (route == "GET /api/auth/balance") return json(R"({"credit":100})");
  if (route == "GET /api/user/profile")
    return json(R"({"username":"alice","email":"alice@example.org","credit":100,"role":"user",)"
                R"("totp_enabled":true,"created_at":"2024-01-01T00:00:00Z"})");
  if (route == "GET /api/user/dashboard")
    return json(R"({"credit":100,"sentCount":0,"receivedCount":0,"accountAge":"1 day","recentActivity":[]})");
  if (route == "GET /api/user/notifications") return json(R"({"success":true,"notifications":[]})");
  if (route == "GET /api/transfer/pending") return json(R"({"pending":[]})");
  if (route == "GET /api/transfer/my-transfers-receiver") return json(R"({"transfers":[]})");
  if (route == "GET /api/transfer/my-transfers-sender") return json(R"({"transfers":[]})");
  if (route == "POST /api/transfer/accept") return json(R"({"success":true,"message":"Transfer accepted"})");
  if (route == "POST /api/transfer/reject") return json(R"({"success":true,"message":"Transfer rejected"})");
  // Any other method and path gets a 404 with a JSON message.
  HostileAnswer missing = json(R"({"message":"Not found"})");
  missing.status = 404;
  return missing;
}

}  // namespace

// Returns the first matching header, or an empty string when none matches; hasHeader tells a
// missing header from an empty one.
std::string HostileRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (sameName(key, name)) return value;
  return {};
}

bool HostileRequest::hasHeader(const std::string& name) const {
  for (const auto& header : headers)
    if (sameName(header.first, name)) return true;
  return false;
}

struct HostileService::Server {
  Server(const std::string& cert, const std::string& key) : https(cert.c_str(), key.c_str()) {}
  httplib::SSLServer https;
  std::thread thread;
};

HostileService::HostileService() {
  stateDir_ = detail::makeTemporaryFolder("palvex-hostile-");
  makeTlsMaterial(stateDir_);
  const fs::path tls = fs::path(stateDir_) / "tls";
  // init writes the server certificate and key under tls, while caFile points at ca.pem at the
  // folder's top.
  server_ = std::make_unique<Server>((tls / "server.pem").string(), (tls / "server-key.pem").string());
  if (!server_->https.is_valid()) fail("the TLS material does not load");

  // Copies the httplib request into a HostileRequest, asks respond, and writes the answer back;
  // headers are added with emplace, so they join any already present instead of replacing them.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    HostileRequest request;
    request.method = req.method;
    request.path = req.path;
    request.body = req.body;
    for (const auto& header : req.headers) request.headers.push_back(header);
    HostileAnswer answer = respond(request);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.headers.emplace(name, value);
    if (!answer.stream) {
      res.set_content(answer.body, answer.contentType.c_str());
      return;
    }
    // A streamed body is sent chunked: httplib passes the offset sent so far, the stream fills
    // chunk and says whether more follows. A failed write means the client left; abandoned_
    // records it and returning false ends the response, so streamed_ counts only bytes the sink
    // accepted.
    res.set_chunked_content_provider(
        answer.contentType, [this, stream = std::move(answer.stream)](std::size_t offset, httplib::DataSink& sink) {
          std::string chunk;
          const bool more = stream(offset, chunk);
          if (!chunk.empty()) {
            if (!sink.write(chunk.data(), chunk.size())) {
              std::lock_guard lock(mutex_);
              abandoned_ = true;
              return false;
            }
            std::lock_guard lock(mutex_);
            streamed_ += chunk.size();
          }
          // An empty chunk with more still true sends nothing and lets httplib call again.
          if (!more) sink.done();
          return true;
        });
  };
  server_->https.Get(".*", handle);
  server_->https.Post(".*", handle);
  server_->https.Put(".*", handle);
  server_->https.Patch(".*", handle);
  server_->https.Delete(".*", handle);
  // Picks a free port before listening starts, so origin_ is known when the constructor returns.
  const int port = server_->https.bind_to_any_port("127.0.0.1");
  if (port <= 0) fail("cannot bind a loopback port");
  origin_ = "https://127.0.0.1:" + std::to_string(port);
  server_->thread = std::thread([this] { server_->https.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for the listen loop so a test's first request is not refused, giving up after a minute.
  while (!server_->https.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) fail("the server did not start");
    std::this_thread::yield();
  }
}

HostileService::~HostileService() {
  // stop comes first, otherwise join would wait on a listen loop that never ends; errors removing
  // the folder are ignored through ec.
  server_->https.stop();
  if (server_->thread.joinable()) server_->thread.join();
  std::error_code ec;
  fs::remove_all(stateDir_, ec);
}

std::string HostileService::caFile() const { return (fs::path(stateDir_) / "ca.pem").string(); }

// Later routes take precedence, since respond searches from the back.
void HostileService::on(const std::string& method, const std::string& path, Script script) {
  std::lock_guard lock(mutex_);
  routes_.push_back({method, path, std::move(script)});
}

void HostileService::answer(const std::string& method, const std::string& path, HostileAnswer answer) {
  // The answer is captured by value, so every matching request gets the same answer.
  on(method, path, [answer](const HostileRequest&) { return answer; });
}

// Afterwards every route falls back to friendly again.
void HostileService::reset() {
  std::lock_guard lock(mutex_);
  routes_.clear();
  log_.clear();
  streamed_ = 0;
  abandoned_ = false;
}

std::vector<HostileRequest> HostileService::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<HostileRequest> HostileService::requestsTo(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<HostileRequest> out;
  for (const HostileRequest& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::uint64_t HostileService::streamedBytes() const {
  std::lock_guard lock(mutex_);
  return streamed_;
}

bool HostileService::streamAbandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

HostileAnswer HostileService::respond(const HostileRequest& request) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(request);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      const bool prefix = !it->path.empty() && it->path.back() == '*';
      const bool matches = prefix ? request.path.compare(0, it->path.size() - 1, it->path, 0, it->path.size() - 1) == 0
                                  : request.path == it->path;
      if (it->method == request.method && matches) {
        script = it->script;
        break;
      }
    }
  }
  // The script runs outside the lock, so it may call on, answer or requests itself, and its copy
  // stays valid even if reset clears routes_ meanwhile.
  return script ? script(request) : friendly(request);
}

}  // namespace devservice_testing
