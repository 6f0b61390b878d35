#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "app/Page.h"

class QLabel;
class QLineEdit;

namespace palvex {

class PrimaryButton;
class IconView;

// The page's header: the back control, the title and the subtitle.
class CodeEntryHeader : public QWidget {
  Q_OBJECT
 public:
  explicit CodeEntryHeader(std::function<void()> onBack, QWidget* parent = nullptr);
  QWidget* backButton() const { return back_; }

 private:
  QWidget* back_;
};

// Step two of the login: the six-character code of an authenticator app, checked with the
// step-one token. A session token from the service goes to `onVerified`, which runs unawaited.
class TotpVerificationPage : public Page {
  Q_OBJECT
 public:
  using OnVerified = std::function<QCoro::Task<void>(QString token, std::optional<QString> refreshToken)>;

  TotpVerificationPage(std::optional<QString> loginToken, OnVerified onVerified, QWidget* parent = nullptr);

  const std::optional<QString>& loginToken() const { return loginToken_; }
  void onDigitChanged(int index, const QString& text);
  QString enteredCode() const;
  QCoro::Task<void> submitTotpCode();

  bool isBusy() const { return busy_; }
  std::optional<QString> errorText() const { return errorText_; }
  QLineEdit* digitBox(int index) const { return boxes_.at(index); }
  PrimaryButton* verifyButton() const { return verify_; }
  CodeEntryHeader* header() const { return header_; }
  // The error box, shown only while there is an error text.
  QWidget* errorBox() const { return errorBox_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void setBusy(bool busy);
  void setErrorText(std::optional<QString> text);

  std::optional<QString> loginToken_;
  OnVerified onVerified_;
  bool busy_ = false;
  std::optional<QString> errorText_;
  CodeEntryHeader* header_;
  QList<QLineEdit*> boxes_;
  QWidget* errorBox_;
  QLabel* errorLabel_;
  PrimaryButton* verify_;
};

}  // namespace palvex
