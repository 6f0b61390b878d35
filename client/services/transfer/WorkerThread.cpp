#include "transfer/WorkerThread.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <pthread.h>
#endif

#include <mutex>

namespace palvex {

namespace {

// A run hands pieces of many MiB from one thread to another. glibc's allocator gives each thread
// an arena of its own, and a piece freed into another thread's arena stays resident there while
// the next one is taken from a third: the client's memory grew past 100 MiB over a run. With one
// arena a freed piece's room is used again for the next piece. (Mapping every large block on its
// own instead costs the upload a fresh mapping and its page faults per piece.)
void reuseTheRoomOfFreedPieces() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_ARENA_MAX, 1); });
#endif
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body, const char* name) {
  reuseTheRoomOfFreedPieces();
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
