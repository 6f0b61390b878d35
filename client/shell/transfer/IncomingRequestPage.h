#pragma once

#include <QDateTime>
#include <QPointer>
#include <memory>
#include <optional>

#include "transfer/TransferCommon.h"

class QVBoxLayout;

namespace palvex {

class StoreContainer;
class PrimaryButton;
class AcceptRun;

// The request's details: id, sender, creation time and, when given, its status.
class IncomingRequestCard : public QWidget {
  Q_OBJECT
 public:
  IncomingRequestCard(const QString& transferId, const QString& sender, const QDateTime& createdAt,
                      const std::optional<QString>& status, QWidget* parent = nullptr);
};

// The public-key fingerprint as numbered two-character cells.
class FingerprintGrid : public QWidget {
  Q_OBJECT
 public:
  explicit FingerprintGrid(const QString& fingerprint, QWidget* parent = nullptr);
  QStringList cells() const { return cells_; }

 private:
  QStringList cells_;
};

// The accept dialog's content: runs its action once when it opens, then reports how it went.
class AcceptTransferDialogBody : public QWidget {
  Q_OBJECT
 public:
  AcceptTransferDialogBody(QString loadingText, QString successText, std::shared_ptr<AcceptRun> run,
                           QWidget* parent = nullptr);
  bool isRunning() const { return running_; }
  std::optional<QString> errorText() const { return errorText_; }

 private:
  void finish(std::optional<QString> errorText);
  void rebuild();

  QString loadingText_;
  QString successText_;
  std::shared_ptr<AcceptRun> run_;
  bool running_ = true;
  std::optional<QString> errorText_;
  QVBoxLayout* layout_;
};

// Shows the accept dialog over `context`; completes when the user has closed it, with the
// action's outcome.
QCoro::Task<AcceptOutcome> showAcceptTransferDialog(QPointer<QWidget> context, AcceptAction action);

// The receiver's view of one request: Accept and Reject, or the fingerprint to read out.
class IncomingRequestPage : public TransferDetailPage {
  Q_OBJECT
 public:
  IncomingRequestPage(StoreContainer& stores, QString transferId, QString sender, bool showFingerprint,
                      QDateTime createdAt, QString status, QWidget* parent = nullptr);

  bool isBusy() const { return busy_; }
  std::optional<QString> fingerprint() const { return fingerprint_; }
  QString status() const { return status_; }

  void apply(const PageChange& change) override;
  void accept();
  void reject();

 private:
  void rebuild();

  StoreContainer& stores_;
  const QString transferId_;
  const QString sender_;
  const QDateTime createdAt_;
  bool busy_ = false;
  std::optional<QString> fingerprint_;
  QString status_;
};

}  // namespace palvex
