/*
 * Walks the sender through an accepted transfer: checking the receiver's key fingerprint, then
 * picking and uploading the file. Once the page is on its navigator, the transfer engine is asked
 * to prepare a fingerprint challenge, and it reports back through apply() with PageChange values
 * that update the page's state before rebuild() redraws the lower part. The challenge shows the
 * fingerprint as two-character cells, with some cells blanked for the user to type; each typed
 * cell is held in a shared ChallengeInput, so its text survives rebuilds. Check is enabled only
 * when every challenged cell has two characters; a match sets `verified_` and shows the file
 * picker and Send button, and a mismatch opens a blocking dialog whose OK closes the page.
 * sendFile hands the chosen path and the receiver's key to the engine, which builds the upload
 * dialog through buildUploadProgressDialog.
 */
#include "transfer/SenderTransferPage.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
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
#include "format/DisplayText.h"
#include "state/StoreContainer.h"
#include "transfer/ReceiverDownloadPage.h"
#include "transfer/TransferCommon.h"

namespace palvex {

namespace {

// A fingerprint cell of the challenge grid: its two characters, or the input of a challenged
// cell, over its number.
class ChallengeCell : public QWidget {
 public:
  // A challenged cell holds the typed input in place of its two characters; the input covers the
  // same band where the text would be painted, above the number.
  ChallengeCell(const QString& text, int index, QLineEdit* input) : text_(text), number_(cellNumber(index)) {
    setFixedSize(60, 56);
    challenged_ = input != nullptr;
    if (input) {
      input->setParent(this);
      input->setGeometry(12, 6, 36, 28);
      // The input is named by the cell's number shown under it.
      input->setAccessibleName(number_);
    } else {
      // A plain cell has no child widget, so screen readers are given its number and characters as
      // static text.
      describe(this, QAccessible::StaticText, [this] { return number_ + QStringLiteral(": ") + text_; });
    }
  }

 protected:
  // Challenged cells are drawn blue with a stronger, thicker frame so that they stand out from the
  // fingerprint around them.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor base = challenged_ ? colors::blue : colors::primary;
    QColor fill = base;
    fill.setAlphaF(0.15);
    QColor frame = base;
    frame.setAlphaF(challenged_ ? 0.5 : 0.3);
    p.setBrush(fill);
    p.setPen(QPen(frame, challenged_ ? 1.5 : 0.5));
    // The 0.75 inset is half of the thickest pen (1.5), so the frame is never clipped at the
    // widget's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 6, 6);
    // Challenged cells paint no characters, since that would reveal the answer under the input.
    if (!challenged_) {
      p.setPen(colors::white);
      p.setFont(makeFont(fonts::monospace, 14, 700));
      p.drawText(QRectF(0, 6, width(), 28), Qt::AlignCenter, text_);
    }
    p.setPen(colors::textSecondary);
    p.setFont(makeFont(fonts::monospace, 9));
    p.drawText(QRectF(0, 36, width(), 14), Qt::AlignCenter, number_);
  }

 private:
  QString text_;
  QString number_;
  bool challenged_ = false;
};

// Builds the text box for one challenged cell, bound to its shared input; the box starts from the
// input's text, so a rebuild keeps what was typed.
QLineEdit* challengeLineEdit(const std::shared_ptr<ChallengeInput>& input) {
  auto* field = new QLineEdit;
  // Two characters, one fingerprint cell's worth.
  field->setMaxLength(2);
  field->setAlignment(Qt::AlignCenter);
  field->setFont(makeFont(fonts::monospace, 14, 700));
  field->setStyleSheet(
      QStringLiteral("QLineEdit { background: transparent; border: none; color: white; padding: 0; }"
                     " QLineEdit:focus { border: none; }"));
  field->setText(input->text());
  // Typed text is stored in lower case, so "A3" is kept as "a3" before it is compared with the
  // fingerprint.
  QObject::connect(field, &QLineEdit::textChanged, field, [field, input](const QString& text) {
    const QString lower = text.toLower();
    if (lower != text) {
      // Shown in lower case at once, caret at the end, nothing selected.
      const QSignalBlocker block(field);
      field->setText(lower);
      field->setCursorPosition(int(lower.size()));
    }
    input->setText(lower);
  });
  return field;
}

}  // namespace

// A details card for one transfer: identifier, direction and counterpart, status chip, date and
// the receiver key's readiness in the colour given.
RequestCard::RequestCard(const QString& transferId, const QString& counterpart, const QString& directionLabel,
                         const QDateTime& createdAt, const QString& status, const QString& keyStatus,
                         const QColor& keyStatusColor, QWidget* parent)
    : QWidget(parent) {
  QVBoxLayout* l = beginRequestCard(this, transferId, directionLabel, counterpart);
  const StatusLook look = cardStatusLook(status);
  l->addWidget(makeCardStatusRow(look.label, look.colour));
  l->addWidget(
      new InfoRow(QStringLiteral("Date & Time"), cardDateAtTime(createdAt), std::nullopt, Icons::calendarToday));
  l->addWidget(new InfoRow(QStringLiteral("Key Status"), keyStatus, keyStatusColor));
}

SenderTransferPage::SenderTransferPage(StoreContainer& stores, QString transferId, QString counterpart, QString role,
                                       QString status, QDateTime createdAt, QWidget* parent)
    : TransferDetailPage(false, parent),
      stores_(stores),
      transferId_(std::move(transferId)),
      counterpart_(std::move(counterpart)),
      role_(std::move(role)),
      status_(std::move(status)),
      createdAt_(std::move(createdAt)) {
  // The title takes the free width of the top row.
  topRow()->addWidget(makeTransferDetailsTitle(), 1, Qt::AlignVCenter);
  // The details card stands between the title and the part built anew; its key status changes.
  card_ = WidgetSlot(column(), 1, 0);
  // Everything below the card is the part that rebuild() replaces.
  endWithRebuiltPart();
  rebuild();
  // Started once the page is on its navigator, so the engine's changes find it shown.
  QMetaObject::invokeMethod(
      this, [this] { launchDetached(transferEngineOf(stores_).prepareFingerprintChallenge(transferId_, host())); },
      Qt::QueuedConnection);
}

// Returns nullptr for any cell that has no typed input in the current build, such as a plain cell
// or any cell before the challenge arrives.
QLineEdit* SenderTransferPage::challengeField(int cell) const { return fields_.value(cell, nullptr); }

// Each engine change updates the page's state and then rebuilds the lower part; changes this page
// does not handle are ignored without a rebuild.
void SenderTransferPage::apply(const PageChange& change) {
  if (auto* applied = std::get_if<ApplyChallenge>(&change)) {
    // Stores the key, fingerprint, challenged cells and their inputs together, so the grid and the
    // key status on the card are rebuilt from one consistent challenge.
    receiverPublicKey_ = applied->challenge.receiverPublicKey;
    fingerprint_ = applied->challenge.fingerprint;
    challengeCells_ = applied->challenge.challengeCells;
    challengeInputs_ = applied->challenge.challengeInputs;
    loading_ = false;
  } else if (auto* failed = std::get_if<ShowChallengeError>(&change)) {
    errorText_ = failed->errorText;
    loading_ = false;
  } else if (std::holds_alternative<MarkUploading>(change)) {
    uploading_ = true;
  } else if (std::holds_alternative<MarkUploadDone>(change)) {
    uploading_ = false;
  } else if (std::holds_alternative<ChallengeInputChanged>(change)) {
    // Only the button depends on the typed text; the inputs keep their focus.
    refreshCheckButton();
    return;
  } else {
    return;
  }
  rebuild();
}

// Every challenged cell needs an input holding exactly two characters after trimming; with no
// challenged cells at all the result is true.
bool SenderTransferPage::challengeComplete() const {
  for (int cell : challengeCells_) {
    const auto input = challengeInputs_.value(cell);
    if (!input || input->text().trimmed().size() != 2) return false;
  }
  return true;
}

// Check gets an action only while the challenge is complete; otherwise it is given an empty
// action, and before the grid exists there is no button to update.
void SenderTransferPage::refreshCheckButton() {
  if (!check_) return;
  QPointer<SenderTransferPage> self(this);
  check_->setOnPressed(challengeComplete() ? std::function<void()>([self] {
    if (self) self->checkFingerprintChallenge();
  })
                                           : std::function<void()>());
}

// Each challenged cell's typed text is compared with its slice of the fingerprint: cell 5 must
// match characters 10 and 11. The first mismatch stops the check and opens the warning dialog.
void SenderTransferPage::checkFingerprintChallenge() {
  if (!fingerprint_) return;
  for (int cell : challengeCells_) {
    const auto input = challengeInputs_.value(cell);
    const QString typed = input ? input->text().trimmed().toLower() : QString();
    if (typed != fingerprint_->mid(2 * cell, 2)) {
      showFingerprintMismatch();
      return;
    }
  }
  // Marking the page verified hides the grid, since it is drawn only while the check is still
  // open, and shows the file controls.
  verified_ = true;
  rebuild();
}

// Builds and shows the blocking mismatch warning; its only way out is OK, which also leaves the
// page.
void SenderTransferPage::showFingerprintMismatch() {
  auto* content = new QWidget;
  auto* l = new QVBoxLayout(content);
  l->setContentsMargins(24, 24, 24, 16);
  l->setSpacing(10);
  l->addWidget(new IconView(Icons::warningAmber, 48, colors::red), 0, Qt::AlignHCenter);
  l->addWidget(makeText(QStringLiteral("fingerprint does not Match to your Receiver"),
                        TextStyle{.size = 16, .weight = 700}, Qt::AlignHCenter));
  l->addWidget(makeText(QStringLiteral("Contact to your receiver or try again"),
                        TextStyle{.size = 14, .color = colors::textSecondary}, Qt::AlignHCenter));
  l->addWidget(makeText(QStringLiteral("May be some one trying to hack your file"),
                        TextStyle{.size = 14, .color = colors::textSecondary}, Qt::AlignHCenter));
  auto* ok = new QPushButton(QStringLiteral("OK"));
  ok->setCursor(Qt::PointingHandCursor);
  ok->setFont(makeFont(fonts::exo, 16));
  ok->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                   " border-radius: 8px; padding: 8px 20px; }"
                                   " QPushButton:hover { background: rgba(%2,%3,%4,30); }")
                        .arg(colors::red.name())
                        .arg(colors::red.red())
                        .arg(colors::red.green())
                        .arg(colors::red.blue()));
  QPointer<SenderTransferPage> self(this);
  // The dialog is closed first; the page is then popped only if it still exists, is on screen and
  // has a navigator.
  connect(ok, &QPushButton::clicked, content, [self, content] {
    palvex::closeDialog(content);
    if (self && self->isShown() && self->navigator()) self->navigator()->popPage(self);
  });
  l->addWidget(ok, 0, Qt::AlignHCenter);
  palvex::showBlockingDialog(this, new DialogFrame(content, colors::dialogBackground, 16));
}

QCoro::Task<void> SenderTransferPage::pickFileToSend() {
  // A cancelled or empty choice keeps any earlier selection.
  return continueIn(this, fileChooser().chooseFile(this), [this](const std::optional<QString>& chosen) {
    if (!chosen || chosen->isEmpty()) return;
    selectedFilePath_ = *chosen;
    rebuild();
  });
}

QString SenderTransferPage::shownFileName(const QString& path) {
  // Both separators on Windows, only the slash elsewhere, where a backslash can be part of a name.
  return QFileInfo(path).fileName();
}

QCoro::Task<void> SenderTransferPage::sendFile() {
  // A second press during an upload does nothing; `uploading_` follows the MarkUploading and
  // MarkUploadDone changes.
  if (uploading_) return alreadyDone();
  // Called by the engine while the dialog opens, which may be after this page has gone.
  QPointer<SenderTransferPage> self(this);
  // If the page is gone when the engine asks for its dialog, an empty widget is returned so that
  // the engine still gets something to show.
  auto build = [self](std::shared_ptr<ProgressNotifier> p, std::shared_ptr<TextNotifier> phase) -> QWidget* {
    return self ? self->buildUploadProgressDialog(p, phase) : new QWidget;
  };
  return transferEngineOf(stores_).sendFile(transferId_, selectedFilePath_, receiverPublicKey_, uploadProgress_, host(),
                                            build);
}

QWidget* SenderTransferPage::buildUploadProgressDialog(std::shared_ptr<ProgressNotifier> uploadProgress,
                                                       std::shared_ptr<TextNotifier> phaseText) {
  QWidget* content = progressDialogContent(
      new ProgressPhaseLine(uploadProgress, phaseText),
      new ProgressBarLine(uploadProgress, [](double v) { return QString::number(v * 100, 'f', 1) + "%"; }));
  return new DialogFrame(content, colors::dialogBackground, 16);
}

// Replaces the card and the lower part from the current state; the card is rebuilt too so its key
// status follows `receiverPublicKey_`.
void SenderTransferPage::rebuild() {
  const bool keyReady = receiverPublicKey_.has_value();
  card_.show(new RequestCard(transferId_, counterpart_,
                             role_ == QLatin1String("sender") ? QStringLiteral("To") : QStringLiteral("From"),
                             createdAt_, status_, keyReady ? QStringLiteral("Ready") : QStringLiteral("Not Ready"),
                             keyReady ? colors::green : colors::red));

  // The old inputs and button go with the replaced part, so their pointers are cleared before new
  // ones are made.
  fields_.clear();
  check_ = nullptr;
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  showRebuilt(area);
  auto* inner = new QWidget;
  auto* l = new QVBoxLayout(inner);
  l->setSpacing(14);
  l->addStretch(1);
  area->setWidget(inner);
  QPointer<SenderTransferPage> self(this);

  // Loading wins over an error, and an error wins over the challenge and file controls.
  if (loading_) {
    l->addWidget(new Spinner(40, 4, colors::primary), 0, Qt::AlignHCenter);
    l->addWidget(makeText(QStringLiteral("Downloading Requirements ..."), TextStyle{.size = 15}, Qt::AlignHCenter));
  } else if (errorText_) {
    l->addWidget(new IconView(Icons::errorOutlineFilled, 48, colors::red), 0, Qt::AlignHCenter);
    l->addWidget(makeText(displayText(*errorText_, LineBreaks::Keep), TextStyle{.size = 15, .color = colors::red},
                          Qt::AlignHCenter));
    auto* close = new QPushButton(QStringLiteral("Close"));
    close->setCursor(Qt::PointingHandCursor);
    close->setMinimumSize(140, 44);
    close->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                        " border-radius: 12px; font-size: 15px; }")
                             .arg(colors::dialogAction.name()));
    connect(close, &QPushButton::clicked, this, [self] {
      if (self && self->navigator()) self->navigator()->popPage(self);
    });
    l->addWidget(close, 0, Qt::AlignHCenter);
  } else {
    if (fingerprint_ && !verified_) {
      l->addWidget(makeText(QStringLiteral("Verify Receiver Fingerprint"),
                            TextStyle{.family = fonts::exo, .size = 18, .weight = 700}, Qt::AlignHCenter));
      l->addWidget(makeText(QStringLiteral("Type the missing 4 cells to verify"),
                            TextStyle{.size = 14, .color = colors::textSecondary}, Qt::AlignHCenter));
      auto* panel = new WrapPanel(6);
      const QStringList cells = fingerprintCells(*fingerprint_);
      for (int i = 0; i < cells.size(); ++i) {
        QLineEdit* field = nullptr;
        // A cell is challenged when its index is in `challengeCells_`; a missing input is created
        // and stored so that text typed into the new box persists across rebuilds.
        const bool challenged = std::find(challengeCells_.begin(), challengeCells_.end(), i) != challengeCells_.end();
        if (challenged) {
          auto input = challengeInputs_.value(i);
          if (!input) {
            input = std::make_shared<ChallengeInput>();
            challengeInputs_.insert(i, input);
          }
          field = challengeLineEdit(input);
          fields_.insert(i, field);
        }
        panel->addWidget(new ChallengeCell(cells[i], i, field));
      }
      l->addWidget(panel);
      // Made with no action; refreshCheckButton gives it one once the challenge is complete.
      check_ = new PrimaryButton(nullptr, ButtonDesign{.label = QStringLiteral("Check"), .width = 160, .iconSize = 20});
      l->addWidget(check_, 0, Qt::AlignHCenter);
      refreshCheckButton();
    }
    if (verified_) {
      l->addWidget(new IconView(Icons::checkCircle, 60, colors::green), 0, Qt::AlignHCenter);
      l->addWidget(
          makeText(QStringLiteral("All Requirements ready"), TextStyle{.size = 17, .weight = 600}, Qt::AlignHCenter));
      // The buttons are the page's own: a press finds the page there.
      auto pick = [this] { return pickFileToSend(); };
      // Before a file is chosen only Select File is offered; afterwards the name is shown with
      // Change and Send.
      if (!selectedFilePath_) {
        l->addWidget(new SecondaryButton(pick, ButtonDesign{.label = QStringLiteral("Select File"),
                                                            .icon = Icons::attachFile,
                                                            .width = 300,
                                                            .iconSize = 22}),
                     0, Qt::AlignHCenter);
      } else {
        l->addWidget(makeText(QStringLiteral("Selected: ") + displayText(shownFileName(*selectedFilePath_)),
                              TextStyle{.size = 15}, Qt::AlignHCenter));
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        row->addWidget(
            new SecondaryButton(pick, ButtonDesign{.label = QStringLiteral("Change"), .width = 100, .iconSize = 20}));
        row->addStretch(1);
        SecondaryButton::Action send;
        // While uploading, the Send button gets no action and shows a busy "Uploading..." label.
        if (!uploading_) send = [this] { return sendFile(); };
        row->addWidget(new SecondaryButton(
            send, ButtonDesign{.label = uploading_ ? QStringLiteral("Uploading...") : QStringLiteral("Send File"),
                               .icon = Icons::cloudUpload,
                               .busy = uploading_,
                               .width = 140,
                               .iconSize = 20}));
        row->addStretch(1);
        l->addLayout(row);
      }
    }
  }
  l->addStretch(1);
}

}  // namespace palvex
