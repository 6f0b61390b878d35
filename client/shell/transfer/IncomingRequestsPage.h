#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <functional>

#include "app/Page.h"
#include "controls/LazyColumn.h"
#include "state/Store.h"
#include "transfer/TransferCommon.h"

class QVBoxLayout;

namespace palvex {

class StoreContainer;
class RoundedCard;

// One transfer of a section, opened by a tap where the section allows it.
class TransferRow : public TransferCard {
  Q_OBJECT
 public:
  TransferRow(const QJsonObject& transfer, const QString& currentUsername, std::function<void()> onTap,
              QWidget* parent = nullptr);
};

// A titled section of the incoming requests page over one list store.
class TransferSection : public QWidget {
  Q_OBJECT
 public:
  using Filter = std::function<bool(const QJsonObject&)>;
  using OnTap = std::function<void(const QJsonObject& transfer, const QString& status)>;
  TransferSection(const QString& heading, const AsyncValue<QJsonArray>& items, const QString& currentUsername,
                  Filter filter, const QString& emptyText, OnTap onTap, QWidget* trailing, QWidget* parent = nullptr);
  // The rows made now: those in view and around it.
  QList<TransferRow*> rows() const;
  // How many records the section lists, made or not.
  int rowCount() const;
  // The heights its list has learnt, for the section that lists the same records after a reload.
  LazyColumn::Heights rowHeights() const;
  void adoptRowHeights(const LazyColumn::Heights& known);

 private:
  LazyColumn* column_ = nullptr;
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
  // Pushes `page` on this page's navigator; once it has closed, the lists load again.
  QCoro::Task<void> openAndRefresh(Page* page);
  void rebuild();
  QString currentUsername();
  void openPending(const QJsonObject& transfer);
  void openAcceptedOrUploaded(const QJsonObject& transfer, const QString& status);

  StoreContainer& stores_;
  class GreetingHeader* header_;
  QVBoxLayout* list_;
  QList<TransferSection*> sections_;
};

}  // namespace palvex
