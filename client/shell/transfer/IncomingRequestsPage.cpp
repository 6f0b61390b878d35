/*
 * Builds the receiver's overview from two stores: pending transfers, and received transfers split
 * by status into accepted or uploaded, downloaded and rejected. The page watches the session and
 * both stores through one onceThisTurn callback, and each rebuild replaces all four sections.
 * Before deleting the old sections it passes their learnt row heights, by position, to the new
 * ones. Tapping a pending, accepted or uploaded row pushes a detail page. When that page's wait
 * yields a value, both lists are invalidated so they load again.
 */
#include "transfer/IncomingRequestsPage.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/PageNavigator.h"
#include "controls/Async.h"
#include "controls/GreetingHeader.h"
#include "controls/LazyColumn.h"
#include "controls/RefreshScrollArea.h"
#include "controls/Spinner.h"
#include "controls/StatusChip.h"
#include "controls/TextView.h"
#include "format/DisplayText.h"
#include "format/ErrorMessage.h"
#include "format/RequestStatus.h"
#include "state/StoreContainer.h"
#include "transfer/IncomingRequestPage.h"
#include "transfer/ReceiverDownloadPage.h"
#include "transfer/TransferCommon.h"

namespace palvex {

namespace {

// The error text keeps its line breaks after the "Error: " prefix.
QString errorLine(const std::exception_ptr& error) {
  return QStringLiteral("Error: ") + displayText(errorTextOf(error), LineBreaks::Keep);
}

// Centres w horizontally between two stretches, with 12 pixels above and below.
QWidget* centred(QWidget* w) {
  auto* box = new QWidget;
  auto* l = new QHBoxLayout(box);
  l->setContentsMargins(0, 12, 0, 12);
  l->addStretch(1);
  l->addWidget(w);
  l->addStretch(1);
  return box;
}

}  // namespace

TransferRow::TransferRow(const QJsonObject& transfer, const QString& currentUsername, std::function<void()> onTap,
                         QWidget* parent)
    : TransferCard(transfer, currentUsername, parent) {
  setOnTap(std::move(onTap));
}

// Shows, in order of precedence, the error line, a spinner while loading, emptyText when the
// filter keeps nothing, or a LazyColumn of rows. column_ exists only in the last case.
TransferSection::TransferSection(const QString& heading, const AsyncValue<QJsonArray>& items,
                                 const QString& currentUsername, Filter filter, const QString& emptyText, OnTap onTap,
                                 QWidget* trailing, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 8, 0, 8);
  layout->setSpacing(6);
  auto* head = new QHBoxLayout;
  head->addWidget(makeText(heading, TextStyle{.family = fonts::exo, .size = 18, .weight = 700}), 1);
  if (trailing) head->addWidget(trailing, 0, Qt::AlignVCenter);
  layout->addLayout(head);
  if (items.hasError()) {
    layout->addWidget(makeText(errorLine(items.error()), TextStyle{.color = colors::red}, Qt::AlignHCenter));
    return;
  }
  if (!items.hasValue()) {
    layout->addWidget(centred(new Spinner(32, 3, colors::primary)));
    return;
  }
  const QJsonArray list = items.value();
  // Holds indexes into list, not copies. For example, with statuses [accepted, rejected, uploaded,
  // downloaded, accepted] and a filter for accepted or uploaded, shown is {0, 2, 4}, count is 3,
  // and row 1 is built from list[2].
  std::vector<qsizetype> shown;
  for (qsizetype i = 0; i < list.size(); ++i) {
    // A null filter keeps every record, which is how the pending section lists all of its store.
    if (!filter || filter(list.at(i).toObject())) shown.push_back(i);
  }
  if (shown.empty()) {
    layout->addWidget(makeText(emptyText, TextStyle{.color = colors::textSecondary}, Qt::AlignHCenter));
    return;
  }
  // Rows are made as they come into view: a list of any length costs what one screen of it does.
  const int count = int(shown.size());
  // The factory captures list, shown and onTap by value, so rows can still be built long after
  // this constructor returns.
  column_ = new LazyColumn(count, [list, shown = std::move(shown), currentUsername, onTap](int index) {
    const QJsonObject record = list.at(shown[size_t(index)]).toObject();
    std::function<void()> tap;
    // Without onTap the row gets an empty callback, so rows in the downloaded and rejected
    // sections do not open anything.
    if (onTap) {
      // The status is read when the row is made and passed to onTap, so the caller does not have
      // to parse the record again.
      const QString status = recordText(record.value("status"));
      tap = [onTap, record, status] { onTap(record, status); };
    }
    return new TransferRow(record, currentUsername, std::move(tap));
  });
  layout->addWidget(column_);
}

QList<TransferRow*> TransferSection::rows() const {
  QList<TransferRow*> out;
  if (!column_) return out;
  // The static_cast holds because this section's factory creates only TransferRow widgets.
  for (QWidget* w : column_->madeRows()) out.append(static_cast<TransferRow*>(w));
  return out;
}

// This is 0 when there is no column: on error, while loading, or when the filter leaves nothing.
int TransferSection::rowCount() const { return column_ ? column_->count() : 0; }

LazyColumn::Heights TransferSection::rowHeights() const { return column_ ? column_->heights() : LazyColumn::Heights{}; }

void TransferSection::adoptRowHeights(const LazyColumn::Heights& known) {
  if (column_) column_->adoptHeights(known);
}

IncomingRequestsPage::IncomingRequestsPage(StoreContainer& stores, QWidget* parent) : Page(parent), stores_(stores) {
  const TransferPageColumn page = beginTransferPage(this, QMargins(16, 12, 16, 0), 8, true);
  page.topRow->addStretch(1);
  QVBoxLayout* layout = page.column;
  header_ = new GreetingHeader(stores_.balanceProvider(), currentUsername());
  layout->addWidget(header_);
  // Pulling the area to refresh invalidates both lists, the same as the Refresh button.
  auto* area = makeRefreshArea([this] { refreshIncomingLists(); });
  auto* content = new QWidget;
  list_ = new QVBoxLayout(content);
  list_->setContentsMargins(0, 0, 0, 16);
  // The trailing stretch stays last because sections are inserted at indexes 0 to 3, which keeps
  // them at the top.
  list_->addStretch(1);
  area->setWidget(content);
  layout->addWidget(area, 1);

  // All three watches share one scheduled callback, so several store changes lead to one rebuild
  // through onceThisTurn.
  const auto schedule = onceThisTurn(this, [this] { rebuild(); });
  stores_.sessionProvider().watch(this, schedule);
  stores_.pendingTransfersProvider().watch(this, schedule);
  stores_.receivedTransfersProvider().watch(this, schedule);
  rebuild();
}

QString IncomingRequestsPage::currentUsername() { return signedInUsername(stores_); }

void IncomingRequestsPage::refreshIncomingLists() {
  stores_.pendingTransfersProvider().invalidate();
  stores_.receivedTransfersProvider().invalidate();
}

// Heights are collected in section order before the old sections go, so the new section at the
// same position can reuse them.
void IncomingRequestsPage::rebuild() {
  const QString user = currentUsername();
  header_->setUsername(user);
  std::vector<LazyColumn::Heights> known;
  for (TransferSection* s : sections_) {
    known.push_back(s->rowHeights());
    s->hide();
    s->deleteLater();
  }
  sections_.clear();

  // Icon and word are one control, so a tap on either refreshes.
  auto* refresh = new QPushButton(QStringLiteral("Refresh"));
  refresh->setIcon(glyphIcon(Icons::refreshFilled, 18, colors::primary, devicePixelRatioF()));
  refresh->setIconSize(QSize(18, 18));
  refresh->setFlat(true);
  refresh->setCursor(Qt::PointingHandCursor);
  refresh->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                        " font-size: 14px; padding: 4px 8px; }")
                             .arg(colors::primary.name()));
  connect(refresh, &QPushButton::clicked, this, [this] { refreshIncomingLists(); });

  // The received state is read once and shared by three sections; each one filters it by status.
  const AsyncValue<QJsonArray> pending = stores_.pendingTransfersProvider().state();
  const AsyncValue<QJsonArray> received = stores_.receivedTransfersProvider().state();
  auto statusIs = [](QStringList wanted) {
    return [wanted](const QJsonObject& r) { return wanted.contains(recordText(r.value("status"))); };
  };
  // Taps that arrive after the page is destroyed do nothing, because each handler checks self.
  QPointer<IncomingRequestsPage> self(this);
  // The order matters, because heights are adopted by index. The Refresh button is the trailing
  // widget of the first section only.
  sections_ = {
      new TransferSection(
          QStringLiteral("Pending Requests"), pending, user, nullptr, QStringLiteral("No pending requests"),
          [self](const QJsonObject& r, const QString&) {
            if (self) self->openPending(r);
          },
          refresh),
      new TransferSection(
          QStringLiteral("Accepted Requests"), received, user,
          statusIs({QStringLiteral("accepted"), QStringLiteral("uploaded")}), QStringLiteral("No accepted requests"),
          [self](const QJsonObject& r, const QString& status) {
            if (self) self->openAcceptedOrUploaded(r, status);
          },
          nullptr),
      new TransferSection(QStringLiteral("Downloaded Requests"), received, user,
                          statusIs({QStringLiteral("downloaded")}), QStringLiteral("No downloaded requests"), nullptr,
                          nullptr),
      new TransferSection(QStringLiteral("Rejected Requests"), received, user, statusIs({QStringLiteral("rejected")}),
                          QStringLiteral("No rejected requests"), nullptr, nullptr),
  };
  for (int i = 0; i < sections_.size(); ++i) {
    // On the first rebuild known is empty, so no heights are adopted.
    if (size_t(i) < known.size()) sections_[i]->adoptRowHeights(known[size_t(i)]);
    list_->insertWidget(i, sections_[i]);
  }
}

namespace {

// A missing or unparseable createdAt falls back to the current time, so the detail page always
// gets a valid date.
QDateTime openedCreatedAt(const QJsonObject& r) {
  const QDateTime parsed = parseDateOrNull(recordText(r.value("createdAt")));
  return parsed.isValid() ? parsed : QDateTime::currentDateTime();
}

}  // namespace

// The request is opened as "pending" whatever its record says, and without a fingerprint; a
// missing sender shows as "Unknown".
void IncomingRequestsPage::openPending(const QJsonObject& r) {
  launchDetached(openIncomingRequest(openedCreatedAt(r), recordText(r.value("sender"), QStringLiteral("Unknown")),
                                     QStringLiteral("pending"), recordText(r.value("transferId")), false));
}

// "accepted" opens the request page and loads the fingerprint; any other status (the section
// passes only "uploaded") opens the download page.
void IncomingRequestsPage::openAcceptedOrUploaded(const QJsonObject& r, const QString& status) {
  const QString sender = recordText(r.value("sender"), QStringLiteral("Unknown"));
  const QString id = recordText(r.value("transferId"));
  if (status == QLatin1String("accepted")) {
    launchDetached(openIncomingRequest(openedCreatedAt(r), sender, status, id, true));
  } else {
    launchDetached(openReceiverDownload(openedCreatedAt(r), sender, status, id));
  }
}

QCoro::Task<void> IncomingRequestsPage::openIncomingRequest(QDateTime createdAt, QString sender, QString status,
                                                            QString transferId, bool showFingerprint) {
  // Without a navigator there is nowhere to push, so no page is created and the task is already
  // complete.
  if (!navigator()) return alreadyDone();
  return openAndRefresh(new IncomingRequestPage(stores_, transferId, sender, showFingerprint, createdAt, status));
}

QCoro::Task<void> IncomingRequestsPage::openReceiverDownload(QDateTime createdAt, QString sender, QString status,
                                                             QString transferId) {
  if (!navigator()) return alreadyDone();
  return openAndRefresh(new ReceiverDownloadPage(stores_, transferId, sender, status, createdAt));
}

QCoro::Task<void> IncomingRequestsPage::openAndRefresh(Page* page) {
  // The lists reload only when the pushed page's wait yields a value.
  return continueIn(this, navigator()->pushAndWait(page), [this](const std::optional<QVariant>& closed) {
    if (closed) refreshIncomingLists();
  });
}

}  // namespace palvex
