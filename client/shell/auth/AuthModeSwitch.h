#pragma once

#include <QWidget>
#include <functional>

class QVariantAnimation;

namespace palvex {

// The two-segment switch between the login form ("Log In") and the sign-up panel ("Sign Up").
class AuthModeSwitch : public QWidget {
  Q_OBJECT
 public:
  using OnChanged = std::function<void(bool isLoginMode)>;

  explicit AuthModeSwitch(bool isLoginMode = true, QWidget* parent = nullptr);

  bool isLoginMode() const { return isLoginMode_; }
  void setLoginMode(bool isLoginMode);
  // Without a callback the switch ignores taps.
  void setOnChanged(OnChanged onChanged) { onChanged_ = std::move(onChanged); }
  bool acceptsTaps() const { return bool(onChanged_); }

  qreal thumbWidth() const;
  // Left edge of the thumb as it is drawn now, in widget coordinates.
  qreal thumbLeft() const;
  bool isMoving() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  // What a tap on one half does: "Log In" (true) or "Sign Up" (false).
  void choose(bool login);
  bool isLoginMode_;
  qreal position_;  // 0: the left half, 1: the right half
  OnChanged onChanged_;
  QVariantAnimation* move_;
};

}  // namespace palvex
