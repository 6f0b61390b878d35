/*
 * Lays out a page with the animated background behind it and the user name centred between two
 * equal stretches, inside 24-pixel margins.
 */
#include "auth/SignedInPage.h"

#include <QLabel>
#include <QVBoxLayout>

#include "controls/AnimatedBackground.h"
#include "controls/Theme.h"

namespace palvex {

SignedInPage::SignedInPage(QString username, QWidget* parent) : Page(parent), username_(std::move(username)) {
  AnimatedBackground::fillBehind(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  auto* label = new QLabel(QStringLiteral("Signed in as %1").arg(username_));
  // Plain text, so a name that holds markup is shown exactly as typed.
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  applyTextStyle(label, {fonts::exo, 20, 600, colors::white});
  layout->addStretch(1);
  layout->addWidget(label);
  layout->addStretch(1);
}

}  // namespace palvex
