#pragma once

#include <QCoro/QCoroTask>
#include <functional>
#include <thread>

#include "transfer/MessagePort.h"

namespace palvex {

// A background thread for one transfer worker. Its end can be awaited on the owner's event
// loop, so a run waits for its worker before it deletes the files the worker may hold open.
class WorkerThread {
 public:
  // The name, when given, is the thread's name in the system's view (ps, a debugger); at most
  // 15 characters.
  explicit WorkerThread(std::function<void()> body, const char* name = nullptr);
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  QCoro::Task<void> finished();
  bool isFinished() const { return done_->isClosed(); }

 private:
  PortHandle done_ = MessagePort::open();
  std::thread thread_;
};

}  // namespace palvex
