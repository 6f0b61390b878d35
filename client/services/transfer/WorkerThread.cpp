/*
 * Runs a worker body on a std::thread that closes a shared done port when the body returns.
 * finished awaits that close on the event loop and then joins, so the join does not wait; the
 * destructor's join blocks.
 */
#include "transfer/WorkerThread.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace palvex {

WorkerThread::WorkerThread(std::function<void()> body, const char* name) {
  thread_ = std::thread([done = done_, body = std::move(body), name] {
#if defined(__linux__)
    if (name) pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
    body();
    done->close();
  });
}

WorkerThread::~WorkerThread() {
  if (thread_.joinable()) thread_.join();
}

QCoro::Task<void> WorkerThread::finished() {
  for (;;) {
    const std::optional<PortMessage> message = co_await done_->next();
    if (!message) break;
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace palvex
