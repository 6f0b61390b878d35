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
// an arena of its own and keeps what is freed there; its dynamic mapping threshold, raised by the
// first large free, then takes every later piece from an arena too. Each run's worker lands in
// another arena, and the client's memory grew by a piece or two with every run (98 MiB by the
// third 1 GiB upload of bench_transfer). A piece is mapped on its own and gone when freed; since
// a run's pieces go round (the acknowledgement hands each one's storage back), the mapping and its
// page faults are paid twice a run, not once a piece. Blocks of the download stay below the
// threshold; one arena keeps what little else crosses threads in one place.
void reuseTheRoomOfFreedPieces() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  });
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
