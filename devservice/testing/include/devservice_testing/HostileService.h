#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace devservice_testing {

// One request as the hostile service received it.
struct HostileRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (case-insensitive), empty when there is none.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// What the service answers to one request.
struct HostileAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is sent in chunks as this gives them: it fills `chunk` with the bytes
  // that follow `offset` and returns false once the body has ended. The client may stop
  // reading before that.
  std::function<bool(std::uint64_t offset, std::string& chunk)> stream;
};

// A service that speaks the protocol over HTTPS on a free loopback port and answers every
// request the way the test says, lies included. Unscripted requests get a friendly answer of
// the protocol (sign-in, CSRF token, empty lists, a balance), so a test scripts only what it
// lies about. The TLS certificate comes from a devservice state folder made for it, so clients
// trust it through the same CA file as the devservice's.
class HostileService {
 public:
  using Script = std::function<HostileAnswer(const HostileRequest&)>;

  HostileService();
  ~HostileService();
  HostileService(const HostileService&) = delete;
  HostileService& operator=(const HostileService&) = delete;

  // Answers requests of `method` to `path` with the script from now on; a path ending in '*'
  // is a prefix. A later script for the same route wins.
  void on(const std::string& method, const std::string& path, Script script);
  void answer(const std::string& method, const std::string& path, HostileAnswer answer);
  // Back to the friendly answers, and an empty request log.
  void reset();

  std::vector<HostileRequest> requests() const;
  // The requests to a path (exact) so far.
  std::vector<HostileRequest> requestsTo(const std::string& path) const;
  // Bytes of streamed bodies sent so far, and whether a client stopped taking one.
  std::uint64_t streamedBytes() const;
  bool streamAbandoned() const;

  const std::string& origin() const { return origin_; }
  std::string caFile() const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Script script;
  };
  HostileAnswer respond(const HostileRequest& request);

  struct Server;
  std::unique_ptr<Server> server_;
  std::string stateDir_;
  std::string origin_;
  mutable std::mutex mutex_;
  std::vector<Route> routes_;
  std::vector<HostileRequest> log_;
  std::uint64_t streamed_ = 0;
  bool abandoned_ = false;
};

}  // namespace devservice_testing
