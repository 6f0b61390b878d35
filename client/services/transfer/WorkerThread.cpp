#include "transfer/WorkerThread.h"

namespace palvex {

WorkerThread::WorkerThread(std::function<void()> body)
    : m_thread([done = m_done, body = std::move(body)] {
          body();
          done->close();
      }) {}

WorkerThread::~WorkerThread() {
    if (m_thread.joinable()) m_thread.join();
}

QCoro::Task<void> WorkerThread::finished() {
    for (;;) {
        const std::optional<PortMessage> message = co_await m_done->next();
        if (!message) break;
    }
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace palvex
