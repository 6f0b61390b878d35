#pragma once

#include <QWidget>
#include <optional>

#include "state/Store.h"

class QLabel;
class QStackedLayout;

namespace palvex {

class Spinner;

// What the header shows of the balance store: still loading, a balance, or a failed load.
struct BalanceView {
  enum class Kind { Loading, Value, Failure };
  Kind kind = Kind::Loading;
  qint64 value = 0;

  static BalanceView loading() { return {}; }
  static BalanceView of(qint64 v) { return {Kind::Value, v}; }
  static BalanceView failed() { return {Kind::Failure, 0}; }
  static BalanceView of(const AsyncValue<qint64>& state);
};

// The token balance on the left and the greeting on the right, each on a glass card.
class GreetingHeader : public QWidget {
  Q_OBJECT
 public:
  GreetingHeader(BalanceView balance, const QString& username, QWidget* parent = nullptr);
  // Follows the balance store: shows its state now and after every change.
  GreetingHeader(FutureStore<qint64>& balance, const QString& username, QWidget* parent = nullptr);
  void setBalance(BalanceView balance);
  void setUsername(const QString& username);

  QString balanceText() const;  // "" while loading
  QString greetingText() const;
  bool showsSpinner() const;

 private:
  QLabel* balance_;
  Spinner* spinner_;
  QLabel* greeting_;
  QWidget* balanceCard_;
  QWidget* greetingCard_;
};

}  // namespace palvex
