#pragma once

#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>

namespace palvex {
class SenderTransferPage;
}

namespace palvex::shots {

// One picture: a widget built with fixture data, shown offscreen at `size` and grabbed.
struct Shot {
  QString name;
  QSize size;
  std::function<QWidget*()> make;
  // Runs after the widget is shown and laid out, e.g. to hover a button or advance time.
  std::function<void(QWidget*)> prepare;
  // For what changes while it is shown (a dialog that runs, progresses and ends): one picture
  // per state, named `name` + "_" + the state's name, each state reached from the one before
  // by its step. Empty: one picture after `prepare`.
  struct State {
    QString name;
    std::function<void(QWidget*)> step;
  };
  QList<State> states{};
};

void add(Shot shot);

// Registers shots from any source file of the tool: `static Registrar r([] { add(...); });`
struct Registrar {
  explicit Registrar(std::function<void()> registerShots);
};

// An application root on stores of its own with nobody signed in, so the lists fail at once
// with "Not logged in" and nothing reaches the network.
QWidget* signedOutRoot();

// A dark page-like surface with the given children laid out top to bottom.
QWidget* sheet(const QList<QWidget*>& children, int spacing = 16);

// Runs the event loop until `done`, however long a busy machine takes (a minute at most).
void until(const std::function<bool()>& done);
// Whether an engine run that a sender's page started is still going: it holds a copy of the
// page's host until it ends.
bool engineRunsFor(const SenderTransferPage* page);

}  // namespace palvex::shots
