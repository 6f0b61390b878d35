#include "transfer/WorkerThread.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <mutex>

namespace palvex {

namespace {

// A run hands pieces of many MiB from one thread to another. glibc's allocator would raise its
// threshold for mapping a block of its own after the first such piece is freed, and from then on
// keep the pieces in per-thread arenas, where freed ones stay resident and the client's memory
// grows by tens of MiB over a run. A fixed threshold keeps every large block mapped on its own
// and given back the moment it is freed.
void returnLargeBlocksWhenFreed() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1 << 20); });
#endif
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body) {
  returnLargeBlocksWhenFreed();
  thread_ = std::thread([done = done_, body = std::move(body)] {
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
