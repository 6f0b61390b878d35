// Connections that hold the service's workers: idle ones must neither stall other clients nor
// stay open for good, and a slow request that keeps sending must not be cut.

#include <arpa/inet.h>
#include <devservice_testing/DevService.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using devservice_testing::DevService;
using namespace std::chrono_literals;

// More than the service once had workers, so that with such a pool these alone would block it.
constexpr int kSilentConnections = 40;
constexpr int kIdleTlsConnections = 12;
// The service's timeouts are 5 s (keep-alive) and 20 s (read); these deadlines only bound a
// broken run.
constexpr auto kAnswerDeadline = 120s;
constexpr auto kCloseDeadline = 120s;

class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  // True once the peer has closed: end of stream or a reset. Bytes the peer sent before
  // closing (a TLS alert) are read and dropped.
  bool closedByPeer() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      char buffer[512];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }

 private:
  int fd_ = -1;
};

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// A TLS session over a Socket, checked against the service's own CA.
class TlsConnection {
 public:
  TlsConnection(SSL_CTX* ctx, int port) : socket_(port), ssl_(SSL_new(ctx)) {
    SSL_set_fd(ssl_.get(), socket_.fd());
    if (SSL_connect(ssl_.get()) != 1) throw std::runtime_error("TLS handshake failed");
  }
  void send(const std::string& bytes) {
    if (SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
      throw std::runtime_error("TLS write failed");
  }
  // Everything the peer sends until it closes or the head of an answer has arrived.
  std::string readHead() {
    std::string text;
    char buffer[1024];
    while (text.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

std::unique_ptr<SSL_CTX, SslFree> clientContext(const DevService& service) {
  std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), service.caFile().c_str(), nullptr) != 1)
    throw std::runtime_error("cannot load the service's CA");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Polls until every connection is closed by the service or the deadline passes; returns how many
// are still open.
int waitUntilClosed(const std::vector<Socket*>& connections, std::chrono::steady_clock::duration deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int open = 0;
    for (Socket* s : connections) open += s->closedByPeer() ? 0 : 1;
    if (open == 0 || std::chrono::steady_clock::now() > end) return open;
    std::this_thread::sleep_for(100ms);
  }
}

TEST(DevserviceConnections, IdleConnectionsNeitherStallOthersNorStayOpen) {
  DevService service;
  auto ctx = clientContext(service);

  std::vector<std::unique_ptr<TlsConnection>> idleTls;
  for (int i = 0; i < kIdleTlsConnections; ++i)
    idleTls.push_back(std::make_unique<TlsConnection>(ctx.get(), service.port()));
  std::vector<std::unique_ptr<Socket>> silent;
  for (int i = 0; i < kSilentConnections; ++i) silent.push_back(std::make_unique<Socket>(service.port()));

  // An ordinary client is answered while every silent connection is still open, so none of
  // them had to give up its worker first.
  auto answer = std::async(std::launch::async, [&] {
    httplib::SSLClient client("127.0.0.1", service.port());
    client.set_ca_cert_path(service.caFile().c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(std::chrono::duration_cast<std::chrono::seconds>(kAnswerDeadline));
    client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kAnswerDeadline));
    auto result = client.Get("/api/csrf-token");
    return result ? result->status : -1;
  });
  ASSERT_EQ(answer.wait_for(kAnswerDeadline + 10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 200);
  int silentClosed = 0;
  for (auto& s : silent) silentClosed += s->closedByPeer() ? 1 : 0;
  EXPECT_EQ(silentClosed, 0) << "the answer came only after silent connections were dropped";

  // Then the service closes them all by itself: the idle TLS ones after the keep-alive
  // timeout, the silent ones (still in the handshake) after the read timeout.
  std::vector<Socket*> all;
  for (auto& c : idleTls) all.push_back(&c->socket());
  for (auto& s : silent) all.push_back(s.get());
  EXPECT_EQ(waitUntilClosed(all, kCloseDeadline), 0);
}

TEST(DevserviceConnections, SlowRequestThatKeepsSendingIsNotCut) {
  DevService service;
  auto ctx = clientContext(service);
  TlsConnection connection(ctx.get(), service.port());

  // A cut connection must fail the test, not end it through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // One byte of the body every 1.5 s: the request lasts longer than the keep-alive and the
  // read timeouts together (27 s), while no gap between bytes reaches either of them.
  const std::string body = "{\"slow\":\"0123456\"}";
  connection.send(
      "POST /api/csp-violation HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  for (char c : body) {
    std::this_thread::sleep_for(1500ms);
    connection.send(std::string(1, c));
  }
  std::string head = connection.readHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 204", 0), 0u) << head;
}

}  // namespace
