#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <functional>

#include "app/Page.h"
#include "transfer/TransferCommon.h"

class QLineEdit;
class QVBoxLayout;

namespace palvex {

class StoreContainer;
class PrimaryButton;
class RoundedCard;
class TextView;

// The recipient field and the "Send Request" button.
class SendRequestForm : public QWidget {
  Q_OBJECT
 public:
  SendRequestForm(std::function<void()> onSubmit, QWidget* parent = nullptr);
  QLineEdit* field() const { return field_; }
  PrimaryButton* button() const { return button_; }
  // Runs the field's validator and shows its message; true when the field is valid.
  bool validate();
  QString errorText() const;
  void setBusy(bool busy);

 private:
  QLineEdit* field_;
  TextView* error_;
  PrimaryButton* button_;
};

// One requested transfer; only an accepted one opens the sender transfer page.
class SentTransferCard : public TransferCard {
  Q_OBJECT
 public:
  SentTransferCard(StoreContainer& stores, const QJsonObject& transfer, const QString& currentUsername,
                   std::function<void()> onReturn, QWidget* parent = nullptr);

 private:
  QCoro::Task<void> open();

  StoreContainer& stores_;
  QJsonObject transfer_;
  QString currentUsername_;
  std::function<void()> onReturn_;
};

// The sender's screen: request a transfer by user name and follow the requested transfers.
class SendRequestPage : public Page {
  Q_OBJECT
 public:
  explicit SendRequestPage(StoreContainer& stores, QWidget* parent = nullptr);

  SendRequestForm* form() const { return form_; }
  bool isBusy() const { return busy_; }
  // The cards made now: those in view and around it.
  QList<SentTransferCard*> cards() const;

  QCoro::Task<void> submitTransferRequest();
  void refreshSentTransfers();

 protected:
  void showEvent(QShowEvent*) override;

 private:
  QString currentUsername();
  void rebuildList();
  void setBusy(bool busy);

  StoreContainer& stores_;
  class GreetingHeader* header_;
  SendRequestForm* form_;
  WidgetSlot listContent_;
  class LazyColumn* listColumn_ = nullptr;
  bool busy_ = false;
  bool firstShown_ = false;
};

}  // namespace palvex
