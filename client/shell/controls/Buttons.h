#pragma once

#include <QCoro/QCoroTask>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <tuple>

#include "controls/Icons.h"
#include "controls/PaintCache.h"

class QVariantAnimation;

namespace palvex {

class DropShadow;
class SpinnerClock;

// Look and sizes that every screen sets for its button.
struct ButtonDesign {
  QString label;
  std::optional<Icon> icon{};
  bool busy = false;
  // Absent or infinite: the full width the layout offers.
  std::optional<qreal> width{};
  qreal height = 56;
  qreal iconSize = 24;
  qreal fontSize = 18;
};

// What the two buttons share: the gradient bar, its glow, the hover sheen and the press scale.
class GlowButton : public QWidget {
  Q_OBJECT
 public:
  const ButtonDesign& design() const { return design_; }
  void setBusy(bool busy);
  void setLabel(const QString& label);

  bool isHovered() const { return hovered_; }
  bool isPressed() const { return pressed_; }
  virtual bool isWorking() const = 0;
  // Whether pointer events reach the hover, press and tap handling.
  virtual bool acceptsPointer() const = 0;

  qreal sheenValue() const;
  bool isSheenRunning() const;
  qreal glowTarget() const { return hovered_ ? 1.0 : 0.0; }
  qreal scaleTarget() const { return pressed_ ? 0.97 : 1.0; }
  qreal currentScale() const { return scale_; }
  qreal currentGlow() const { return glow_; }
  // Opacity of the whole button: 40 % while a PrimaryButton is disabled.
  virtual qreal contentOpacity() const { return 1.0; }

  ~GlowButton() override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  GlowButton(ButtonDesign design, QWidget* parent);
  virtual void tapped() = 0;
  void refreshWorking();

  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void setPressed(bool pressed);
  void updateGlow();

  ButtonDesign design_;
  bool hovered_ = false;
  bool pressed_ = false;
  qreal scale_ = 1.0;
  qreal glow_ = 0.0;
  bool sheenForward_ = true;
  QVariantAnimation* sheen_;
  QVariantAnimation* glowAnimation_;
  QVariantAnimation* scaleAnimation_;
  QPointer<DropShadow> shadow_;
  SpinnerClock* spinner_;
  // The gradient bar, drawn once per size: pages repaint their buttons on every backdrop frame.
  QPixmap face_;
  // The icon and label as last painted at rest, with what they show.
  PaintCache<std::tuple<QString, std::optional<Icon>, qreal, qreal>> content_;
};

// The ordinary action button: the screen passes its callback and its own busy flag.
class PrimaryButton : public GlowButton {
  Q_OBJECT
 public:
  PrimaryButton(std::function<void()> onPressed, ButtonDesign design, QWidget* parent = nullptr);
  void setOnPressed(std::function<void()> onPressed);

  bool isEnabledForInput() const { return onPressed_ && !design().busy; }
  bool isWorking() const override { return design().busy; }
  bool acceptsPointer() const override { return isEnabledForInput(); }
  qreal contentOpacity() const override { return isEnabledForInput() ? 1.0 : 0.4; }

 protected:
  void tapped() override;

 private:
  std::function<void()> onPressed_;
};

// Runs an asynchronous callback itself and shows itself working until it has finished.
class SecondaryButton : public GlowButton {
  Q_OBJECT
 public:
  using Action = std::function<QCoro::Task<void>()>;
  SecondaryButton(Action onPressed, ButtonDesign design, QWidget* parent = nullptr);
  void setOnPressed(Action onPressed);

  bool isRunning() const { return running_; }
  bool isWorking() const override { return design().busy || running_; }
  bool acceptsPointer() const override { return true; }

 protected:
  void tapped() override;

 private:
  Action onPressed_;
  bool running_ = false;
};

}  // namespace palvex
