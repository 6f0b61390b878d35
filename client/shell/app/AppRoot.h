#pragma once

#include <QWidget>

namespace palvex {

class DialogHost;
class PageNavigator;
class SnackBarHost;
class StoreContainer;

// The root of the window's view tree: the page navigator with the login page as its first
// page, the snack-bar host over it and the dialog layer over both, in the application theme.
// The state stores come from the scope it is placed in.
class AppRoot : public QWidget {
  Q_OBJECT
 public:
  explicit AppRoot(StoreContainer& stores, QWidget* parent = nullptr);

  StoreContainer& stores() const { return stores_; }
  // The stores of the window that holds `widget`; every page reaches them this way.
  static StoreContainer* storesOf(const QWidget* widget);

  PageNavigator* navigator() const { return navigator_; }
  SnackBarHost* snackBars() const { return snackBars_; }
  DialogHost* dialogs() const { return dialogs_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent*) override;

 private:
  StoreContainer& stores_;
  PageNavigator* navigator_;
  SnackBarHost* snackBars_;
  DialogHost* dialogs_;
  bool firstFrameDone_ = false;
};

}  // namespace palvex
