/*
 * Builds the login page over the animated background: a centred logo with stretches of 1 above and
 * 2 below, so it sits a third of the way down the free height; an unreadable asset leaves the
 * label empty.
 */
#include "app/LoginPage.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/Assets.h"
#include "controls/AnimatedBackground.h"

namespace palvex {

LoginPage::LoginPage(QWidget* parent) : Page(parent) {
  AnimatedBackground::fillBehind(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  auto* logo = new QLabel;
  logo->setAlignment(Qt::AlignCenter);
  const QPixmap pm = logoPixmap(devicePixelRatioF());
  if (!pm.isNull()) logo->setPixmap(pm);
  layout->addStretch(1);
  layout->addWidget(logo);
  layout->addStretch(2);
}

}  // namespace palvex
