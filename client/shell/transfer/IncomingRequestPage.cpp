/*
 * Builds the receiver's page for one incoming transfer request, and the dialog that runs its
 * acceptance. IncomingRequestPage holds busy_, status_ and fingerprint_. Only apply() changes
 * them, from the engine's PageChange values, and it redraws the lower part through rebuild() after
 * each change. Accept and Reject hand the work to the transfer engine. For Accept, the engine gets
 * a callback that opens showAcceptTransferDialog, where a shared AcceptRun runs the engine's
 * action once while AcceptTransferDialogBody shows a spinner and then the result. That dialog's
 * task completes only when the run has finished and, if a route was shown, that route has ended.
 */
#include "transfer/IncomingRequestPage.h"

#include <QCoro/QCoroSignal>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/DialogHost.h"
#include "app/PageNavigator.h"
#include "controls/Accessibility.h"
#include "controls/Async.h"
#include "controls/Buttons.h"
#include "controls/InfoRow.h"
#include "controls/Spinner.h"
#include "controls/StatusChip.h"
#include "controls/TextView.h"
#include "format/DateFormat.h"
#include "format/DisplayText.h"
#include "format/ErrorMessage.h"
#include "state/StoreContainer.h"
#include "transfer/TransferCommon.h"

namespace palvex {

namespace {

// One fingerprint cell: its two characters over its number.
class FingerprintCell : public QWidget {
 public:
  FingerprintCell(const QString& text, int index) : text_(text), number_(cellNumber(index)) {
    // A fixed 60 by 52 size keeps every cell alike in the wrapping panel; paintEvent places the
    // characters in the band from 6 to 30 and the number in the band from 32 to 46.
    setFixedSize(60, 52);
    // Its number, then its characters ("04: 0b"), as the receiver reads them out.
    describe(this, QAccessible::StaticText, [this] { return number_ + QStringLiteral(": ") + text_; });
  }

 protected:
  // Draws a rounded box in the primary colour, with a 15% fill and a 30% edge, then the two
  // characters in bold 16-point monospace over the number in 9-point monospace.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = colors::primary;
    fill.setAlphaF(0.15);
    QColor frame = colors::primary;
    frame.setAlphaF(0.3);
    p.setBrush(fill);
    p.setPen(QPen(frame, 0.5));
    // Insetting by half a pixel keeps the 0.5-wide pen inside the widget so the edge is not
    // clipped.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    p.setPen(colors::white);
    p.setFont(makeFont(fonts::monospace, 16, 700));
    p.drawText(QRectF(0, 6, width(), 24), Qt::AlignCenter, text_);
    p.setPen(colors::textSecondary);
    p.setFont(makeFont(fonts::monospace, 9));
    p.drawText(QRectF(0, 32, width(), 14), Qt::AlignCenter, number_);
  }

 private:
  QString text_;
  QString number_;
};

// Makes an outlined button in one colour: the text and border use `colour`, and the background
// uses the same RGB at alpha 38 of 255, about 15%.
QPushButton* actionButton(const QString& label, const QColor& colour) {
  auto* b = new QPushButton(label);
  b->setCursor(Qt::PointingHandCursor);
  b->setMinimumSize(200, 50);
  // The theme's face for buttons; the style sheet below leaves the font alone.
  b->setFont(makeFont(fonts::exo, 16, 600));
  // The %1 marker appears twice, for the text colour and the border, and QString::arg fills every
  // occurrence of the lowest marker, so a single arg call sets both.
  b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: rgba(%2,%3,%4,38); border: 1.5px solid %1;"
                                  " border-radius: 12px; padding: 8px 24px; }")
                       .arg(colour.name())
                       .arg(colour.red())
                       .arg(colour.green())
                       .arg(colour.blue()));
  return b;
}

// If formatCardDateTime throws std::range_error, the card shows an empty value instead of failing
// to build; any other exception still propagates.
QString cardDateTime(const QDateTime& value) {
  try {
    return formatCardDateTime(value);
  } catch (const std::range_error&) {
    return {};
  }
}

}  // namespace

// The Status row is added only when a status is given; the string is parsed into a request status
// and mapped to a chip label and colour.
IncomingRequestCard::IncomingRequestCard(const QString& transferId, const QString& sender, const QDateTime& createdAt,
                                         const std::optional<QString>& status, QWidget* parent)
    : QWidget(parent) {
  QVBoxLayout* l = beginRequestCard(this, transferId, QStringLiteral("Sender"), sender, std::nullopt);
  l->addWidget(new InfoRow(QStringLiteral("Created At"), cardDateTime(createdAt), std::nullopt, Icons::calendarToday));
  if (status) {
    const StatusLook look = statusChipLook(parseRequestStatus(*status));
    l->addWidget(new InfoRow(QStringLiteral("Status"), look.label, look.colour, Icons::infoOutline));
  }
}

// The fingerprint is lowercased before fingerprintCells splits it, so cells() and the drawn cells
// agree whatever the case of the input; cell i is numbered from index i.
FingerprintGrid::FingerprintGrid(const QString& fingerprint, QWidget* parent)
    : QWidget(parent), cells_(fingerprintCells(fingerprint.toLower())) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  auto* panel = new WrapPanel(6);
  for (int i = 0; i < cells_.size(); ++i) panel->addWidget(new FingerprintCell(cells_[i], i));
  l->addWidget(panel);
}

// The accept action's one run; it outlives the dialog, so closing the dialog early loses nothing.
class AcceptRun : public QObject {
  Q_OBJECT
 public:
  // The engine's work; it is called once, by start().
  AcceptAction action;
  // Its error holds whatever the action threw; it is empty on success.
  AcceptOutcome outcome;
  // This is set just before finished is emitted, so a waiter that checks it after the dialog
  // closes knows whether it still has to wait for finished.
  bool done = false;

  // Holds the run, not the dialog: the dialog learns the outcome through its own continuation.
  static QCoro::Task<void> start(std::shared_ptr<AcceptRun> run) {
    // The run is taken by shared_ptr so the coroutine frame keeps it alive across the await. The
    // task is created inside the try, so an exception from the call itself is stored too. Nothing
    // propagates, and done and finished follow on both success and failure.
    try {
      QCoro::Task<void> task = run->action();
      co_await task;
    } catch (...) {
      run->outcome.error = std::current_exception();
    }
    run->done = true;
    emit run->finished();
  }

 signals:
  void finished();
  void dialogClosed();
};

// running_ starts true, so the first rebuild shows the spinner and the loading text.
AcceptTransferDialogBody::AcceptTransferDialogBody(QString loadingText, QString successText,
                                                   std::shared_ptr<AcceptRun> run, QWidget* parent)
    : QWidget(parent), loadingText_(std::move(loadingText)), successText_(std::move(successText)), run_(run) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(24, 24, 24, 24);
  layout_->setSpacing(16);
  rebuild();
  // Starting the run here gives each body exactly one run. The continuation is tied to this widget
  // and captures run by value, so the outcome it reads is still alive.
  launchDetached(continueIn(this, AcceptRun::start(run), [this, run] {
    std::optional<QString> text;
    // Only an error produces text; an empty optional means success and selects the success view in
    // rebuild.
    if (run->outcome.error) text = errorTextOf(run->outcome.error);
    finish(text);
  }));
}

// Switches to the result view: errorText_ set means failure, and empty means success.
void AcceptTransferDialogBody::finish(std::optional<QString> errorText) {
  running_ = false;
  errorText_ = std::move(errorText);
  rebuild();
}

// Empties the layout and refills it for the current state. Old widgets are hidden so they
// disappear at once, and they are destroyed later through deleteLater.
void AcceptTransferDialogBody::rebuild() {
  while (QLayoutItem* item = layout_->takeAt(0)) {
    if (item->widget()) {
      item->widget()->hide();
      item->widget()->deleteLater();
    }
    // This frees only the layout item; the widget it held goes through deleteLater above.
    delete item;
  }
  if (running_) {
    layout_->addWidget(new Spinner(40, 4, colors::primary), 0, Qt::AlignHCenter);
    layout_->addWidget(makeText(loadingText_, TextStyle{.size = 16}, Qt::AlignHCenter));
    return;
  }
  // This single flag chooses the icon, the colour, the message and the button label: a red error
  // icon with Close, or a green check with OK.
  const bool failed = errorText_.has_value();
  layout_->addWidget(new IconView(failed ? Icons::errorOutlineFilled : Icons::checkCircleFilled, 56,
                                  failed ? colors::red : colors::green),
                     0, Qt::AlignHCenter);
  // LineBreaks::Keep keeps the line breaks that the error text carries.
  layout_->addWidget(makeText(failed ? displayText(*errorText_, LineBreaks::Keep) : successText_,
                              TextStyle{.size = 16, .color = failed ? colors::red : colors::white}, Qt::AlignHCenter));
  // The QPointer makes a click that arrives after the body is destroyed do nothing.
  QPointer<AcceptTransferDialogBody> self(this);
  auto* button = new PrimaryButton(
      [self] {
        if (self) palvex::closeDialog(self);
      },
      ButtonDesign{.label = failed ? QStringLiteral("Close") : QStringLiteral("OK"), .width = 160});
  layout_->addWidget(button, 0, Qt::AlignHCenter);
}

QCoro::Task<AcceptOutcome> showAcceptTransferDialog(QPointer<QWidget> context, AcceptAction action) {
  // One run is shared by this coroutine, the dialog body and AcceptRun::start, so it lives until
  // the last of them lets go.
  auto run = std::make_shared<AcceptRun>();
  run->action = std::move(action);
  // With no context there is nothing to close, so the task waits only for the action.
  if (!context) {
    // Nowhere to show it: the action still runs once, its outcome goes back unseen.
    co_await AcceptRun::start(run);
    co_return run->outcome;
  }
  auto* body = new AcceptTransferDialogBody(QStringLiteral("Preparing tunnel, please wait..."),
                                            QStringLiteral("Transfer accepted successfully!"), run);
  auto* frame = new DialogFrame(body, colors::dialogBackground, 16);
  // showBlockingDialog may return null; in that case the task skips the close wait and goes
  // straight to waiting for the run.
  DialogRoute* route = showBlockingDialog(context, frame);
  if (route) {
    // Also when the window goes away with the dialog still open, which ends the route as dismissed.
    QObject::connect(route, &DialogRoute::finished, run.get(), &AcceptRun::dialogClosed);
    // The connection is made before awaiting, so the route's end cannot be missed.
    co_await qCoro(run.get(), &AcceptRun::dialogClosed);
  }
  // If the user closes the dialog while the action still runs, the task waits for finished. If
  // done is already true, finished has already fired and waiting for it would never end.
  if (!run->done) co_await qCoro(run.get(), &AcceptRun::finished);
  co_return run->outcome;
}

IncomingRequestPage::IncomingRequestPage(StoreContainer& stores, QString transferId, QString sender,
                                         bool showFingerprint, QDateTime createdAt, QString status, QWidget* parent)
    : TransferDetailPage(true, parent),
      stores_(stores),
      transferId_(std::move(transferId)),
      sender_(std::move(sender)),
      createdAt_(std::move(createdAt)),
      status_(std::move(status)) {
  topRow()->addStretch(1);
  column()->addWidget(makeText(QStringLiteral("Pending Request"),
                               TextStyle{.family = fonts::exo, .size = 24, .weight = 700}, Qt::AlignHCenter));
  // The title stays fixed; only the part after endWithRebuiltPart is replaced by each rebuild.
  endWithRebuiltPart();
  rebuild();
  // The fingerprint is requested only when the caller asks for it, for example for a request
  // opened from the accepted list.
  if (showFingerprint) {
    // The page is not on its navigator yet; the engine's first change arrives once it is.
    QMetaObject::invokeMethod(
        this, [this] { launchDetached(transferEngineOf(stores_).loadOwnFingerprint(transferId_, host())); },
        Qt::QueuedConnection);
  }
}

// Folds one engine change into the page state and redraws; any other kind of change returns
// without a rebuild. For example, MarkAccepted with fingerprint F sets status to "accepted", sets
// fingerprint_ to F and clears busy_, so rebuild shows the grid and Close. MarkRejected changes
// only status_.
void IncomingRequestPage::apply(const PageChange& change) {
  if (std::holds_alternative<MarkBusy>(change)) {
    busy_ = true;
  } else if (std::holds_alternative<MarkIdle>(change)) {
    busy_ = false;
  } else if (auto* accepted = std::get_if<MarkAccepted>(&change)) {
    status_ = QStringLiteral("accepted");
    fingerprint_ = accepted->fingerprint;
    busy_ = false;
  } else if (std::holds_alternative<MarkRejected>(change)) {
    status_ = QStringLiteral("rejected");
  } else if (auto* shown = std::get_if<ShowFingerprint>(&change)) {
    fingerprint_ = shown->fingerprint;
    busy_ = false;
  } else {
    return;
  }
  rebuild();
}

// The engine drives acceptance and gets a factory that opens the dialog over this page. Because
// self is a QPointer, if the page is gone when the engine calls the factory, the context is null
// and the action still runs with no dialog.
void IncomingRequestPage::accept() {
  QPointer<QWidget> self(this);
  launchDetached(transferEngineOf(stores_).acceptTransfer(
      transferId_, host(), [self](AcceptAction action) { return showAcceptTransferDialog(self, std::move(action)); }));
}

void IncomingRequestPage::reject() { launchDetached(transferEngineOf(stores_).rejectTransfer(transferId_, host())); }

// Replaces the rebuilt part with a fresh widget and picks one body. While busy, it shows a
// spinner. If rejected with no fingerprint, it shows a notice. With no fingerprint otherwise, it
// shows Accept and Reject. With a fingerprint, it shows the grid in a scroll area.
void IncomingRequestPage::rebuild() {
  auto* l = new QVBoxLayout(showRebuilt(new QWidget));
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(16);
  l->addWidget(new IncomingRequestCard(transferId_, sender_, createdAt_, status_));
  const bool rejected = status_ == QLatin1String("rejected");
  // Busy takes precedence, so a change that sets busy_ hides the buttons and the grid until a
  // later change clears it.
  if (busy_) {
    l->addStretch(1);
    l->addWidget(new Spinner(40, 4, colors::primary), 0, Qt::AlignHCenter);
    l->addStretch(1);
  } else if (!fingerprint_ && rejected) {
    l->addStretch(1);
    l->addWidget(makeText(QStringLiteral("This transfer has been rejected."),
                          TextStyle{.size = 16, .color = colors::textSecondary}, Qt::AlignHCenter));
    l->addStretch(1);
  } else if (!fingerprint_) {
    l->addStretch(1);
    auto* acceptButton = actionButton(QStringLiteral("Accept"), colors::green);
    auto* rejectButton = actionButton(QStringLiteral("Reject"), colors::red);
    connect(acceptButton, &QPushButton::clicked, this, [this] { accept(); });
    connect(rejectButton, &QPushButton::clicked, this, [this] { reject(); });
    l->addWidget(acceptButton, 0, Qt::AlignHCenter);
    l->addWidget(rejectButton, 0, Qt::AlignHCenter);
    l->addStretch(1);
  } else {
    // widgetResizable with horizontal scrolling off makes the block follow the area's width, so
    // the grid wraps and only vertical scrolling remains.
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* block = new QWidget;
    auto* b = new QVBoxLayout(block);
    b->setSpacing(8);
    b->addWidget(makeText(QStringLiteral("Public Key Fingerprint"),
                          TextStyle{.family = fonts::exo, .size = 18, .weight = 700}, Qt::AlignHCenter));
    b->addWidget(makeText(QStringLiteral("Verify this fingerprint with the sender"),
                          TextStyle{.size = 14, .color = colors::textSecondary}, Qt::AlignHCenter));
    b->addWidget(new FingerprintGrid(*fingerprint_));
    b->addStretch(1);
    area->setWidget(block);
    l->addWidget(area, 1);
  }
  // Close appears once there is nothing left to decide here: after a fingerprint arrives or after
  // a rejection.
  if (fingerprint_ || rejected) {
    QPointer<IncomingRequestPage> self(this);
    l->addWidget(new PrimaryButton(
                     [self] {
                       // The page is popped only if it still exists and is still on a navigator.
                       if (self && self->navigator()) self->navigator()->popPage(self);
                     },
                     ButtonDesign{.label = QStringLiteral("Close")}),
                 0);
  }
}

}  // namespace palvex

#include "IncomingRequestPage.moc"
