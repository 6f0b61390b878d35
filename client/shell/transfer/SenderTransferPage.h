#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMap>
#include <memory>
#include <optional>
#include <vector>

#include "transfer/TransferCommon.h"

class QLineEdit;

namespace palvex {

class StoreContainer;
class PrimaryButton;

// The sender's details card of a transfer.
class RequestCard : public QWidget {
  Q_OBJECT
 public:
  RequestCard(const QString& transferId, const QString& counterpart, const QString& directionLabel,
              const QDateTime& createdAt, const QString& status, const QString& keyStatus, const QColor& keyStatusColor,
              QWidget* parent = nullptr);
};

// The sender's view of an accepted transfer: check four cells of the recipient's fingerprint,
// then choose the file and send it.
class SenderTransferPage : public TransferDetailPage {
  Q_OBJECT
 public:
  SenderTransferPage(StoreContainer& stores, QString transferId, QString counterpart, QString role, QString status,
                     QDateTime createdAt, QWidget* parent = nullptr);

  // The name a chosen file is shown by: its path after the platform's last separator.
  static QString shownFileName(const QString& path);

  bool isLoading() const { return loading_; }
  std::optional<QString> errorText() const { return errorText_; }
  bool isUploading() const { return uploading_; }
  std::optional<QString> selectedFilePath() const { return selectedFilePath_; }
  std::optional<QString> receiverPublicKey() const { return receiverPublicKey_; }
  std::optional<QString> fingerprint() const { return fingerprint_; }
  const std::vector<int>& challengeCells() const { return challengeCells_; }
  bool isVerified() const { return verified_; }
  // The input of a challenged cell, while the grid shows.
  QLineEdit* challengeField(int cell) const;
  PrimaryButton* checkButton() const { return check_; }
  const std::shared_ptr<ProgressNotifier>& uploadProgress() const { return uploadProgress_; }

  void apply(const PageChange& change) override;
  void checkFingerprintChallenge();
  QCoro::Task<void> pickFileToSend();
  QCoro::Task<void> sendFile();
  void showFingerprintMismatch();
  QWidget* buildUploadProgressDialog(std::shared_ptr<ProgressNotifier> uploadProgress,
                                     std::shared_ptr<TextNotifier> phaseText);

 private:
  void rebuild();
  void refreshCheckButton();
  bool challengeComplete() const;

  StoreContainer& stores_;
  const QString transferId_;
  const QString counterpart_;
  const QString role_;
  const QString status_;
  const QDateTime createdAt_;
  std::shared_ptr<ProgressNotifier> uploadProgress_ = std::make_shared<ProgressNotifier>(0.0);
  bool loading_ = true;
  std::optional<QString> errorText_;
  bool uploading_ = false;
  std::optional<QString> selectedFilePath_;
  std::optional<QString> receiverPublicKey_;
  std::optional<QString> fingerprint_;
  std::vector<int> challengeCells_;
  QMap<int, std::shared_ptr<ChallengeInput>> challengeInputs_;
  bool verified_ = false;
  WidgetSlot card_;
  QMap<int, QLineEdit*> fields_;
  PrimaryButton* check_ = nullptr;
};

}  // namespace palvex
