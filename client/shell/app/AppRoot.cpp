/*
 * Builds the window's root widget. The navigator, snack-bar host and dialog host are created as
 * children in that order, so each later one stacks above the earlier ones, and every resize
 * stretches all three over the whole root. Pages find the shared stores through storesOf, and the
 * first paint schedules a logo preload.
 */
#include "app/AppRoot.h"

#include <QEvent>
#include <QLocale>
#include <QPainter>
#include <QTimer>

#include "app/Assets.h"
#include "app/DialogHost.h"
#include "app/LoginPage.h"
#include "app/PageNavigator.h"
#include "app/SnackBarHost.h"
#include "controls/Accessibility.h"
#include "controls/Theme.h"

namespace palvex {

AppRoot::AppRoot(StoreContainer& stores, QWidget* parent)
    : QWidget(parent),
      stores_(stores),
      navigator_(new PageNavigator(this)),
      snackBars_(new SnackBarHost(this)),
      dialogs_(new DialogHost(this)) {
  // Every paint fills the whole rect with black, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setPalette(appTheme().palette);
  // English (United States) is the one locale, whatever the system's setting.
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  QLocale::setDefault(english);
  setLocale(english);
  navigator_->push(new LoginPage, PageTransition::None);
  // A modal dialog holds the keyboard as it holds the pointer.
  keepKeyboardIn(dialogs_, [this]() -> QWidget* { return dialogs_->top() ? dialogs_->top()->content() : nullptr; });
}

StoreContainer* AppRoot::storesOf(const QWidget* widget) {
  // Walks up the parents first. A widget that is not under the root falls back to a search of its
  // top-level window for an AppRoot child.
  for (auto* w = const_cast<QWidget*>(widget); w; w = w->parentWidget()) {
    if (auto* root = qobject_cast<AppRoot*>(w)) return &root->stores();
  }
  const QWidget* top = widget ? widget->window() : nullptr;
  auto* root = top ? top->findChild<AppRoot*>() : nullptr;
  return root ? &root->stores() : nullptr;
}

void AppRoot::resizeEvent(QResizeEvent*) {
  navigator_->setGeometry(rect());
  snackBars_->setGeometry(rect());
  dialogs_->setGeometry(rect());
}

void AppRoot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}

bool AppRoot::event(QEvent* e) {
  const bool handled = QWidget::event(e);
  if (e->type() == QEvent::Paint && !firstFrameDone_) {
    firstFrameDone_ = true;
    // After the first frame, so the preload never delays it.
    QTimer::singleShot(0, this, [this] { preloadLogo(devicePixelRatioF()); });
  }
  return handled;
}

}  // namespace palvex
