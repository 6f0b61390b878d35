#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <functional>

#include "app/Page.h"
#include "state/Store.h"

class QVBoxLayout;

namespace palvex {

class StoreContainer;
class RoundedCard;

// One transfer of a list: direction, id, date and status chip.
class TransferRow : public QWidget {
  Q_OBJECT
 public:
  TransferRow(const QJsonObject& transfer, const QString& currentUsername, std::function<void()> onTap,
              QWidget* parent = nullptr);
  QString directionText() const { return direction_; }
  QString dateText() const { return date_; }
  bool isTappable() const;
  void tap();

 private:
  RoundedCard* card_;
  QString direction_;
  QString date_;
};

// A titled section of the incoming requests page over one list store.
class TransferSection : public QWidget {
  Q_OBJECT
 public:
  using Filter = std::function<bool(const QJsonObject&)>;
  using OnTap = std::function<void(const QJsonObject& transfer, const QString& status)>;
  TransferSection(const QString& heading, const AsyncValue<QJsonArray>& items, const QString& currentUsername,
                  Filter filter, const QString& emptyText, OnTap onTap, QWidget* trailing,
                  QWidget* parent = nullptr);
  QList<TransferRow*> rows() const { return findChildren<TransferRow*>(); }
};

// The receiver's screen: pending, accepted, downloaded and rejected requests.
class IncomingRequestsPage : public Page {
  Q_OBJECT
 public:
  explicit IncomingRequestsPage(StoreContainer& stores, QWidget* parent = nullptr);

  void refreshIncomingLists();
  QCoro::Task<void> openIncomingRequest(QDateTime createdAt, QString sender, QString status, QString transferId,
                                        bool showFingerprint = false);
  QCoro::Task<void> openReceiverDownload(QDateTime createdAt, QString sender, QString status, QString transferId);

  QList<TransferSection*> sections() const { return sections_; }

 private:
  void rebuild();
  QString currentUsername();
  void openPending(const QJsonObject& transfer);
  void openAcceptedOrUploaded(const QJsonObject& transfer, const QString& status);

  StoreContainer& stores_;
  class GreetingHeader* header_;
  QVBoxLayout* list_;
  QList<TransferSection*> sections_;
  bool rebuildQueued_ = false;
};

}  // namespace palvex
