#pragma once

#include <QWidget>

namespace palvex {

class DialogHost;
class PageNavigator;
class SnackBarHost;

// The root of the window's view tree: the page navigator with the login page as its first
// page, the snack-bar host over it and the dialog layer over both, in the application theme.
class AppRoot : public QWidget {
  Q_OBJECT
 public:
  explicit AppRoot(QWidget* parent = nullptr);

  PageNavigator* navigator() const { return navigator_; }
  SnackBarHost* snackBars() const { return snackBars_; }
  DialogHost* dialogs() const { return dialogs_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent*) override;

 private:
  PageNavigator* navigator_;
  SnackBarHost* snackBars_;
  DialogHost* dialogs_;
  bool firstFrameDone_ = false;
};

}  // namespace palvex
