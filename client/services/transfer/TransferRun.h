#pragma once

// One upload or download from its start to the end of its clean-up, and everything it starts
// that could outlive it: its exchanges with the service, its worker thread and the ports to it,
// its timers, its download stream and its temporary folder. Cancelling the run ends every wait
// on them at once, so the run goes straight to its clean-up; ending the run stops and removes
// them, so nothing it started goes on after it.

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "transfer/MessagePort.h"
#include "transfer/TransferPageHost.h"

namespace palvex {

class DownloadStream;
class FolderLock;
class TransferRun;
class WorkerThread;

// The failure that ends a transfer cancelled by cancelTransfers.
class TransferCancelled : public std::runtime_error {
 public:
  TransferCancelled() : std::runtime_error("The transfer was cancelled") {}
};

// The page of an operation as the operation may touch it: after the operation's first
// asynchronous step, only while the page is still shown.
class ShownPage {
 public:
  explicit ShownPage(std::shared_ptr<TransferPageHost> host) : host_(std::move(host)) {}
  bool isShown() const { return host_->isShown(); }
  void update(const PageChange& change) const;
  void showBlockingDialog(DialogBuilder builder) const;
  void closeDialog() const;
  void showSnackBar(const QString& text, quint32 colour, std::chrono::milliseconds duration) const;
  void closePage() const;
  const std::shared_ptr<TransferPageHost>& host() const { return host_; }

 private:
  std::shared_ptr<TransferPageHost> host_;
};

// The engine's running transfers. Shared with the runs, which may outlive the engine.
class TransferRuns {
 public:
  bool any() const { return !live_.empty(); }
  // Cancels every run, and every run started from now on; completes once all have ended.
  QCoro::Task<void> cancelAll();

 private:
  friend class TransferRun;
  bool closing_ = false;
  std::vector<TransferRun*> live_;
  std::vector<PortHandle> idleWaiters_;
};

class TransferRun {
 public:
  TransferRun(std::shared_ptr<TransferRuns> runs, std::shared_ptr<TransferPageHost> host);
  ~TransferRun();
  TransferRun(const TransferRun&) = delete;
  TransferRun& operator=(const TransferRun&) = delete;

  ShownPage page;

  bool cancelled() const { return cancelled_; }
  void throwIfCancelled() const;
  // Cuts every exchange of the run, ends the waits on its ports and its stream; encryption and
  // decryption cannot be interrupted, and the run sees the cancel when they end.
  void cancel();

  // What an exchange of the run is abandoned with; throws TransferCancelled once cancelled, so
  // no exchange starts after the cancel.
  QObject* exchangeOwner() const;
  // A port the run reads, ended when the run is cancelled or ends.
  PortHandle openPort();
  void holdReadPort(PortHandle port);
  // A port the worker reads, ended (queue dropped) when the run is cancelled or ends, which
  // tells the worker to stop.
  void holdWorkerPort(PortHandle port);
  void startWorker(std::function<void()> body, const char* name);
  void holdFolder(std::unique_ptr<FolderLock> folder);
  const QString& folder() const;
  // The download stream; the run takes it, and its exchange is cut when the run lets go.
  DownloadStream& holdStream(std::shared_ptr<DownloadStream> stream);
  // Lets go of the download stream before the run ends, which cuts its exchange at once; the
  // stream is not read again.
  void endStream();

  // The outcome of the task, or TransferCancelled when the run was cancelled meanwhile (a cut
  // exchange's own failure says less than that).
  template <typename T>
  QCoro::Task<T> unlessCancelled(QCoro::Task<T> task);
  QCoro::Task<void> unlessCancelled(QCoro::Task<void> task);
  // The next message of one of the run's ports; TransferCancelled once cancelled.
  QCoro::Task<std::optional<PortMessage>> nextMessage(PortHandle port);

  // Waits for the task, which goes on to its end regardless, for at most `bound`; the wait (not
  // the task) ends with the run.
  QCoro::Task<void> waitAtMost(QCoro::Task<void> task, std::chrono::milliseconds bound);

  // Clean-up, in this order: the worker is told to end and is waited for (so no file stays open
  // when its folder goes), then the folder is deleted.
  QCoro::Task<void> endWorker();
  QCoro::Task<void> deleteFolder();

 private:
  void endPorts();

  std::shared_ptr<TransferRuns> runs_;
  bool cancelled_ = false;
  std::unique_ptr<QObject> exchanges_;
  // Context of the run's timers and callbacks, gone with the run.
  QObject lifetime_;
  std::vector<PortHandle> readPorts_;
  std::vector<PortHandle> workerPorts_;
  std::unique_ptr<WorkerThread> worker_;
  std::unique_ptr<FolderLock> folder_;
  std::shared_ptr<DownloadStream> stream_;
};

template <typename T>
QCoro::Task<T> TransferRun::unlessCancelled(QCoro::Task<T> task) {
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    failure = std::current_exception();
  }
  throwIfCancelled();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

}  // namespace palvex
