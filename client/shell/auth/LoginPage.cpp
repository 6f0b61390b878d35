/*
 * Builds the sign-in page: a logo, an AuthModeSwitch, and a ModePanelSwitcher holding the username
 * and password form and a panel that opens web sign-up. Submitting checks the fields, locks them,
 * and asks for a login token through requestLoginToken, which holds the stores rather than the
 * page. continueIn hands the outcome to a success or a failure handler on the page. A token leads
 * to a pushed TotpVerificationPage whose callback saves the session and replaces the whole
 * navigator stack with HomeShell; failures appear as a floating snack bar.
 */
#include "auth/LoginPage.h"

#include <QAction>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "api/ServiceApi.h"
#include "api/Session.h"
#include "app/AppRoot.h"
#include "app/Assets.h"
#include "app/PageNavigator.h"
#include "app/SnackBarHost.h"
#include "auth/AuthModeSwitch.h"
#include "auth/TotpVerificationPage.h"
#include "controls/Accessibility.h"
#include "controls/Async.h"
#include "controls/Buttons.h"
#include "controls/Icons.h"
#include "controls/Theme.h"
#include "format/DisplayText.h"
#include "format/ErrorMessage.h"
#include "home/HomeShell.h"
#include "state/StoreContainer.h"

namespace palvex {

namespace {

constexpr int kMaxContentWidth = 500;
constexpr Icon kUserIcon = Icons::personFilled;
constexpr Icon kPasswordIcon = Icons::lockOutline;
constexpr Icon kLoginIcon = Icons::login;
constexpr Icon kSignUpIcon = Icons::personAdd;

// A text that runs an action when clicked.
class TextLink : public QLabel {
 public:
  // Plain text, so the label never interprets markup; the accessible link action runs the same
  // onTap_ as a click.
  TextLink(const QString& text, std::function<void()> onTap) : QLabel(text), onTap_(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    setTextFormat(Qt::PlainText);
    describe(
        this, QAccessible::Link, [this] { return this->text(); }, [this] { onTap_(); })
        ->focusRadius = 4;
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QLabel::paintEvent(e);
    // Drawn here: the label's font is kept to its text style, which has no underline.
    QPainter p(this);
    const QFontMetricsF metrics(font());
    const qreal width = metrics.horizontalAdvance(text());
    // A right-aligned link starts its underline one text width before the right edge, so the line
    // stays under the text.
    const qreal left = alignment() & Qt::AlignRight ? contentsRect().right() + 1 - width : contentsRect().left();
    // (height + ascent − descent) / 2 is the baseline of vertically centred text; with height 20,
    // ascent 12 and descent 4 the underline lies at 14 + 1.5 = 15.5.
    const qreal y = (height() + metrics.ascent() - metrics.descent()) / 2 + 1.5;
    p.setPen(QPen(palette().color(QPalette::WindowText), 1));
    p.drawLine(QPointF(left, y), QPointF(left + width, y));
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Fires only when the release is still inside the label, so dragging off the link cancels the
    // tap.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) onTap_();
  }

 private:
  std::function<void()> onTap_;
};

QLabel* styledLabel(const QString& text, const TextStyle& style) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  applyTextStyle(label, style);
  return label;
}

QLabel* fieldLabel(const QString& text) { return styledLabel(text, {fonts::exo, 13, 600, colors::textSecondary}); }

QLabel* fieldMessage() {
  // An error line under a field, indented 16 px and hidden until setMessage gives it text.
  auto* label = styledLabel({}, {fonts::nunito, 12, 400, colors::error});
  label->setContentsMargins(16, 4, 0, 0);
  label->hide();
  return label;
}

// A text field with its leading icon painted in the space its left text margin keeps free. An
// icon added as a line-edit action would be a button of its own, which does nothing and which
// assistive technology lists as an unnamed child of the field.
class IconField : public QLineEdit {
 public:
  // The 26 px left text margin keeps room for the 14 px icon drawn at x = 8, plus a small gap
  // before the text.
  explicit IconField(Icon icon) : icon_(icon) { setTextMargins(kIconSpace, 0, 0, 0); }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QLineEdit::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Vertically centred: in a 52 px field the 14 px icon starts at y = 19.
    const QRectF box(kIconLeft, (height() - kIconSize) / 2.0, kIconSize, kIconSize);
    paintIcon(p, box, icon_, colors::textSecondary, kIconSize);
  }

 private:
  static constexpr int kIconSpace = 26;
  static constexpr qreal kIconLeft = 8;
  static constexpr qreal kIconSize = 14;
  Icon icon_;
};

QLineEdit* textField(const QString& hint, Icon icon) {
  auto* field = new IconField(icon);
  field->setPlaceholderText(hint);
  field->setFont(makeFont(fonts::nunito, 15));
  field->setMinimumHeight(52);
  return field;
}

void setMessage(QLabel* label, const QString& message) {
  label->setText(message);
  // An empty message hides the label, so it takes no space in the form.
  label->setVisible(!message.isEmpty());
}

// The login answer's token as text; absent stays absent.
std::optional<QString> loginTokenOf(const QJsonObject& answer) {
  const QJsonValue value = answer.value(QStringLiteral("loginToken"));
  // A missing or null token gives nullopt; a value that is not a string, such as a number, is
  // converted to its text form.
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  if (value.isString()) return value.toString();
  return value.toVariant().toString();
}

QCoro::Task<void> completeLoginOf(const QPointer<LoginPage>& page, QString username, QString token,
                                  std::optional<QString> refreshToken) {
  // Goes through a QPointer, so a TOTP page that calls this after the login page is gone gets an
  // already finished task.
  if (!page) return alreadyDone();
  return page->completeLogin(std::move(username), std::move(token), std::move(refreshToken));
}

// Step one of the login, holding the stores and not the page: the answer's token.
QCoro::Task<std::optional<QString>> requestLoginToken(QPointer<StoreContainer> stores, QString username,
                                                      QString password) {
  // The throw fails the task, and the caller's error handler turns it into a message.
  if (!stores) throw std::runtime_error("the page is not inside the application");
  QCoro::Task<QJsonObject> login = loginWithPassword(stores->apiClientProvider().read(), username, password);
  const QJsonObject answer = co_await login;
  co_return loginTokenOf(answer);
}

// Stores the session; the CSRF token is then asked for again without waiting for it.
QCoro::Task<void> saveSessionOf(QPointer<StoreContainer> stores, Session session, std::optional<QString> refreshToken) {
  // Checked before the save and again after the await, because the stores can be destroyed while
  // the save runs.
  if (!stores) co_return;
  QCoro::Task<void> saving = stores->authControllerProvider().read().saveSession(std::move(session), refreshToken);
  co_await saving;
  if (stores) launchDetached(stores->apiClientProvider().read().refreshCsrfToken());
}

}  // namespace

LoginPage::LoginPage(QWidget* parent) : Page(parent) {
  // Logo, switch, panels and footer sit in a column at most 500 px wide, held between stretches
  // and inside a scroll area, so a short window can scroll the form.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Not a stop of its own for Tab: the focus goes from the last control back to the first.
  scroll->setFocusPolicy(Qt::NoFocus);
  outer->addWidget(scroll);

  auto* content = new QWidget;
  content->setAttribute(Qt::WA_TranslucentBackground);
  auto* centring = new QHBoxLayout(content);
  centring->setContentsMargins(24, 24, 24, 24);
  auto* column = new QWidget;
  column->setMaximumWidth(kMaxContentWidth);
  centring->addWidget(column);
  scroll->setWidget(content);

  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addStretch(1);

  auto* logo = new QLabel;
  logo->setAlignment(Qt::AlignCenter);
  // The logo only decorates; it says nothing a screen reader should read out.
  hideFromAccessibility(logo);
  const QPixmap pm = logoPixmap(devicePixelRatioF());
  if (!pm.isNull()) {
    // Scaled in device pixels and then tagged with the ratio, so the logo is 120 logical px and
    // sharp; at a ratio of 1.5 the bitmap is 180 px.
    QPixmap scaled = pm.scaled(QSize(120, 120) * pm.devicePixelRatio(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(pm.devicePixelRatio());
    logo->setPixmap(scaled);
  }
  layout->addWidget(logo);
  layout->addSpacing(28);

  switch_ = new AuthModeSwitch(isLoginMode_);
  layout->addWidget(switch_);
  layout->addSpacing(28);

  panels_ = new ModePanelSwitcher;
  panels_->addPanel(QStringLiteral("login"), buildLoginForm());
  panels_->addPanel(QStringLiteral("signup"), buildSignUpPanel());
  layout->addWidget(panels_);
  layout->addSpacing(24);

  auto* footer = styledLabel(QStringLiteral("Sign up with two\u2011factor authentication."),
                             {fonts::nunito, 12, 400, colors::textSecondary});
  footer->setAlignment(Qt::AlignCenter);
  layout->addWidget(footer);
  layout->addStretch(1);

  // Also gives the switch its callback; until this call the switch ignores taps.
  setLoading(false);
}

LoginPage::~LoginPage() = default;

QWidget* LoginPage::buildLoginForm() {
  auto* form = new QWidget;
  auto* layout = new QVBoxLayout(form);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  QLabel* usernameLabel = fieldLabel(QStringLiteral("USERNAME"));
  layout->addWidget(usernameLabel);
  layout->addSpacing(8);
  username_ = textField(QStringLiteral("Your username"), kUserIcon);
  // The caption above a field is its name, as with any labelled field.
  usernameLabel->setBuddy(username_);
  layout->addWidget(username_);
  usernameError_ = fieldMessage();
  layout->addWidget(usernameError_);
  layout->addSpacing(18);

  QLabel* passwordLabel = fieldLabel(QStringLiteral("PASSWORD"));
  layout->addWidget(passwordLabel);
  layout->addSpacing(8);
  password_ = textField(QStringLiteral("Your password"), kPasswordIcon);
  passwordLabel->setBuddy(password_);
  password_->setEchoMode(QLineEdit::Password);
  connect(password_, &QLineEdit::returnPressed, this, [this] {
    // Enter in the password field submits unless a request is already running.
    if (!loading_) launchDetached(submitLogin());
  });
  layout->addWidget(password_);
  passwordError_ = fieldMessage();
  layout->addWidget(passwordError_);
  layout->addSpacing(10);

  forgetLink_ =
      new TextLink(QStringLiteral("Forget password?"), [this] { openWebPage(QStringLiteral("/password-reset")); });
  applyTextStyle(forgetLink_, {fonts::nunito, 12, 400, colors::textSecondary});
  layout->addWidget(forgetLink_, 0, Qt::AlignRight);
  layout->addSpacing(22);

  loginButton_ = new PrimaryButton([this] { launchDetached(submitLogin()); },
                                   ButtonDesign{QStringLiteral("Login"), kLoginIcon, false, std::nullopt, 58, 20, 18});
  layout->addWidget(loginButton_);
  setTabOrder(username_, password_);
  return form;
}

QWidget* LoginPage::buildSignUpPanel() {
  auto* panel = new QWidget;
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 24, 0, 24);
  layout->setSpacing(20);
  auto* text =
      styledLabel(QStringLiteral("Create your account on the web"), {fonts::nunito, 14, 400, colors::textSecondary});
  text->setAlignment(Qt::AlignCenter);
  layout->addWidget(text);
  signUpButton_ =
      new PrimaryButton([this] { openWebPage(QStringLiteral("/register")); },
                        ButtonDesign{QStringLiteral("Sign Up"), kSignUpIcon, false, std::nullopt, 56, 20, 18});
  layout->addWidget(signUpButton_);
  return panel;
}

SlideDirection LoginPage::slideDirectionFor(bool isLoginMode) {
  // Login slides left and sign-up slides right, matching the switch, whose login half is on the
  // left.
  return isLoginMode ? SlideDirection::left : SlideDirection::right;
}

void LoginPage::setLoginMode(bool isLoginMode) {
  // Keeps the stored mode, the switch's thumb and the visible panel in step; the switch calls this
  // and never changes itself.
  isLoginMode_ = isLoginMode;
  switch_->setLoginMode(isLoginMode);
  panels_->showPanel(isLoginMode ? QStringLiteral("login") : QStringLiteral("signup"), slideDirectionFor(isLoginMode));
}

void LoginPage::setLoading(bool loading) {
  loading_ = loading;
  username_->setEnabled(!loading);
  password_->setEnabled(!loading);
  loginButton_->setBusy(loading);
  // While loading, the switch loses its callback, so it ignores taps and reports itself
  // unavailable; leaving the loading state gives it back.
  if (loading) {
    switch_->setOnChanged(nullptr);
  } else {
    switch_->setOnChanged([this](bool mode) { setLoginMode(mode); });
  }
}

QString LoginPage::usernameMessage() const { return usernameError_->text(); }
QString LoginPage::passwordMessage() const { return passwordError_->text(); }

bool LoginPage::validate() {
  const QString user = username_->text();
  const QString password = password_->text();
  // A username of only whitespace counts as empty; the password is checked exactly as typed.
  setMessage(usernameError_, user.trimmed().isEmpty() ? QStringLiteral("Enter username") : QString());
  setMessage(passwordError_, password.isEmpty() ? QStringLiteral("Enter password") : QString());
  // Showing or hiding error lines changes the form's height, so the panel switcher is asked to lay
  // out again.
  panels_->updateGeometry();
  return usernameError_->text().isEmpty() && passwordError_->text().isEmpty();
}

QCoro::Task<void> LoginPage::submitLogin() {
  if (loading_ || !validate()) return alreadyDone();
  // The username is trimmed, as in validate; the password is sent exactly as typed.
  const QString username = username_->text().trimmed();
  const QString password = password_->text();
  setLoading(true);
  // The request holds a QPointer to the stores, not the page, so it does not touch a destroyed
  // page.
  QCoro::Task<std::optional<QString>> answered =
      requestLoginToken(AppRoot::storesOf(this), username, std::move(password));
  return continueIn(
      this, std::move(answered),
      [this, username](std::optional<QString> loginToken) {
        // Loading ends before the visibility check, so the fields are usable again when the page
        // is shown later.
        setLoading(false);
        if (!isShown()) return;
        QPointer<LoginPage> login(this);
        // Not a coroutine itself: its captures would not outlive the copy of the callback that
        // started it.
        auto onVerified = [login, username](QString token, std::optional<QString> refreshToken) {
          return completeLoginOf(login, username, std::move(token), std::move(refreshToken));
        };
        // The TOTP page gets the token, which may be absent, and a callback that finishes the
        // login through this page if it still exists.
        navigator()->push(new TotpVerificationPage(std::move(loginToken), std::move(onVerified)));
      },
      [this](std::exception_ptr error) {
        // A page that is no longer shown reports nothing.
        if (!isShown()) return;
        showLoginError(displayText(errorMessageOf(error), LineBreaks::Keep));
        setLoading(false);
        // While the fields were disabled the focus moved on to the link below them; it goes back
        // to the password, the field to fix, so Enter submits again.
        password_->setFocus(Qt::OtherFocusReason);
      });
}

void LoginPage::showLoginError(const QString& message) {
  SnackBarOptions options;
  options.text = message;
  options.background = colors::cardFill;
  options.textColor = colors::white;
  options.durationMs = 3000;
  // Floating with its own margin and radius, so the error appears as a card above the bottom edge.
  options.floating = true;
  options.cornerRadius = 12;
  options.margin = 16;
  showSnackBar(this, options);
}

QCoro::Task<void> LoginPage::completeLogin(QString username, QString token, std::optional<QString> refreshToken) {
  StoreContainer* stores = AppRoot::storesOf(this);
  // Without stores the task ends at once and the TOTP page stays where it is.
  if (!stores) return alreadyDone();
  // Named, not a braced temporary inside a call: GCC 12 destroys such temporaries twice.
  Session session{username, std::move(token)};
  return continueIn(
      this, saveSessionOf(stores, std::move(session), std::move(refreshToken)),
      [this, username] {
        // On success the whole stack becomes the home shell, so there is no way back to the login
        // or TOTP pages.
        if (isShown() && navigator()) navigator()->replaceAll(new HomeShell(username));
      },
      [](std::exception_ptr) {
        // Not reported: the TOTP page stays as it is and the session is not complete.
      });
}

void LoginPage::openWebPage(const QString& path) {
  try {
    StoreContainer* stores = AppRoot::storesOf(this);
    if (!stores) return;
    // Only the path comes from the caller; the base URL's query and fragment are cleared, so
    // /register opens on the service's own host.
    QUrl url = stores->apiClientProvider().read().settings().serviceBaseUrl;
    url.setPath(path);
    url.setQuery(QString());
    url.setFragment(QString());
    QDesktopServices::openUrl(url);
  } catch (...) {
    // A page that cannot be opened is not reported.
  }
}

void LoginPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A diagonal gradient from the top-left to the bottom-right corner, through three stops.
  QLinearGradient gradient(QPointF(0, 0), QPointF(width(), height()));
  gradient.setColorAt(0, QColor(0x16, 0x14, 0x2A));
  gradient.setColorAt(0.5, colors::backdropTop);
  gradient.setColorAt(1, colors::backdropBottom);
  p.fillRect(rect(), gradient);
}

}  // namespace palvex
