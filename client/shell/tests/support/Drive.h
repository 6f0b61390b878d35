#pragma once

// Driving whole application windows from a test the way a person does: clicks on what shows,
// waits for what a rebuild shows next.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

#include "RunTask.h"
#include "app/DialogHost.h"
#include "controls/AnimatedDotsText.h"
#include "controls/Buttons.h"
#include "controls/TextView.h"
#include "transfer/IncomingRequestsPage.h"
#include "transfer/SendRequestPage.h"

namespace palvex::testing {

constexpr int kDriveWaitMs = 60000;

// Runs the event loop until `task` ends and gives its value, or throws what it threw.
template <typename T>
T await(QCoro::Task<T> task) {
  return test::runSync(std::move(task), std::chrono::milliseconds(kDriveWaitMs));
}

inline QCoro::Task<bool> voidAsBool(QCoro::Task<void> task) {
  co_await task;
  co_return true;
}

template <typename W>
QList<W*> visible(QWidget* root) {
  QList<W*> out;
  for (W* w : root->findChildren<W*>())
    if (w->isVisibleTo(root->window())) out.append(w);
  return out;
}

// Widgets that a rebuild adds show from the event loop; these wait a moment for them.
template <typename W>
W* shown(QWidget* root, const std::function<bool(W*)>& match) {
  QElapsedTimer t;
  t.start();
  for (;;) {
    for (W* w : visible<W>(root))
      if (match(w)) return w;
    if (t.elapsed() > 5000) return nullptr;
    QTest::qWait(10);
  }
}

inline QPushButton* pushButton(QWidget* root, const QString& text) {
  return shown<QPushButton>(root, [&](QPushButton* b) { return b->text() == text; });
}

inline GlowButton* glowButton(QWidget* root, const QString& label) {
  return shown<GlowButton>(root, [&](GlowButton* b) { return b->design().label == label; });
}

// Without waiting, for conditions that are polled anyway.
inline bool showsTextNow(QWidget* root, const QString& text) {
  for (TextView* t : visible<TextView>(root))
    if (t->text() == text) return true;
  for (QLabel* t : visible<QLabel>(root))
    if (t->text() == text) return true;
  return false;
}

// The sent-transfer card of that transfer on a send page, shown; null when there is none.
inline SentTransferCard* sentCardOf(QWidget* page, const QString& transferId) {
  for (SentTransferCard* c : visible<SentTransferCard>(page)) {
    for (TextView* t : c->findChildren<TextView*>())
      if (t->text() == "ID: " + transferId) return c;
  }
  return nullptr;
}

// The row of that transfer in one of the four sections of the incoming requests page; null when
// the page is not that page or the row is not there.
inline TransferRow* incomingRowOf(QWidget* page, int section, const QString& transferId) {
  auto* requests = qobject_cast<IncomingRequestsPage*>(page);
  if (!requests || requests->sections().size() != 4) return nullptr;
  for (TransferRow* r : requests->sections()[section]->rows()) {
    for (TextView* t : r->findChildren<TextView*>())
      if (t->text() == "ID: " + transferId) return r;
  }
  return nullptr;
}

inline bool dialogShows(DialogHost* dialogs, const QString& text) {
  return dialogs->top() && dialogs->top()->content() && showsTextNow(dialogs->top()->content(), text);
}

inline bool showsText(QWidget* root, const QString& text) {
  return shown<TextView>(root, [&](TextView* t) { return t->text() == text; }) != nullptr;
}

// As a real click: to the innermost widget under the centre, whose parents see what it ignores.
// Lists rebuild their rows when fresh data lands, so a row is waited for until it shows before
// it is handed here; one that goes away while this waits is a failure, not a dangling pointer.
inline void click(QWidget* widget) {
  QPointer<QWidget> w(widget);
  QVERIFY(w);
  QTRY_VERIFY_WITH_TIMEOUT(!w || w->isVisible(),
                           kDriveWaitMs);  // a page that was just pushed shows from the event loop
  QVERIFY2(w, "the widget to click went away before it showed");
  const QPoint centre = w->rect().center();
  QWidget* target = w->childAt(centre);
  if (!target) target = w;
  QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(w, centre));
}

// The texts a dialog shows now: its lines, captions and buttons.
inline QSet<QString> dialogTexts(QWidget* content) {
  QSet<QString> texts;
  for (TextView* t : visible<TextView>(content)) texts.insert(t->text());
  for (QLabel* t : visible<QLabel>(content)) texts.insert(t->text());
  for (AnimatedDotsText* t : visible<AnimatedDotsText>(content)) texts.insert(t->text());
  for (GlowButton* b : visible<GlowButton>(content)) texts.insert(b->design().label);
  return texts;
}

}  // namespace palvex::testing
