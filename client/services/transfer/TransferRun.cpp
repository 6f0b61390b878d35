/*
 * Ties each upload or download to a TransferRun and to the engine's shared TransferRuns. A run
 * joins the live list when it is built and leaves it when it is destroyed, waking any cancelAll
 * once the list is empty. Cancelling sets a flag, closes the run's ports, fails its download
 * stream and hands its exchange owner to the event loop for deletion; from then on exchangeOwner,
 * nextMessage and unlessCancelled throw TransferCancelled. Clean-up goes endWorker and then
 * deleteFolder, and the destructor ends whatever is still held. ShownPage forwards to the host
 * only while the page is shown.
 */
#include "transfer/TransferRun.h"

#include <QCoro/QCoroFuture>
#include <QTimer>
#include <algorithm>

#include "api/DownloadStream.h"
#include "transfer/TemporaryFolders.h"
#include "transfer/WorkerThread.h"

namespace palvex {

void ShownPage::update(const PageChange& change) const {
  if (isShown()) host_->update(change);
}

void ShownPage::showBlockingDialog(DialogBuilder builder) const {
  if (isShown()) host_->showBlockingDialog(std::move(builder));
}

void ShownPage::closeDialog() const {
  if (isShown()) host_->closeDialog();
}

void ShownPage::showSnackBar(const QString& text, quint32 colour, std::chrono::milliseconds duration) const {
  if (isShown()) host_->showSnackBar(text, colour, duration);
}

void ShownPage::closePage() const {
  if (isShown()) host_->closePage();
}

QCoro::Task<void> TransferRuns::cancelAll() {
  closing_ = true;
  // A run cancelled here resumes only from the event loop, so none ends during the loop.
  for (TransferRun* run : live_) run->cancel();
  // This loops rather than waiting once because closing_ stays true: a run started meanwhile is
  // cancelled by its constructor but keeps the list non-empty, so each wake checks the list again.
  while (!live_.empty()) {
    // A fresh port is opened for each wait, since the destructor empties idleWaiters_ when it
    // sends on them.
    const PortHandle idle = MessagePort::open();
    idleWaiters_.push_back(idle);
    const std::optional<PortMessage> woken = co_await idle->next();
    (void)woken;
  }
}

TransferRun::TransferRun(std::shared_ptr<TransferRuns> runs, std::shared_ptr<TransferPageHost> host)
    : page(std::move(host)), runs_(std::move(runs)), exchanges_(std::make_unique<QObject>()) {
  runs_->live_.push_back(this);
  // closing_ is never cleared, so after cancelAll every new run starts cancelled and its first
  // wait ends at once.
  if (runs_->closing_) cancel();
}

TransferRun::~TransferRun() {
  // The clean-up steps have run unless the run's own coroutine was destroyed half-way; what is
  // left ends here all the same, the worker joined.
  endPorts();
  // The stream and the exchanges go before the worker is reset, and WorkerThread's destructor
  // joins the thread; the folder is deleted only after that join, so the worker holds no file open
  // in it.
  stream_.reset();
  exchanges_.reset();
  worker_.reset();
  if (folder_) deleteLockedFolder(std::move(folder_));
  std::erase(runs_->live_, this);
  // Waiters are woken only when the last run has left. std::exchange empties the list before
  // sending, so a cancelAll that loops again registers its new port in an empty list.
  if (runs_->live_.empty()) {
    for (const PortHandle& waiter : std::exchange(runs_->idleWaiters_, {})) waiter->send(qint64(0));
  }
}

void TransferRun::throwIfCancelled() const {
  if (cancelled_) throw TransferCancelled();
}

void TransferRun::cancel() {
  // A second call returns here before it touches exchanges_, which the first call already released
  // and left null.
  if (cancelled_) return;
  cancelled_ = true;
  endPorts();
  if (stream_) stream_->addError(std::make_exception_ptr(TransferCancelled()));
  // Deleted from the event loop: cutting an exchange resumes its awaiting coroutines, which must
  // not happen inside the caller's loop over the runs.
  exchanges_.release()->deleteLater();
}

QObject* TransferRun::exchangeOwner() const {
  throwIfCancelled();
  return exchanges_.get();
}

PortHandle TransferRun::openPort() {
  PortHandle port = MessagePort::open();
  holdReadPort(port);
  return port;
}

void TransferRun::holdReadPort(PortHandle port) {
  // A port added after the cancel is closed at once, so a wait on it cannot outlast the cancel.
  if (cancelled_) port->close(true);
  readPorts_.push_back(std::move(port));
}

void TransferRun::holdWorkerPort(PortHandle port) {
  if (cancelled_) port->close(true);
  workerPorts_.push_back(std::move(port));
}

void TransferRun::startWorker(std::function<void()> body, const char* name) {
  worker_ = std::make_unique<WorkerThread>(std::move(body), name);
}

void TransferRun::holdFolder(std::unique_ptr<FolderLock> folder) { folder_ = std::move(folder); }

// This is valid only while a folder is held, that is, between holdFolder and deleteFolder.
const QString& TransferRun::folder() const { return folder_->folder(); }

DownloadStream& TransferRun::holdStream(std::shared_ptr<DownloadStream> stream) {
  stream_ = std::move(stream);
  if (cancelled_) stream_->addError(std::make_exception_ptr(TransferCancelled()));
  return *stream_;
}

void TransferRun::endStream() { stream_.reset(); }

QCoro::Task<void> TransferRun::unlessCancelled(QCoro::Task<void> task) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation is checked before the task's own failure, so a cut exchange surfaces as
  // TransferCancelled. A task that succeeded after the cancel also ends in TransferCancelled.
  throwIfCancelled();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::optional<PortMessage>> TransferRun::nextMessage(PortHandle port) {
  std::optional<PortMessage> message = co_await port->next();
  // A port closed by the cancel ends the wait, and this check turns that end into
  // TransferCancelled.
  throwIfCancelled();
  co_return message;
}

QCoro::Task<void> TransferRun::waitAtMost(QCoro::Task<void> task, std::chrono::milliseconds bound) {
  const PortHandle over = MessagePort::open();
  auto settled = [](QCoro::Task<void> task, PortHandle over) -> QCoro::Task<void> {
    try {
      co_await std::move(task);
    } catch (...) {
    }
    // The task's failures are swallowed: the caller learns only that the wait ended, either
    // through the task or through the timer.
    over->send(qint64(0));
  };
  // Goes on unobserved when the bound passes first; it holds only the port.
  QCoro::Task<void> running = settled(std::move(task), over);
  (void)running;
  // The timer's context is lifetime_, so a run destroyed before the bound drops the timer.
  // Whichever send comes second stays unread on the port.
  QTimer::singleShot(bound, &lifetime_, [over] { over->send(qint64(0)); });
  const std::optional<PortMessage> woken = co_await over->next();
  (void)woken;
}

void TransferRun::endPorts() {
  for (const PortHandle& port : readPorts_) port->close(true);
  for (const PortHandle& port : workerPorts_) port->close(true);
}

QCoro::Task<void> TransferRun::endWorker() {
  stream_.reset();
  // Closing the worker ports tells the worker to stop. finished joins the thread only after it has
  // ended, so the reset below does not block the event loop.
  endPorts();
  if (worker_) co_await worker_->finished();
  worker_.reset();
}

QCoro::Task<void> TransferRun::deleteFolder() {
  // Moving folder_ out makes a second call do nothing and leaves nothing for the destructor.
  if (folder_) co_await deleteLockedFolderAside(std::move(folder_));
}

}  // namespace palvex
