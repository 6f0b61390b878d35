#pragma once

#include <QColor>
#include <QList>
#include <QWidget>
#include <optional>

class QLabel;
class QTimer;
class QVariantAnimation;

namespace palvex {

struct SnackBarOptions {
  QString text;
  std::optional<QColor> background{};  // default: the toolkit's dark grey
  int durationMs = 4000;
  bool floating = false;
  QColor textColor = Qt::white;
  std::optional<qreal> cornerRadius{};  // default: square when fixed, 4 when floating
  std::optional<int> margin{};          // floating only; default 15 at the sides, 10 below
};

// Shows snack bars one at a time at the bottom of the window; later ones wait their turn.
class SnackBarHost : public QWidget {
  Q_OBJECT
 public:
  explicit SnackBarHost(QWidget* parent = nullptr);

  void show(const SnackBarOptions& options);
  // Hides the current snack bar now; the next one in the queue follows.
  void hideCurrent();

  bool isShowing() const { return current_.has_value(); }
  std::optional<SnackBarOptions> current() const { return current_; }
  int queued() const { return int(queue_.size()); }
  QRect barRect() const;

  static SnackBarHost* of(const QWidget* widget);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void showNext();
  void layoutBar();

  QList<SnackBarOptions> queue_;
  std::optional<SnackBarOptions> current_;
  QWidget* bar_;
  QLabel* label_;
  QTimer* timer_;
  QVariantAnimation* fade_;
  bool leaving_ = false;
};

// Through the window's host, from any widget of a page.
void showSnackBar(const QWidget* context, const SnackBarOptions& options);

}  // namespace palvex
