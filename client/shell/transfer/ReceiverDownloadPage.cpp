/*
 * Builds the receiver's page for an accepted or uploaded transfer, and the dialogs its download
 * uses. The page shows the request card, then either a waiting notice for "accepted" or a Download
 * button for "uploaded"; busy_ follows the engine's MarkBusy and MarkIdle changes. startDownload
 * gives the transfer engine the page's progress_ and statusText_ together with three builders: a
 * folder picker, a progress dialog and a done dialog. The engine decides when each one runs. The
 * progress dialog pairs a phase line and a bar line that follow shared notifiers.
 */
#include "transfer/ReceiverDownloadPage.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/DialogHost.h"
#include "app/PageNavigator.h"
#include "controls/AnimatedDotsText.h"
#include "controls/Async.h"
#include "controls/Buttons.h"
#include "controls/InfoRow.h"
#include "controls/Spinner.h"
#include "controls/StatusChip.h"
#include "controls/TextView.h"
#include "state/StoreContainer.h"
#include "transfer/TransferCommon.h"

namespace palvex {

RequestListItem::RequestListItem(const QString& transferId, const QString& sender, const QDateTime& createdAt,
                                 const QString& status, QWidget* parent)
    : QWidget(parent) {
  QVBoxLayout* l = beginRequestCard(this, transferId, QStringLiteral("Sender"), sender);
  // Unlike the request card, the status here uses listStatusLook and the card status row, and the
  // date is shown with cardDateAtTime.
  const StatusLook look = listStatusLook(status);
  l->addWidget(makeCardStatusRow(look.label, look.colour));
  l->addWidget(
      new InfoRow(QStringLiteral("Date & Time"), cardDateAtTime(createdAt), std::nullopt, Icons::calendarToday));
}

// Stacks the phase line over the bar line in a column of fixed width, with no margin of its own.
QWidget* progressDialogContent(QWidget* phaseLine, QWidget* barLine) {
  // Room for the longest phase with all its dots beside the spinner, within the window.
  constexpr int kWidth = 320;
  auto* content = new QWidget;
  content->setFixedWidth(kWidth);
  auto* l = new QVBoxLayout(content);
  // The frame's own margin is the dialog's; the phase line takes all the width there is.
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(16);
  l->addWidget(phaseLine);
  l->addWidget(barLine);
  return content;
}

// The spinner shows while progress is 0 or below, so it covers the phases that have no measurable
// progress; the text follows the phase notifier.
ProgressPhaseLine::ProgressPhaseLine(std::shared_ptr<ProgressNotifier> progress,
                                     std::shared_ptr<TextNotifier> phaseText, QWidget* parent)
    : QWidget(parent) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(12);
  auto* spinner = new Spinner(24, 3, colors::primary);
  auto* text = new AnimatedDotsText(phaseText->value());
  l->addWidget(spinner);
  l->addWidget(text, 1);
  // The lambda captures progress by shared_ptr, so the notifier outlives any signal that reaches
  // this slot.
  auto sync = [this, progress, spinner] { spinner->setVisible(progress->value() <= 0); };
  // Calling sync once sets the spinner for the current value before any change arrives.
  sync();
  connect(progress.get(), &ProgressNotifier::changed, this, sync);
  // The lambdas hold the notifiers, so they live as long as the dialog listens to them.
  connect(phaseText.get(), &TextNotifier::changed, text, [text, phaseText] { text->setText(phaseText->value()); });
}

// The line stays hidden until progress is above 0, then shows a thin bar and a caption that is
// recomputed from the value on each change.
ProgressBarLine::ProgressBarLine(std::shared_ptr<ProgressNotifier> progress, std::function<QString(double)> caption,
                                 std::shared_ptr<TextNotifier> captionSource, QWidget* parent)
    : QWidget(parent) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(6);
  auto* bar = new QProgressBar;
  // QProgressBar takes whole numbers, so a 0 to 1000 range gives steps of 0.1%; for example,
  // 0.4567 becomes 456.
  bar->setRange(0, 1000);
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  bar->setStyleSheet(QStringLiteral("QProgressBar { background: rgba(255,255,255,30); border: none;"
                                    " border-radius: 3px; }"
                                    " QProgressBar::chunk { background: %1; border-radius: 3px; }")
                         .arg(colors::dialogAction.name()));
  auto* label = new QLabel;
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("color: white; font-size: 13px;"));
  label->setWordWrap(true);
  l->addWidget(bar);
  l->addWidget(label);
  auto sync = [this, progress, caption, bar, label] {
    const double v = progress->value();
    setVisible(v > 0);
    // Values outside 0 to 1 are clamped for the bar only; the caption still receives the raw
    // value.
    bar->setValue(int(std::clamp(v, 0.0, 1.0) * 1000));
    label->setText(caption(v));
  };
  sync();
  connect(progress.get(), &ProgressNotifier::changed, this, sync);
  // When a caption source is given, a change to its text also refreshes the label, even if
  // progress has not moved.
  if (captionSource) connect(captionSource.get(), &TextNotifier::changed, this, sync);
}

ReceiverDownloadPage::ReceiverDownloadPage(StoreContainer& stores, QString transferId, QString sender, QString status,
                                           QDateTime createdAt, QWidget* parent)
    : TransferDetailPage(false, parent),
      stores_(stores),
      transferId_(std::move(transferId)),
      sender_(std::move(sender)),
      status_(std::move(status)),
      createdAt_(std::move(createdAt)) {
  topRow()->addWidget(makeTransferDetailsTitle(), 1, Qt::AlignVCenter);
  // The card sits in the fixed column, so rebuilds never recreate it.
  column()->addWidget(new RequestListItem(transferId_, sender_, createdAt_, status_));
  endWithRebuiltPart();
  rebuild();
}

// Only busy and idle changes matter here; every other change leaves the page as it is, with no
// rebuild.
void ReceiverDownloadPage::apply(const PageChange& change) {
  if (std::holds_alternative<MarkBusy>(change)) {
    busy_ = true;
  } else if (std::holds_alternative<MarkIdle>(change)) {
    busy_ = false;
  } else {
    return;
  }
  rebuild();
}

void ReceiverDownloadPage::startDownload() {
  // Returns while a download is marked busy, so a second press starts nothing.
  if (busy_) return;
  QPointer<ReceiverDownloadPage> self(this);
  auto pick = [self]() -> QCoro::Task<std::optional<QString>> {
    // If the page is gone, the picker yields no folder instead of opening a chooser with no
    // parent.
    if (!self) return []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }();
    return self->pickSaveFolder();
  };
  auto progressDialog = [self](std::shared_ptr<ProgressNotifier> p, std::shared_ptr<TextNotifier> s,
                               std::shared_ptr<TextNotifier> phase) -> QWidget* {
    // If the page is gone, the engine still gets a widget, but an empty one.
    return self ? self->buildDownloadProgressDialog(p, s, phase) : new QWidget;
  };
  launchDetached(transferEngineOf(stores_).downloadAndDecrypt(transferId_, progress_, statusText_, host(), pick,
                                                              progressDialog,
                                                              &ReceiverDownloadPage::buildDownloadDoneDialog));
}

QCoro::Task<std::optional<QString>> ReceiverDownloadPage::pickSaveFolder() {
  return fileChooser().chooseFolder(this, QStringLiteral("Select folder to save decrypted file"));
}

QWidget* ReceiverDownloadPage::buildDownloadProgressDialog(std::shared_ptr<ProgressNotifier> progress,
                                                           std::shared_ptr<TextNotifier> statusText,
                                                           std::shared_ptr<TextNotifier> phaseText) {
  // The caption ignores the value and shows the status text. statusText is also given as the
  // caption source, so the label changes when that text changes.
  QWidget* content =
      progressDialogContent(new ProgressPhaseLine(progress, phaseText),
                            new ProgressBarLine(
                                progress, [statusText](double) { return statusText->value(); }, statusText));
  return new DialogFrame(content, colors::dialogBackground, 16);
}

// Shows a success icon, the saved file's full path and an OK button that calls closePage.
QWidget* ReceiverDownloadPage::buildDownloadDoneDialog(QString savedFile, std::function<void()> closePage) {
  auto* content = new QWidget;
  auto* l = new QVBoxLayout(content);
  l->setContentsMargins(24, 24, 24, 24);
  l->setSpacing(16);
  l->addWidget(new IconView(Icons::checkCircleFilled, 60, colors::green), 0, Qt::AlignHCenter);
  // Breaks its line where the text says so, and inside a path too long for one line. The whole
  // path of the file shows, since its name may not be the one the sender gave, written as the
  // person's system writes paths.
  l->addWidget(
      makeText(QStringLiteral("File downloaded and decrypted successfully in\n") + QDir::toNativeSeparators(savedFile),
               TextStyle{.size = 15}, Qt::AlignHCenter));
  auto* ok = new QPushButton(QStringLiteral("OK"));
  ok->setCursor(Qt::PointingHandCursor);
  ok->setMinimumHeight(48);
  ok->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; font-size: 16px;"
                                   " font-weight: 600; border: none; border-radius: 12px; }")
                        .arg(colors::dialogAction.name()));
  // The connection's context is content, so clicks stop reaching closePage once the dialog content
  // is destroyed.
  QObject::connect(ok, &QPushButton::clicked, content, [closePage] { closePage(); });
  l->addWidget(ok);
  return new DialogFrame(content, colors::dialogBackground, 20);
}

// Any status other than "accepted" or "uploaded" leaves only the two stretches, so that area stays
// empty.
void ReceiverDownloadPage::rebuild() {
  auto* l = new QVBoxLayout(showRebuilt(new QWidget));
  l->setSpacing(16);
  l->addStretch(1);
  if (status_ == QLatin1String("accepted")) {
    l->addWidget(new IconView(Icons::hourglassEmpty, 60, colors::orange), 0, Qt::AlignHCenter);
    l->addWidget(makeText(QStringLiteral("Waiting for file..."), TextStyle{.size = 16}, Qt::AlignHCenter));
  } else if (status_ == QLatin1String("uploaded")) {
    l->addWidget(new IconView(Icons::cloudDownload, 60, colors::blue), 0, Qt::AlignHCenter);
    l->addWidget(makeText(QStringLiteral("File is ready for download"), TextStyle{.size = 16}, Qt::AlignHCenter));
    // A press after the page is destroyed does nothing, because the button checks self.
    QPointer<ReceiverDownloadPage> self(this);
    l->addWidget(new PrimaryButton(
                     [self] {
                       if (self) self->startDownload();
                     },
                     ButtonDesign{.label = busy_ ? QStringLiteral("Downloading...") : QStringLiteral("Download File"),
                                  .icon = Icons::downloadFilled,
                                  .busy = busy_,
                                  .width = 200,
                                  .iconSize = 20}),
                 0, Qt::AlignHCenter);
  }
  l->addStretch(1);
}

}  // namespace palvex
