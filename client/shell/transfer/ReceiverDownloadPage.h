#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <memory>
#include <optional>

#include "transfer/TransferCommon.h"

namespace palvex {

class StoreContainer;

// The details card of the download page.
class RequestListItem : public QWidget {
  Q_OBJECT
 public:
  RequestListItem(const QString& transferId, const QString& sender, const QDateTime& createdAt, const QString& status,
                  QWidget* parent = nullptr);
};

// The receiver's view of an accepted transfer: waiting for the file, or downloading it.
class ReceiverDownloadPage : public TransferDetailPage {
  Q_OBJECT
 public:
  ReceiverDownloadPage(StoreContainer& stores, QString transferId, QString sender, QString status, QDateTime createdAt,
                       QWidget* parent = nullptr);

  bool isBusy() const { return busy_; }
  const std::shared_ptr<ProgressNotifier>& progress() const { return progress_; }
  const std::shared_ptr<TextNotifier>& statusText() const { return statusText_; }

  void apply(const PageChange& change) override;
  void startDownload();

  QCoro::Task<std::optional<QString>> pickSaveFolder();
  QWidget* buildDownloadProgressDialog(std::shared_ptr<ProgressNotifier> progress,
                                       std::shared_ptr<TextNotifier> statusText,
                                       std::shared_ptr<TextNotifier> phaseText);
  static QWidget* buildDownloadDoneDialog(QString savedFile, std::function<void()> closePage);

 private:
  void rebuild();

  StoreContainer& stores_;
  const QString transferId_;
  const QString sender_;
  const QString status_;
  const QDateTime createdAt_;
  bool busy_ = false;
  std::shared_ptr<ProgressNotifier> progress_ = std::make_shared<ProgressNotifier>(0.0);
  std::shared_ptr<TextNotifier> statusText_ = std::make_shared<TextNotifier>(QStringLiteral("Connecting..."));
};

// The content of a progress dialog holding the two lines below: one width through every phase,
// so the dialog does not change its size when the phase text does.
QWidget* progressDialogContent(QWidget* phaseLine, QWidget* barLine);

// A dialog line that follows a progress value: the spinner and the phase text until the value
// is above 0, then (in the second form) the bar and its caption.
class ProgressPhaseLine : public QWidget {
  Q_OBJECT
 public:
  ProgressPhaseLine(std::shared_ptr<ProgressNotifier> progress, std::shared_ptr<TextNotifier> phaseText,
                    QWidget* parent = nullptr);
};
class ProgressBarLine : public QWidget {
  Q_OBJECT
 public:
  // caption: the text under the bar for a value; it is also asked again when `captionSource` changes.
  ProgressBarLine(std::shared_ptr<ProgressNotifier> progress, std::function<QString(double)> caption,
                  std::shared_ptr<TextNotifier> captionSource = nullptr, QWidget* parent = nullptr);
};

}  // namespace palvex
