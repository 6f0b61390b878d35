#pragma once

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

class QVariantAnimation;

namespace palvex {

// The side from which the entering panel slides in.
enum class SlideDirection { left, right };
QString toString(SlideDirection direction);

// Shows one keyed panel at a time; a change of key cross-fades the panels while the entering
// one slides in from 0.3 of its width on the given side and the leaving one slides out to it.
class ModePanelSwitcher : public QWidget {
  Q_OBJECT
 public:
  explicit ModePanelSwitcher(QWidget* parent = nullptr);

  // Takes ownership of `panel`. The first panel shows at once; the same key changes nothing.
  void addPanel(const QString& key, QWidget* panel);
  void showPanel(const QString& key, SlideDirection direction);

  QString currentKey() const { return currentKey_; }
  QWidget* panel(const QString& key) const;
  bool isTransitioning() const;
  void finishTransition();
  // The switcher's animation value and, for that value, a panel's opacity and its horizontal
  // offset as a fraction of its width.
  qreal progress() const { return progress_; }
  static qreal panelOpacity(qreal animationValue);
  static qreal panelOffset(qreal animationValue, SlideDirection direction);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  int panelHeight(QWidget* panel, int width) const;
  void layoutPanels();

  QList<QPair<QString, QWidget*>> panels_;
  QString currentKey_;
  QPointer<QWidget> leaving_;
  QPixmap leavingShot_;
  QPixmap enteringShot_;
  SlideDirection direction_ = SlideDirection::left;
  qreal progress_ = 1;
  QVariantAnimation* animation_;
};

}  // namespace palvex
