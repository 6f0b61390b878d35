/*
 * Lets a sender request a file transfer by user name and follows the requests already made.
 * SendRequestForm checks that the trimmed recipient name is not empty and hands Enter and the
 * button press to the same callback. SendRequestPage places a greeting header, the form and a list
 * of the sent transfers read from the sent-transfers store, and rebuilds that list whenever the
 * session or that store changes. A submission is guarded by `busy_`, sent through the
 * transfer-requests store, then clears the field and reloads the list. An accepted
 * SentTransferCard pushes a SenderTransferPage, and closing that page reloads the balance and the
 * list.
 */
#include "transfer/SendRequestPage.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "app/PageNavigator.h"
#include "app/SnackBarHost.h"
#include "controls/Async.h"
#include "controls/Buttons.h"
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
#include "transfer/SenderTransferPage.h"
#include "transfer/TransferCommon.h"

namespace palvex {

SendRequestForm::SendRequestForm(std::function<void()> onSubmit, QWidget* parent) : QWidget(parent) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(6);
  auto* fieldBox = new QWidget;
  fieldBox->setObjectName(QStringLiteral("recipientBox"));
  fieldBox->setStyleSheet(
      QStringLiteral("#recipientBox { background: %1; border-radius: 20px; }").arg(colors::cardFill.name()));
  auto* fb = new QHBoxLayout(fieldBox);
  fb->setContentsMargins(16, 6, 16, 6);
  fb->setSpacing(10);
  fb->addWidget(new IconView(Icons::personAddFilled, 22, colors::textSecondary));
  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  column->addWidget(makeText(QStringLiteral("Recipient username"),
                             TextStyle{.family = fonts::nunito, .size = 11, .color = colors::textSecondary}));
  field_ = new QLineEdit;
  field_->setPlaceholderText(QStringLiteral("e.g., alice"));
  // Named by the caption shown above it in the same box.
  field_->setAccessibleName(QStringLiteral("Recipient username"));
  // The text and the hint in the theme's body face, as in the login fields.
  field_->setFont(makeFont(fonts::nunito, 16));
  field_->setStyleSheet(
      QStringLiteral("QLineEdit { background: transparent; border: none; color: white;"
                     " padding: 2px 0; }"
                     " QLineEdit:focus { border: none; }"));
  column->addWidget(field_);
  fb->addLayout(column, 1);
  l->addWidget(fieldBox);
  error_ = makeText(QString(), TextStyle{.size = 12, .color = colors::red});
  error_->hide();
  l->addWidget(error_);
  button_ = new PrimaryButton(
      onSubmit, ButtonDesign{.label = QStringLiteral("Send Request"), .icon = Icons::send, .iconSize = 20});
  l->addSpacing(8);
  l->addWidget(button_);
  // Enter in the field submits exactly as the button does, so both paths pass through the page's
  // busy and validity checks.
  connect(field_, &QLineEdit::returnPressed, this, [onSubmit] { onSubmit(); });
}

bool SendRequestForm::validate() {
  // Whitespace-only input counts as empty, so "   " fails with the same message as "".
  const bool ok = !field_->text().trimmed().isEmpty();
  error_->setText(ok ? QString() : QStringLiteral("Enter recipient username"));
  error_->setVisible(!ok);
  return ok;
}

// isVisibleTo(this) ignores whether an ancestor is hidden, so the message is reported even while
// the page itself is not on screen.
QString SendRequestForm::errorText() const { return error_->isVisibleTo(this) ? error_->text() : QString(); }

void SendRequestForm::setBusy(bool busy) {
  // The field is locked while a request is in flight, so the text that was sent cannot change
  // before the success handler clears it.
  field_->setEnabled(!busy);
  button_->setBusy(busy);
}

SentTransferCard::SentTransferCard(StoreContainer& stores, const QJsonObject& transfer, const QString& currentUsername,
                                   std::function<void()> onReturn, QWidget* parent)
    : TransferCard(transfer, currentUsername, parent),
      stores_(stores),
      transfer_(transfer),
      currentUsername_(currentUsername),
      onReturn_(std::move(onReturn)) {
  // A record without a status counts as pending; only an accepted transfer gets a tap action, so
  // the other cards do nothing when pressed.
  const RequestStatus status = parseRequestStatus(recordText(transfer.value("status"), QStringLiteral("pending")));
  if (status == RequestStatus::accepted) setOnTap([this] { launchDetached(open()); });
}

QCoro::Task<void> SentTransferCard::open() {
  PageNavigator* nav = PageNavigator::of(this);
  if (!nav) return alreadyDone();
  const QString sender = recordText(transfer_.value("sender"));
  // The counterpart and the role follow from the signed-in user: if "alice" is both the sender and
  // the current user, the page shows the receiver and gets the role "sender"; otherwise it shows
  // the sender and gets the role "receiver".
  const bool isSender = sender == currentUsername_;
  auto* page = new SenderTransferPage(stores_, recordText(transfer_.value("transferId")),
                                      isSender ? recordText(transfer_.value("receiver")) : sender,
                                      isSender ? QStringLiteral("sender") : QStringLiteral("receiver"),
                                      recordText(transfer_.value("status"), QStringLiteral("pending")),
                                      recordLocalDateTime(transfer_.value("createdAt")));
  // The card may be rebuilt away while the page is open; the callback does not depend on it, only
  // on the stores it reloads.
  return continueIn(&stores_, nav->pushAndWait(page), [onReturn = onReturn_](const std::optional<QVariant>& closed) {
    // The reload runs only when the pushed page's wait ends with a value.
    if (closed && onReturn) onReturn();
  });
}

SendRequestPage::SendRequestPage(StoreContainer& stores, QWidget* parent) : Page(parent), stores_(stores) {
  const TransferPageColumn page = beginTransferPage(this, QMargins(16, 12, 16, 0), 12, true);
  page.topRow->addStretch(1);
  QVBoxLayout* layout = page.column;
  header_ = new GreetingHeader(stores_.balanceProvider(), currentUsername());
  layout->addWidget(header_);
  // The form outlives nothing here, but its callback can still fire during teardown; the QPointer
  // turns a press after the page is gone into a no-op.
  QPointer<SendRequestPage> self(this);
  form_ = new SendRequestForm([self] {
    if (self) launchDetached(self->submitTransferRequest());
  });
  layout->addWidget(form_);

  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  head->addWidget(new IconView(Icons::libraryBooks, 22, colors::primary));
  head->addWidget(makeText(QStringLiteral("My Transfer Requests"),
                           TextStyle{.family = fonts::exo, .size = 16, .color = colors::textSecondary}),
                  1, Qt::AlignVCenter);
  auto* refresh = new IconButton(Icons::refreshFilled, 20, colors::textSecondary);
  refresh->setToolTip(QStringLiteral("Refresh"));
  refresh->setAccessibleName(QStringLiteral("Refresh"));
  connect(refresh, &QAbstractButton::clicked, this, [this] { refreshSentTransfers(); });
  head->addWidget(refresh);
  layout->addLayout(head);

  auto* area = makeRefreshArea([this] { refreshSentTransfers(); });
  auto* content = new QWidget;
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(0, 0, 0, 16);
  // The list's contents sit in this slot and are swapped whole on every rebuild, so the loading,
  // error, empty and filled states never overlap.
  listContent_ = WidgetSlot(list, -1, 0);
  area->setWidget(content);
  layout->addWidget(area, 1);

  // One callback serves both watches and refreshes the header's name as well as the list, because
  // a session change can change the signed-in user.
  const auto schedule = onceThisTurn(this, [this] {
    header_->setUsername(currentUsername());
    rebuildList();
  });
  stores_.sessionProvider().watch(this, schedule);
  stores_.sentTransfersProvider().watch(this, schedule);
  // Builds from whatever the store holds now; the watches only cover later changes.
  rebuildList();
}

void SendRequestPage::showEvent(QShowEvent* e) {
  Page::showEvent(e);
  // Only the first show of this page triggers the reload; later show events return here without
  // touching the stores.
  if (firstShown_) return;
  firstShown_ = true;
  // Fresh balance and list every time the page opens, once its first frame is up.
  QTimer::singleShot(0, this, [this] {
    stores_.balanceProvider().invalidate();
    stores_.sentTransfersProvider().invalidate();
  });
}

QString SendRequestPage::currentUsername() { return signedInUsername(stores_); }

void SendRequestPage::refreshSentTransfers() { stores_.sentTransfersProvider().invalidate(); }

void SendRequestPage::rebuildList() {
  // Cleared first so that cards() reports nothing while an error, spinner or empty message is
  // shown in place of the column.
  listColumn_ = nullptr;
  auto* l = new QVBoxLayout(listContent_.show(new QWidget));
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  const AsyncValue<QJsonArray>& state = stores_.sentTransfersProvider().state();
  // An error wins over any value the store still holds; the spinner appears only while there is
  // neither an error nor a value.
  if (state.hasError()) {
    l->addSpacing(24);
    l->addWidget(makeText(QStringLiteral("Error: ") + displayText(errorTextOf(state.error()), LineBreaks::Keep),
                          TextStyle{.color = colors::red}, Qt::AlignHCenter));
    l->addSpacing(12);
    QPointer<SendRequestPage> self(this);
    l->addWidget(
        new PrimaryButton(
            [self] {
              if (self) self->refreshSentTransfers();
            },
            ButtonDesign{.label = QStringLiteral("Retry"), .icon = Icons::refresh, .width = 120, .iconSize = 25}),
        0, Qt::AlignHCenter);
  } else if (!state.hasValue()) {
    l->addSpacing(24);
    l->addWidget(new Spinner(32, 3, colors::primary), 0, Qt::AlignHCenter);
  } else if (state.value().isEmpty()) {
    l->addSpacing(24);
    l->addWidget(
        makeText(QStringLiteral("No transfers yet"), TextStyle{.color = colors::textSecondary}, Qt::AlignHCenter));
  } else {
    const QString user = currentUsername();
    QPointer<SendRequestPage> self(this);
    StoreContainer* stores = &stores_;
    // Runs after the sender transfer page has closed, also when this page has gone meanwhile.
    auto onReturn = [stores] {
      stores->balanceProvider().invalidate();
      stores->sentTransfersProvider().invalidate();
    };
    // Cards are made as they come into view: a list of any length costs what one screen of it does.
    const QJsonArray list = state.value();
    // The factory copies the array and the user name, so the cards it makes later do not depend on
    // the store's state staying the same.
    listColumn_ = new LazyColumn(int(list.size()), [stores, list, user, onReturn](int index) {
      return new SentTransferCard(*stores, list.at(index).toObject(), user, onReturn);
    });
    l->addWidget(listColumn_);
  }
  l->addStretch(1);
}

QList<SentTransferCard*> SendRequestPage::cards() const {
  QList<SentTransferCard*> out;
  if (!listColumn_) return out;
  // The cast holds because the column's factory above makes only SentTransferCard rows.
  for (QWidget* w : listColumn_->madeRows()) out.append(static_cast<SentTransferCard*>(w));
  return out;
}

void SendRequestPage::setBusy(bool busy) {
  busy_ = busy;
  form_->setBusy(busy);
}

QCoro::Task<void> SendRequestPage::submitTransferRequest() {
  // A second press while a request is pending does nothing, and neither does an invalid form.
  if (busy_) return alreadyDone();
  const bool valid = form_->validate();
  if (!valid) return alreadyDone();
  const QString recipient = form_->field()->text().trimmed();
  const QString own = currentUsername();
  const auto& session = stores_.sessionProvider().state();
  // The self-request check runs only when a session exists; the typed name is trimmed before
  // comparing, so " alice " matches a signed-in "alice".
  if (session.hasValue() && session.value() && own == recipient) {
    showSnackBar(this, SnackBarOptions{.text = QStringLiteral("You can't request to yourself"),
                                       .background = colors::red,
                                       .durationMs = 4000});
    return alreadyDone();
  }
  // Busy is set before the request starts; both the success and the failure handler clear it, so
  // the form is unlocked whichever way the request ends.
  setBusy(true);
  return continueIn(
      this, stores_.transferRequestsProvider().notifier().sendRequest(recipient),
      [this](bool sent) {
        setBusy(false);
        // When the request reports it was not sent, the typed name is kept so it can be resent.
        if (!sent) return;
        form_->field()->clear();
        form_->field()->setCursorPosition(0);
        // The list is reloaded so the new request shows up without a manual refresh.
        stores_.sentTransfersProvider().invalidate();
        // The snack bar appears only while the page is on screen; the field and list updates above
        // happen either way.
        if (isShown())
          showSnackBar(this, SnackBarOptions{.text = QStringLiteral("Request sent successfully!"),
                                             .background = colors::green,
                                             .durationMs = 3000});
      },
      [this](std::exception_ptr failure) {
        // Any failure is shown as its error message, keeping its line breaks.
        setBusy(false);
        if (isShown())
          showSnackBar(this, SnackBarOptions{.text = displayText(errorMessageOf(failure), LineBreaks::Keep),
                                             .background = colors::red,
                                             .durationMs = 4000});
      });
}

}  // namespace palvex
