#pragma once

#include <functional>

#include "State.h"

namespace devservice {

struct ServeOptions {
  StateDir state;
  int port = 0;
  bool faults = false;
  int dashboardPerMinute = 0;
};

// Serves until the function handed to `installStop` is called; returns the exit code.
// `onListening` gets the origin once the port is bound, before the first request is taken.
int serve(const ServeOptions& options, const std::function<void(const std::string& origin)>& onListening,
          std::function<void(std::function<void()> stop)> installStop);

}  // namespace devservice
