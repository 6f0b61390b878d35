/*
 * Builds the second login step: a header whose back control pops the page, six one-character
 * boxes, an error box and a verify button. Typing moves the focus from box to box. Once six
 * characters are in and no check is running, the code is submitted just as the button does.
 * `submitTotpCode` runs `checkCode`, which holds the stores rather than the page, and applies its
 * result only while the page is still shown. A token goes to `onVerified_` and a failure goes to
 * the error box.
 */
#include "auth/TotpVerificationPage.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QRadialGradient>
#include <QVBoxLayout>

#include "api/ServiceApi.h"
#include "app/AppRoot.h"
#include "app/PageNavigator.h"
#include "controls/Async.h"
#include "controls/Buttons.h"
#include "controls/Icons.h"
#include "controls/Theme.h"
#include "format/ErrorMessage.h"
#include "state/StoreContainer.h"

namespace palvex {

namespace {

constexpr int kBoxes = 6;
constexpr Icon kBackIcon = Icons::arrowBack;
constexpr Icon kErrorIcon = Icons::errorOutline;

// A round 48-pixel control that paints a faint circle while hovered or focused. Its arrow is
// mirrored in right-to-left layouts.
class BackButton : public QAbstractButton {
 public:
  explicit BackButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setFixedSize(48, 48);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setToolTip(QStringLiteral("Back"));
    setAccessibleName(QStringLiteral("Back"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || hasFocus()) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(255, 255, 255, 20));
      p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
    }
    paintIcon(p, rect(), kBackIcon, colors::white, 24, layoutDirection() == Qt::RightToLeft);
  }
  // The hover circle depends on `underMouse`, so entering and leaving must repaint.
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }
};

QLabel* styledLabel(const QString& text, const TextStyle& style) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  applyTextStyle(label, style);
  return label;
}

// The non-breaking hyphen keeps "6-digit" together when the label wraps.
QString codePrompt() { return QStringLiteral("Enter the 6\u2011digit code from your authenticator app"); }

// The text of a JSON member, absent when the member is absent or null.
std::optional<QString> textOf(const QJsonValue& value) {
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  if (value.isString()) return value.toString();
  // Other values, such as a number, go through `QVariant`; the number 42 gives "42".
  return value.toVariant().toString();
}

}  // namespace

CodeEntryHeader::CodeEntryHeader(std::function<void()> onBack, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* back = new BackButton;
  connect(back, &QAbstractButton::clicked, this, [onBack = std::move(onBack)] { onBack(); });
  back_ = back;
  layout->addWidget(back, 0, Qt::AlignLeading);
  layout->addSpacing(12);
  layout->addWidget(
      styledLabel(QStringLiteral("Two\u2011Factor Authentication"), {fonts::exo, 26, 700, colors::white}));
  layout->addWidget(styledLabel(codePrompt(), {fonts::nunito, 15, 400, colors::textSecondary}));
}

TotpVerificationPage::TotpVerificationPage(std::optional<QString> loginToken, OnVerified onVerified, QWidget* parent)
    : Page(parent), loginToken_(std::move(loginToken)), onVerified_(std::move(onVerified)) {
  setFocusPolicy(Qt::ClickFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(0);

  // Pops this page only while a navigator holds it; otherwise the click does nothing.
  header_ = new CodeEntryHeader([this] {
    if (navigator()) navigator()->popPage(this);
  });
  layout->addWidget(header_);
  layout->addSpacing(40);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (int i = 0; i < kBoxes; ++i) {
    auto* box = new QLineEdit;
    // Named by the line that asks for the code; the boxes have no caption of their own.
    box->setAccessibleName(codePrompt());
    box->setObjectName(QStringLiteral("digit%1").arg(i));
    box->setFixedSize(55, 63);
    // One character per box, so the code has six characters only when every box is filled.
    box->setMaxLength(1);
    box->setAlignment(Qt::AlignCenter);
    // A numeric keyboard where the platform has one; what is typed is not filtered.
    box->setInputMethodHints(Qt::ImhPreferNumbers);
    box->setFont(makeFont(fonts::exo, 24, 700));
    box->setStyleSheet(QStringLiteral("QLineEdit { padding: 0; border-radius: 16px; }"));
    // `textEdited` fires only for user edits, so setting a box's text from code neither moves the
    // focus nor submits.
    connect(box, &QLineEdit::textEdited, this, [this, i](const QString& text) { onDigitChanged(i, text); });
    // Stretches go only between boxes, so the first and last boxes touch the row's edges.
    if (i > 0) row->addStretch(1);
    row->addWidget(box);
    boxes_.append(box);
  }
  layout->addLayout(row);
  layout->addSpacing(24);

  errorBox_ = new QWidget;
  errorBox_->setObjectName(QStringLiteral("totpError"));
  errorBox_->setAttribute(Qt::WA_StyledBackground);
  errorBox_->setStyleSheet(
      QStringLiteral("#totpError { background: rgba(244,143,177,25); border: 1px solid rgba(244,143,177,120);"
                     " border-radius: 12px; }"));
  auto* errorRow = new QHBoxLayout(errorBox_);
  errorRow->setContentsMargins(14, 12, 14, 12);
  errorRow->setSpacing(10);
  errorRow->addWidget(new IconView(kErrorIcon, 20, colors::attention), 0, Qt::AlignTop);
  // Plain text, so a message from the service is shown exactly as sent.
  errorLabel_ = styledLabel({}, {fonts::nunito, 14, 700, colors::attention});
  errorLabel_->setTextFormat(Qt::PlainText);
  errorRow->addWidget(errorLabel_, 1);
  errorBox_->hide();
  layout->addWidget(errorBox_);
  layout->addSpacing(24);

  // The button starts the check and does not wait for it; `busy_` and the button's busy state mark
  // that it is running.
  verify_ = new PrimaryButton(
      [this] { launchDetached(submitTotpCode()); },
      ButtonDesign{QStringLiteral("Verify & Continue"), std::nullopt, false, std::nullopt, 56, 24, 18});
  layout->addWidget(verify_);
  layout->addSpacing(20);
  auto* hint = styledLabel(QStringLiteral("The code refreshes every 30 seconds."),
                           {fonts::nunito, 13, 400, colors::textSecondary});
  layout->addWidget(hint);
  layout->addStretch(1);

  // Tab runs from the back control into box 0 and on through box 5.
  setTabOrder(header_->backButton(), boxes_.first());
  for (int i = 1; i < kBoxes; ++i) setTabOrder(boxes_[i - 1], boxes_[i]);
}

void TotpVerificationPage::showEvent(QShowEvent* event) {
  Page::showEvent(event);
  // No box takes the focus by itself; the page holds it, so the focus that the covered page
  // gives up does not land in a box either.
  if (!focusWidget()) setFocus(Qt::OtherFocusReason);
}

// Typing in box i moves the focus to box i+1, except in the last box; clearing box i moves it back
// to box i-1. Typing the sixth character in box 5 keeps the focus there and, with every box full,
// submits.
void TotpVerificationPage::onDigitChanged(int index, const QString& text) {
  if (!text.isEmpty() && index < kBoxes - 1) {
    boxes_[index + 1]->setFocus(Qt::OtherFocusReason);
  } else if (text.isEmpty() && index > 0) {
    boxes_[index - 1]->setFocus(Qt::OtherFocusReason);
  }
  // `busy_` keeps a second check from starting while one is running.
  if (enteredCode().size() == kBoxes && !busy_) launchDetached(submitTotpCode());
}

QString TotpVerificationPage::enteredCode() const {
  QString code;
  // Empty boxes add nothing, so boxes "1", "", "3" give "13", which is too short to submit.
  for (const QLineEdit* box : boxes_) code += box->text();
  return code;
}

namespace {

// What the check of one code came to: a failure to show, or the session token the service gave.
struct CodeCheck {
  std::optional<QString> failure;
  std::optional<QString> token;
  std::optional<QString> refreshToken;
};

// Sends the code, holding the stores and not the page; every failure becomes the text the page
// shows.
QCoro::Task<CodeCheck> checkCode(QPointer<StoreContainer> stores, std::optional<QString> loginToken, QString code) {
  CodeCheck check;
  try {
    // A missing container is turned into an exception, so the catch below gives the "error: "
    // text.
    if (!stores) throw std::runtime_error("the page is not inside the application");
    ApiClient& api = stores->apiClientProvider().read();
    // Without a login token, the failure is set and the service is never asked.
    if (!loginToken) {
      check.failure = QStringLiteral("Missing login token");
      co_return check;
    }
    QCoro::Task<QJsonObject> verifying = verifyTotp(api, *loginToken, code);
    // The page may be gone after this point; `stores` is a `QPointer`, so it is checked again
    // below.
    const QJsonObject answer = co_await verifying;
    check.token = textOf(answer.value(QStringLiteral("token")));
    // No token in the answer: the text is a cross mark plus the service's message, or "Invalid
    // TOTP code" when there is no message.
    if (!check.token) {
      check.failure = QStringLiteral("\u274C ") +
                      textOf(answer.value(QStringLiteral("message"))).value_or(QStringLiteral("Invalid TOTP code"));
    } else {
      check.refreshToken = textOf(answer.value(QStringLiteral("refreshToken")));
      // After a success, the CSRF token is refreshed without waiting, and only if the stores still
      // exist after the await.
      if (stores) launchDetached(stores->apiClientProvider().read().refreshCsrfToken());
    }
  } catch (const ApiException& e) {
    check.failure = QStringLiteral("error: ") + e.message();
  } catch (...) {
    check.failure = QStringLiteral("error: ") + errorTextOf(std::current_exception());
  }
  co_return check;
}

}  // namespace

QCoro::Task<void> TotpVerificationPage::submitTotpCode() {
  const QString code = enteredCode();
  // Fewer than six characters: an error is shown and an already finished task is returned, without
  // setting busy.
  if (code.size() != kBoxes) {
    setErrorText(QStringLiteral("Enter the 6\u2011digit verification code"));
    return alreadyDone();
  }
  // Busy is set before the check and the previous error is cleared.
  setBusy(true);
  setErrorText(std::nullopt);
  // With a page that is no longer shown, the result is dropped.
  return continueIn(this, checkCode(AppRoot::storesOf(this), loginToken_, code), [this](CodeCheck check) {
    // A page that is no longer shown keeps its busy state and error as they were.
    if (!isShown()) return;
    // The callback runs without being awaited; a token with no callback is dropped.
    if (check.token && onVerified_) launchDetached(onVerified_(*check.token, check.refreshToken));
    if (check.failure) setErrorText(check.failure);
    setBusy(false);
  });
}

void TotpVerificationPage::setBusy(bool busy) {
  busy_ = busy;
  verify_->setBusy(busy);
}

// The box follows whether there is a text: `nullopt` hides it, while even an empty string shows
// it.
void TotpVerificationPage::setErrorText(std::optional<QString> text) {
  errorText_ = std::move(text);
  errorLabel_->setText(errorText_.value_or(QString()));
  errorBox_->setVisible(errorText_.has_value());
}

void TotpVerificationPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Centred on the top-left corner, with a radius of 1.2 × the larger side. On a 400×800 page the
  // radius is 960, and `backdropTop` is reached 432 pixels from that corner.
  QRadialGradient gradient(QPointF(0, 0), 1.2 * std::max(width(), height()));
  gradient.setColorAt(0, colors::dialogBackground);
  gradient.setColorAt(0.45, colors::backdropTop);
  gradient.setColorAt(1, colors::backdropBottom);
  p.fillRect(rect(), gradient);
}

}  // namespace palvex
