#include "transfer/WorkerThread.h"

namespace palvex {

WorkerThread::WorkerThread(std::function<void()> body)
    : thread_([done = done_, body = std::move(body)] {
        body();
        done->close();
      }) {}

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
