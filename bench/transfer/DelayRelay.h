#pragma once

// A TCP relay on 127.0.0.1 that holds every byte back for a fixed time in each direction, for a
// round trip like a real link's. It runs in a process of its own, forked before any thread.

#include <sys/types.h>

#include <chrono>

namespace bench {

struct RelayProcess {
  pid_t pid = -1;
  int port = 0;         // where the clients connect
  int targetPipe = -1;  // the service's port goes here once it is known
};

// Listens on a free loopback port and forks the relay; it waits for its target port.
RelayProcess startDelayRelay(std::chrono::milliseconds oneWayDelay);
void setRelayTarget(RelayProcess& relay, int targetPort);
void stopDelayRelay(RelayProcess& relay);

}  // namespace bench
