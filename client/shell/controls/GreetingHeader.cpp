/*
 * Builds a header row with two glass cards: the token balance on the left and a greeting on the
 * right. The balance shows a spinner while loading, a number once known, and a dimmed "?" after a
 * failed load. Every update tells accessibility that the card's name changed. The second
 * constructor subscribes to a FutureStore and passes each of its states through BalanceView::of
 * into setBalance.
 */
#include "controls/GreetingHeader.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>

#include "controls/Accessibility.h"
#include "controls/Cards.h"
#include "controls/ElidedLabel.h"
#include "controls/Icons.h"
#include "controls/InfoRow.h"
#include "controls/Spinner.h"
#include "controls/Theme.h"
#include "format/DisplayText.h"

namespace palvex {

namespace {
constexpr Icon kTokenIcon = Icons::token;
constexpr Icon kPersonIcon = Icons::personOutline;
}  // namespace

GreetingHeader::GreetingHeader(BalanceView balance, const QString& username, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(20, 8, 20, 8);
  row->setSpacing(0);

  auto* left = new QWidget;
  auto* leftRow = new QHBoxLayout(left);
  leftRow->setContentsMargins(0, 0, 0, 0);
  leftRow->setSpacing(0);
  leftRow->addWidget(new IconView(kTokenIcon, 20, colors::primary));
  leftRow->addSpacing(8);
  spinner_ = new Spinner(20, 2, colors::primary);
  leftRow->addWidget(spinner_);
  balance_ = new QLabel;
  balance_->setTextFormat(Qt::PlainText);
  leftRow->addWidget(balance_);
  leftRow->addSpacing(4);
  auto* unit = new QLabel(QStringLiteral("tokens"));
  applyTextStyle(unit, TextStyle{fonts::nunito, 12, 400, colors::textSecondary});
  leftRow->addWidget(unit);

  auto* right = new QWidget;
  auto* rightRow = new QHBoxLayout(right);
  rightRow->setContentsMargins(0, 0, 0, 0);
  rightRow->setSpacing(0);
  rightRow->addWidget(new IconView(kPersonIcon, 20, colors::primary));
  rightRow->addSpacing(8);
  // A long name ends in an ellipsis inside its card; the balance keeps its room.
  greeting_ = new ElidedLabel;
  applyTextStyle(greeting_, TextStyle{fonts::exo, 16, 600, colors::white});
  rightRow->addWidget(greeting_);

  balanceCard_ = new GlassCard(left);
  greetingCard_ = new GlassCard(right);
  // Each card reads as the one line it shows ("12 tokens", "Hello, bob"); neither takes taps.
  for (QWidget* card : {balanceCard_, greetingCard_}) {
    AccessibleTraits* traits = describe(card, QAccessible::StaticText, [card] { return shownTexts(card); });
    traits->leaf = true;
  }
  // The busy flag is read through the lambda each time it is asked for, so it matches the
  // spinner's visibility at that moment.
  accessibleTraits(balanceCard_)->busy = [this] { return showsSpinner(); };
  // The balance card keeps its natural width, so when the row is short the greeting card, with its
  // eliding label, is the one that gives up room.
  balanceCard_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  row->addWidget(balanceCard_);
  row->addStretch(1);
  row->addSpacing(8);
  row->addWidget(greetingCard_);

  // Initial values go through the same setters that later updates use, so visibility, text style
  // and accessible names are set up in one place.
  setBalance(balance);
  setUsername(username);
}

// A value takes precedence over an error, and a state with neither counts as loading.
BalanceView BalanceView::of(const AsyncValue<qint64>& state) {
  if (state.hasValue()) return BalanceView::of(state.value());
  if (state.hasError()) return BalanceView::failed();
  return BalanceView::loading();
}

GreetingHeader::GreetingHeader(FutureStore<qint64>& balance, const QString& username, QWidget* parent)
    : GreetingHeader(BalanceView::loading(), username, parent) {
  // The QPointer turns null if the store is destroyed before this header, and the callback then
  // does nothing.
  QPointer<FutureStore<qint64>> store(&balance);
  balance.watch(this, [this, store] {
    if (store) setBalance(BalanceView::of(store->state()));
  });
  // Shows the store's current state at once, without waiting for its first change.
  setBalance(BalanceView::of(balance.state()));
}

void GreetingHeader::setBalance(BalanceView balance) {
  const bool loading = balance.kind == BalanceView::Kind::Loading;
  spinner_->setVisible(loading);
  balance_->setVisible(!loading);
  // While loading, the hidden label keeps whatever text it had; only a value or a failure replaces
  // it.
  QColor colour = colors::white;
  if (balance.kind == BalanceView::Kind::Failure) {
    colour.setAlphaF(0.7f);
    balance_->setText(QStringLiteral("?"));
  } else if (balance.kind == BalanceView::Kind::Value) {
    balance_->setText(QString::number(balance.value));
  }
  applyTextStyle(balance_, TextStyle{fonts::exo, 18, 700, colour});
  accessibleNameChanged(balanceCard_);
}

void GreetingHeader::setUsername(const QString& username) {
  greeting_->setText(QStringLiteral("Hello, ") + displayText(username));
  accessibleNameChanged(greetingCard_);
}

// Empty while the spinner stands in for the label, even though the hidden label may still hold an
// earlier number.
QString GreetingHeader::balanceText() const { return balance_->isVisibleTo(this) ? balance_->text() : QString(); }

QString GreetingHeader::greetingText() const { return greeting_->text(); }

bool GreetingHeader::showsSpinner() const { return spinner_->isVisibleTo(this); }

}  // namespace palvex
