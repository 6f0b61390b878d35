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
