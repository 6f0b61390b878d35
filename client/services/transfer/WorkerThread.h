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
  explicit WorkerThread(std::function<void()> body);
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
