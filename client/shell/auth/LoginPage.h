#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "app/Page.h"
#include "auth/ModePanelSwitcher.h"

class QLabel;
class QLineEdit;

namespace palvex {

class AuthModeSwitch;
class PrimaryButton;

// The first page of the application: user name and password (step one of the login), then the
// TOTP page; a sign-up panel sends the user to the service's web registration instead.
class LoginPage : public Page {
  Q_OBJECT
 public:
  explicit LoginPage(QWidget* parent = nullptr);
  ~LoginPage() override;

  bool isLoginMode() const { return isLoginMode_; }
  bool isLoading() const { return loading_; }
  // Rebuilds even when the mode is unchanged, as the switch asks for.
  void setLoginMode(bool isLoginMode);
  static SlideDirection slideDirectionFor(bool isLoginMode);

  QCoro::Task<void> submitLogin();
  void showLoginError(const QString& message);
  // Opens a page of the service's web site in the system browser; nothing reports its outcome.
  void openWebPage(const QString& path);
  // What the TOTP page calls for a login that this page started with `username`.
  QCoro::Task<void> completeLogin(QString username, QString token, std::optional<QString> refreshToken);

  QLineEdit* usernameField() const { return username_; }
  QLineEdit* passwordField() const { return password_; }
  // The validator messages under the fields, empty while a field has none.
  QString usernameMessage() const;
  QString passwordMessage() const;
  AuthModeSwitch* modeSwitch() const { return switch_; }
  ModePanelSwitcher* panels() const { return panels_; }
  PrimaryButton* loginButton() const { return loginButton_; }
  PrimaryButton* signUpButton() const { return signUpButton_; }
  QLabel* forgetPasswordLink() const { return forgetLink_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QWidget* buildLoginForm();
  QWidget* buildSignUpPanel();
  bool validate();
  void setLoading(bool loading);

  bool isLoginMode_ = true;
  bool loading_ = false;
  AuthModeSwitch* switch_;
  ModePanelSwitcher* panels_;
  QLineEdit* username_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLabel* usernameError_ = nullptr;
  QLabel* passwordError_ = nullptr;
  QLabel* forgetLink_ = nullptr;
  PrimaryButton* loginButton_ = nullptr;
  PrimaryButton* signUpButton_ = nullptr;
};

}  // namespace palvex
