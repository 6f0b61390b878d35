// Runs one program for a Windows test under Wine. Wine starts a Linux program for a Windows
// process but gives that process no handle on it: no exit status, no way to end it, no pipes. A
// socket does get through as a standard handle, so this launcher is started with one socket as
// its standard input and output. Over it, it sends what the program writes to its standard
// output and then the program's exit status; it ends the program when told to, or when the socket
// closes because the test has gone.
//   palvex-devservice-launcher ERROR_LOG PROGRAM [ARG]...
// To the test: a kind byte ('o' output, 'x' the exit status as text), a 4-byte little-endian
// length, that many bytes. From the test: 'T' ends the program with SIGTERM, 'K' with SIGKILL.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Wine keeps the socket non-blocking; a write waits for room.
bool sendAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(1, data, size);
    if (n > 0) {
      data += n;
      size -= std::size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{1, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool sendMessage(char kind, const char* data, std::size_t size) {
  const char head[5] = {kind, char(size & 0xff), char((size >> 8) & 0xff), char((size >> 16) & 0xff),
                        char((size >> 24) & 0xff)};
  return sendAll(head, sizeof head) && sendAll(data, size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ERROR_LOG PROGRAM [ARG]...\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int err = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) ::dup2(err, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(output[1], 1);
    // Wine starts this launcher with some signals blocked; the program waits for SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  ::close(output[1]);

  // Once the test has gone, the program has a while to end on SIGTERM before SIGKILL.
  using Clock = std::chrono::steady_clock;
  bool outputOpen = true, testThere = true;
  Clock::time_point killAt = Clock::time_point::max();
  while (outputOpen) {
    pollfd p[2] = {{output[0], POLLIN, 0}, {0, short(testThere ? POLLIN : 0), 0}};
    const int timeout = testThere ? -1 : 1000;
    if (::poll(p, 2, timeout) < 0 && errno != EINTR) break;
    if (Clock::now() >= killAt) ::kill(child, SIGKILL);
    if (p[0].revents) {
      char buffer[8192];
      const ssize_t n = ::read(output[0], buffer, sizeof buffer);
      if (n > 0) {
        if (testThere && !sendMessage('o', buffer, std::size_t(n))) testThere = false;
      } else if (n == 0 || errno != EINTR) {
        outputOpen = false;
      }
    }
    if (testThere && p[1].revents) {
      char told[64];
      const ssize_t n = ::read(0, told, sizeof told);
      for (ssize_t i = 0; i < n; ++i) ::kill(child, told[i] == 'K' ? SIGKILL : SIGTERM);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) testThere = false;
    }
    if (!testThere && killAt == Clock::time_point::max()) {
      ::kill(child, SIGTERM);
      killAt = Clock::now() + std::chrono::seconds(10);
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string code = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  if (testThere) sendMessage('x', code.data(), code.size());
  return 0;
}
