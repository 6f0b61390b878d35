#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace palvex {

class StoreContainer;

// Closing the window while an upload or a download runs ends that transfer as a failure would
// before the program goes: the window disappears at once, the engine cancels its transfers
// (the upload is abandoned on the service, workers end, temporary folders go, the download's
// identity is destroyed), and then the window closes for good, which ends the program.
class CloseGuard : public QObject {
  Q_OBJECT
 public:
  CloseGuard(QWidget* window, StoreContainer& stores);

  bool isCleaningUp() const { return cleaningUp_; }

 signals:
  // The window has closed for good; the program connects its end to this, since a window that
  // was hidden for the clean-up no longer ends it by closing.
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void finishTransfersThenClose();

  QPointer<QWidget> window_;
  QPointer<StoreContainer> stores_;
  bool cleaningUp_ = false;
  bool cleanedUp_ = false;
};

}  // namespace palvex
