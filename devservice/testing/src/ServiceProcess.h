#pragma once

// The devservice program as the test helpers run it: one process of the build machine per
// command, its standard output read back by the test, its standard error appended to a log. The
// same calls on every platform the tests build for; under Wine the program is the Linux build's,
// started by Wine, which gives a Windows process no handle on it (see ServiceProcessWindows.cpp).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devservice_testing::detail {

class ServiceProcess {
 public:
  // Starts args[0] with the rest as its arguments; paths among them are in the program's form
  // (servicePath), errorLog is one of this process. Throws std::runtime_error when it cannot be
  // started.
  ServiceProcess(const std::vector<std::string>& args, const std::string& errorLog);
  // Kills the program if it still runs, and waits for it.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Appends what the program writes to its standard output within `wait`; false once it has
  // closed it (it has ended, or is about to).
  bool read(std::string& into, std::chrono::milliseconds wait);
  // Asks the program to end (SIGTERM), or ends it at once (SIGKILL).
  void terminate();
  void kill();
  // Its exit status once it has ended within `limit` (128 + the signal when a signal ended it),
  // nothing while it still runs. The output not read by then is dropped.
  std::optional<int> wait(std::chrono::milliseconds limit);

  struct Handle;

 private:
  std::unique_ptr<Handle> handle_;
};

// The program's form of a path of this process (the same path, but for Wine's drive letters),
// and back.
std::string servicePath(const std::string& localPath);
std::string localPath(const std::string& servicePath);

// A new empty folder in the system's temporary folder, its name `prefix` and a random part.
std::string makeTemporaryFolder(const std::string& prefix);

}  // namespace devservice_testing::detail
