/*
 * Forks a relay process that accepts loopback TCP clients, opens a matching connection to a target
 * port, and forwards each direction's bytes only after a fixed delay. startDelayRelay binds the
 * listener and forks. The child waits on a pipe until setRelayTarget writes the target port. It
 * then loops in runRelay: pump both directions of every pair, drop finished pairs, poll, and
 * accept new clients. stopDelayRelay kills and reaps the child.
 */
#include "DelayRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// What one direction holds: blocks with the time they may leave.
struct Direction {
  // Bytes are read from `from` and written to `to`; in a Pair each socket is the `from` of one
  // direction and the `to` of the other.
  int from = -1;
  int to = -1;
  struct Block {
    Clock::time_point due;
    std::vector<char> bytes;
    // Bytes of this block already written; after a partial write the block stays at the front
    // until the rest goes.
    std::size_t sent = 0;
  };
  std::deque<Block> queue;
  // Total bytes held in `queue`; while it is at kQueueLimit nothing more is read, so the sender's
  // TCP window fills instead.
  std::size_t queued = 0;
  bool readEnded = false;
  bool writeShut = false;
};

struct Pair {
  Direction up;    // client to service
  Direction down;  // service to client
  bool dead = false;
};

// 4 MiB; reading stops once it is reached, so a direction holds at most this plus one read of
// kReadBytes.
constexpr std::size_t kQueueLimit = 4u << 20;  // per direction; beyond it TCP holds back
constexpr std::size_t kReadBytes = 64 * 1024;

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  setNoDelay(fd);
  setNonBlocking(fd);
  return fd;
}

// Moves what is readable into the queue and what is due out of it.
void pump(Direction& d, Clock::duration delay, Clock::time_point now) {
  // Each read is stamped `now + delay`: with a 10 ms delay, a block read at t is written no
  // earlier than t + 10 ms.
  while (!d.readEnded && d.queued < kQueueLimit) {
    std::vector<char> bytes(kReadBytes);
    const ssize_t got = ::read(d.from, bytes.data(), bytes.size());
    if (got > 0) {
      bytes.resize(static_cast<std::size_t>(got));
      d.queued += bytes.size();
      d.queue.push_back({now + delay, std::move(bytes), 0});
      continue;
    }
    // 0 is end of stream and any error other than "would block" or EINTR ends reading too; "would
    // block" only means the socket is drained.
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) d.readEnded = true;
    break;
  }
  while (!d.queue.empty() && d.queue.front().due <= now) {
    auto& block = d.queue.front();
    const ssize_t put = ::write(d.to, block.bytes.data() + block.sent, block.bytes.size() - block.sent);
    if (put < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      // A failed write, such as to a peer that has gone, drops what is queued and ends reading, so
      // the half-close below follows.
      d.readEnded = true;
      d.queue.clear();
      d.queued = 0;
      break;
    }
    block.sent += static_cast<std::size_t>(put);
    if (block.sent < block.bytes.size()) break;
    d.queued -= block.bytes.size();
    d.queue.pop_front();
  }
  // Once the source has ended and every queued byte is delivered, the half-close passes the end of
  // stream on.
  if (d.readEnded && d.queue.empty() && !d.writeShut) {
    ::shutdown(d.to, SHUT_WR);
    d.writeShut = true;
  }
}

[[noreturn]] void runRelay(int listener, int targetPipe, Clock::duration delay) {
  int targetPort = 0;
  // Blocks until the parent sends the port; if the pipe closes first, the relay exits quietly.
  if (::read(targetPipe, &targetPort, sizeof targetPort) != sizeof targetPort) std::_Exit(0);
  ::close(targetPipe);
  setNonBlocking(listener);
  std::vector<std::unique_ptr<Pair>> pairs;
  for (;;) {
    const auto now = Clock::now();
    for (auto& p : pairs) {
      pump(p->up, delay, now);
      pump(p->down, delay, now);
      if (p->up.writeShut && p->down.writeShut) p->dead = true;
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
      if ((*it)->dead) {
        ::close((*it)->up.from);
        ::close((*it)->down.from);
        it = pairs.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    // Polls for at most one second, or until the earliest pending block falls due; blocks already
    // due wait for POLLOUT instead.
    Clock::time_point wake = now + std::chrono::seconds(1);
    for (auto& p : pairs) {
      for (Direction* d : {&p->up, &p->down}) {
        if (!d->readEnded && d->queued < kQueueLimit) fds.push_back({d->from, POLLIN, 0});
        if (!d->queue.empty()) {
          if (d->queue.front().due <= now) {
            fds.push_back({d->to, POLLOUT, 0});
          } else if (d->queue.front().due < wake) {
            wake = d->queue.front().due;
          }
        }
      }
    }
    // Measured against a fresh clock so the pump time is not slept again; an overdue wake clamps
    // to 0.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));
    if (fds[0].revents & POLLIN) {
      for (;;) {
        // The listener is non-blocking, so this drains every pending client and stops at the first
        // failure.
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) break;
        const int service = connectTo(targetPort);
        if (service < 0) {
          ::close(client);
          continue;
        }
        setNoDelay(client);
        setNonBlocking(client);
        auto p = std::make_unique<Pair>();
        p->up.from = client;
        p->up.to = service;
        p->down.from = service;
        p->down.to = client;
        pairs.push_back(std::move(p));
      }
    }
  }
}

}  // namespace

RelayProcess startDelayRelay(std::chrono::milliseconds oneWayDelay) {
  RelayProcess relay;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("relay: cannot listen on 127.0.0.1");
    std::exit(1);
  }
  relay.port = ntohs(address.sin_port);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::exit(1);
  const pid_t parent = ::getpid();
  relay.pid = ::fork();
  if (relay.pid == 0) {
    // Goes with the benchmark, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, in which case no signal would ever come.
    if (::getppid() != parent) std::_Exit(0);
    // A peer that has gone ends its pair, not the relay: a write to it fails instead.
    ::signal(SIGPIPE, SIG_IGN);
    ::close(pipeFds[1]);
    runRelay(listener, pipeFds[0], oneWayDelay);
  }
  ::close(pipeFds[0]);
  ::close(listener);
  relay.targetPipe = pipeFds[1];
  return relay;
}

void setRelayTarget(RelayProcess& relay, int targetPort) {
  // Sends the int's raw bytes, the same size runRelay reads.
  if (::write(relay.targetPipe, &targetPort, sizeof targetPort) != sizeof targetPort) std::exit(1);
  ::close(relay.targetPipe);
  relay.targetPipe = -1;
}

void stopDelayRelay(RelayProcess& relay) {
  if (relay.pid > 0) {
    ::kill(relay.pid, SIGKILL);
    ::waitpid(relay.pid, nullptr, 0);
    // Reset so that a second call does nothing.
    relay.pid = -1;
  }
}

}  // namespace bench
