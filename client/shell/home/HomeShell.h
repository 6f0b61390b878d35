#pragma once

#include <QCoro/QCoroTask>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <tuple>

#include "app/Page.h"
#include "controls/Icons.h"
#include "controls/PaintCache.h"

class QLabel;
class QVariantAnimation;

namespace palvex {

class Spinner;
class StoreContainer;

// The floating bar of the three tabs: a highlight that slides under the selected item, items
// that grow when selected, and the unread dot on NOTIFICATIONS.
class BottomNavBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kContentHeight = 45;
  static constexpr int kPadding = 6;

  explicit BottomNavBar(int selected, QWidget* parent = nullptr);
  void setSelected(int index);
  int selected() const { return selected_; }
  void setDotShown(bool shown);
  bool isDotShown() const { return dot_; }
  // Left edge of the highlight as a fraction of the width (0, 1/3 or 2/3 at rest).
  qreal highlightPosition() const { return highlight_; }
  qreal itemScale(int index) const { return scales_[index]; }
  QRect itemRect(int index) const;
  QSize sizeHint() const override { return {400, kContentHeight + 2 * kPadding}; }

 signals:
  void tapped(int index);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  void paintBar(QPaintDevice& target);

  int selected_;
  bool dot_ = false;
  qreal highlight_;
  qreal scales_[3];
  // The bar as last painted, with what it shows (selection, dot, highlight, item scales).
  PaintCache<std::tuple<int, bool, qreal, qreal, qreal, qreal>> painting_;
  QVariantAnimation* slide_;
  QVariantAnimation* scale_[3];
};

// One entry of a popup menu: its content in a tap area; a tap closes the menu with `value`.
class UserMenuEntry : public QWidget {
  Q_OBJECT
 public:
  UserMenuEntry(QString value, QWidget* child, QWidget* parent = nullptr);
  const QString& value() const { return value_; }

 signals:
  void chosen(const QString& value);

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  QString value_;
  bool hovered_ = false;
  bool pressed_ = false;
};

// A popup menu over the whole window; a tap outside it closes it without a result.
class PopupMenu : public QWidget {
  Q_OBJECT
 public:
  PopupMenu(QWidget* window, QPoint topLeft, const QList<UserMenuEntry*>& entries);
  void dismiss();
  QWidget* panel() const { return panel_; }

 signals:
  void closedWith(const std::optional<QString>& value);

 protected:
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  void finish(const std::optional<QString>& value);
  QWidget* panel_;
  bool done_ = false;
};

// The body of the shell: swaps tab pages with a cross-fade.
class TabSwitcher : public QWidget {
  Q_OBJECT
 public:
  explicit TabSwitcher(QWidget* parent = nullptr);
  void setPage(QWidget* page, bool animate);
  QWidget* page() const { return page_; }
  bool isFading() const;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QPointer<QWidget> page_;
  QPixmap leaving_;
  qreal leavingOpacity_ = 0;
  QVariantAnimation* fade_;
};

// The signed-in home: header with balance and user menu, the three tabs and their bar.
class HomeShell : public Page {
  Q_OBJECT
 public:
  explicit HomeShell(QString username, QWidget* parent = nullptr);
  ~HomeShell() override;

  const QString& username() const { return username_; }
  int tabIndex() const { return tabIndex_; }
  bool signingOut() const { return signingOut_; }

  // A tap on tab `index`: select it, then refresh it.
  void tapTab(int index);
  void refreshHome();
  QCoro::Task<void> refreshUnreadCount();
  QCoro::Task<void> openSendPage();
  QCoro::Task<void> openReceivePage();
  QCoro::Task<void> signOutToLogin();
  void showUserMenu();

  QWidget* currentTab() const;
  BottomNavBar* navBar() const { return nav_; }
  QWidget* balanceCard() const { return balanceCard_; }
  QWidget* userCard() const { return userCard_; }
  QString balanceText() const;  // "" while the spinner shows
  PopupMenu* openMenu() const { return menu_; }

 protected:
  bool event(QEvent*) override;
  bool eventFilter(QObject*, QEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void attach();
  QWidget* pageForTab(int index);
  void showBalance();
  void layoutNav();
  QCoro::Task<void> openPage(Page* page);

  QString username_;
  QPointer<StoreContainer> stores_;
  int tabIndex_ = 1;
  bool signingOut_ = false;
  bool attached_ = false;
  bool firstFrameDone_ = false;
  QWidget* balanceCard_ = nullptr;
  QWidget* userCard_ = nullptr;
  Spinner* balanceSpinner_ = nullptr;
  QLabel* balance_ = nullptr;
  TabSwitcher* body_ = nullptr;
  BottomNavBar* nav_ = nullptr;
  QPointer<PopupMenu> menu_;
  QWidget* backdrop_ = nullptr;
};

}  // namespace palvex
