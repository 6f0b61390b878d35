/*
 * Starts the devservice with fork and execv, its standard output on a pipe this process reads and
 * its standard error appended to a log file. read polls the pipe and closes it at end of stream;
 * wait reaps the child with a non-blocking waitpid and stores the exit status, after which
 * terminate and kill send nothing and unread output is dropped. Paths need no translation here, so
 * servicePath and localPath return their argument.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "ServiceProcess.h"

namespace devservice_testing::detail {

// pid and output are -1 when unset; status stays empty until the child has been reaped.
struct ServiceProcess::Handle {
  pid_t pid = -1;
  int output = -1;
  std::optional<int> status;
};

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("ServiceProcess: " + what + ": " + std::strerror(errno));
}

}  // namespace

// The child dies with us, so a test that crashes leaves no service behind.
ServiceProcess::ServiceProcess(const std::vector<std::string>& args, const std::string& errorLog)
    : handle_(std::make_unique<Handle>()) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the executed program; the child's dup2 copy onto
  // standard output lacks the flag and survives execv.
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    fail("fork");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect no signal would ever come, so a changed parent
    // pid makes the child exit at once.
    if (::getppid() != parent) ::_exit(127);
    // A log that cannot be opened leaves standard error inherited.
    const int err = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::dup2(fds[1], 1);
    // execv keeps the signal mask, so any blocked signals are cleared for the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  handle_->pid = pid;
  handle_->output = fds[0];
}

ServiceProcess::~ServiceProcess() {
  // Kills and reaps the child so no zombie remains.
  if (!handle_->status) {
    kill();
    wait(std::chrono::hours(1));
  }
  if (handle_->output >= 0) ::close(handle_->output);
}

bool ServiceProcess::read(std::string& into, std::chrono::milliseconds wait) {
  if (handle_->output < 0) return false;
  pollfd p{handle_->output, POLLIN, 0};
  const int ready = ::poll(&p, 1, int(wait.count()));
  // A timeout or poll error counts as still open, with nothing appended.
  if (ready <= 0) return true;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(handle_->output, buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  // End of stream, or an error other than EINTR, closes the pipe and reports it closed.
  if (n > 0) {
    into.append(buffer, std::size_t(n));
    return true;
  }
  ::close(handle_->output);
  handle_->output = -1;
  return false;
}

void ServiceProcess::terminate() {
  if (!handle_->status) ::kill(handle_->pid, SIGTERM);
}

void ServiceProcess::kill() {
  if (!handle_->status) ::kill(handle_->pid, SIGKILL);
}

std::optional<int> ServiceProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!handle_->status) {
    int status = 0;
    const pid_t ended = ::waitpid(handle_->pid, &status, WNOHANG);
    if (ended == handle_->pid) {
      // E.g. exit(3) gives 3, and SIGKILL gives 128 + 9 = 137.
      handle_->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (ended < 0 && errno != EINTR) {
      // A waitpid failure other than EINTR means the child cannot be reaped; 127 is recorded.
      handle_->status = 127;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Output not read by now is dropped.
  if (handle_->output >= 0) {
    ::close(handle_->output);
    handle_->output = -1;
  }
  return handle_->status;
}

std::string servicePath(const std::string& localPath) { return localPath; }
std::string localPath(const std::string& servicePath) { return servicePath; }

}  // namespace devservice_testing::detail
