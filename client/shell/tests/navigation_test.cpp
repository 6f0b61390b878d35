/*
 * Drives an AppRoot through QtTest. Before each case, init builds a fresh root on the shared
 * StoreContainer and shows it. After each case, cleanup ends any running page transition, checks
 * the root's layout and deletes it, so every case starts with only the login page. The cases push,
 * pop and replace pages through the root's PageNavigator, watching depth, top, the shown and
 * visible flags and the closed signal. They also open blocking and dismissible dialogs on the
 * root's DialogHost, queue snack bars on its SnackBarHost and load the logo at two scales. Results
 * from coroutines are written into locals by detached tasks and polled with the QTRY macros.
 */
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QtTest>

#include "RunTask.h"
#include "app/AppRoot.h"
#include "app/Assets.h"
#include "app/DialogHost.h"
#include "app/LoginPage.h"
#include "app/Page.h"
#include "app/PageNavigator.h"
#include "app/SnackBarHost.h"
#include "controls/Async.h"
#include "controls/Theme.h"
#include "state/StoreContainer.h"
#include "support/LayoutCheck.h"

using namespace palvex;

namespace {

// Sends a lone left-button press to the widget at the widget-local point `at`, with no matching
// release; the global position is mapped from it so that both coordinates agree.
void click(QWidget* w, QPoint at) {
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
}

// A fixed 200 by 100 dialog body gives the dialog a known box, whose centre the dismissible-dialog
// test clicks to stay inside it.
QWidget* dialogContent() {
  auto* content = new DialogFrame(new QLabel("Working"));
  content->setFixedSize(200, 100);
  return content;
}

}  // namespace

class NavigationTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before each case. The window is shown and its exposure awaited so that size and
  // visibility checks see real geometry; the 450 width is what the snack bar test compares the bar
  // against.
  void init() {
    root = new AppRoot(stores);
    root->resize(450, 800);
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root));
  }
  // Runs after each case, even a failed one. QVERIFY2 comes only after the delete, so the root is
  // freed even when the layout check fails.
  void cleanup() {
    // What the test left on screen is whole, once any page transition has ended.
    root->navigator()->finishTransition();
    // A short spin lets queued layout work and deferred deletions run before the layout check.
    QTest::qWait(20);
    const QStringList layout = uitest::layoutProblems(root);
    delete root;
    QVERIFY2(layout.isEmpty(), qPrintable(layout.join('\n')));
  }

  void startsWithTheLoginPageAlone() {
    QCOMPARE(root->navigator()->depth(), 1);
    QVERIFY(qobject_cast<LoginPage*>(root->navigator()->top()));
    QVERIFY(root->navigator()->top()->isShown());
    // The locale must be en_US both on the root and as the process default.
    QCOMPARE(root->locale().name(), QString("en_US"));
    QCOMPARE(QLocale().name(), QString("en_US"));
    // Pages reach the stores through AppRoot::storesOf, which must give back the same container
    // the root was built on.
    QCOMPARE(AppRoot::storesOf(root->navigator()->top()), &stores);
  }

  // Each row reruns the case below once, so Standard, SlideUp and None are all covered.
  void pushAndPopKeepTheStackAndTheShownFlag_data() {
    QTest::addColumn<PageTransition>("transition");
    QTest::newRow("standard") << PageTransition::Standard;
    QTest::newRow("slide up") << PageTransition::SlideUp;
    QTest::newRow("none") << PageTransition::None;
  }

  void pushAndPopKeepTheStackAndTheShownFlag() {
    QFETCH(PageTransition, transition);
    PageNavigator* nav = root->navigator();
    Page* first = nav->top();
    // Held in a QPointer because the navigator releases the page after popping it, and the test
    // waits for the pointer to turn null.
    QPointer<Page> second = new Page;
    nav->push(second, transition);
    QCOMPARE(nav->depth(), 2);
    QCOMPARE(nav->top(), second.data());
    QVERIFY(second->isShown());
    QVERIFY(first->isShown());  // covered, still on the stack
    QCOMPARE(PageNavigator::of(second), nav);
    // Visibility is checked only after the transition ends, since both pages may be on screen
    // while it runs.
    QTRY_VERIFY(!nav->isTransitioning());
    QVERIFY(!first->isVisible());
    QVERIFY(second->isVisible());

    QSignalSpy closed(second.data(), &Page::closed);
    // Pop clears the shown flag at once. The closed spy is read only after the wait, so the check
    // holds whether closed fires at once or when the transition ends.
    nav->pop(QVariant(42));
    QVERIFY(!second->isShown());
    QCOMPARE(nav->top(), first);
    QTRY_VERIFY(!nav->isTransitioning());
    QCOMPARE(closed.size(), 1);
    QCOMPARE(closed.first().first().toInt(), 42);
    QTRY_VERIFY(second.isNull());  // released once it has left
    QVERIFY(first->isVisible());
    // The free isShown takes a QPointer; on the null pointer left by the released page it gives
    // false.
    QVERIFY(isShown(QPointer<Page>(first)));
    QVERIFY(!isShown(second));
  }

  // The bottom page is never popped: depth stays 1 and the page stays shown.
  void popOnTheLastPageDoesNothing() {
    PageNavigator* nav = root->navigator();
    nav->pop();
    QCOMPARE(nav->depth(), 1);
    QVERIFY(nav->top()->isShown());
  }

  // The detached coroutine writes the pop result into `result` through a reference. The QTRY waits
  // below keep this frame alive until the write happens.
  void pushAndWaitCompletesWithThePopResult() {
    PageNavigator* nav = root->navigator();
    auto* page = new Page;
    std::optional<QVariant> result;
    launchDetached([](PageNavigator* nav, Page* page, std::optional<QVariant>& out) -> QCoro::Task<void> {
      out = co_await nav->pushAndWait(page, PageTransition::SlideUp);
    }(nav, page, result));
    QVERIFY(!result);
    // The result comes once the leaving transition has run, which a busy machine may take long for.
    QTRY_VERIFY_WITH_TIMEOUT(!nav->isTransitioning(), 60000);
    // popPage names the page to close rather than taking whatever is on top.
    nav->popPage(page, QString("done"));
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 60000);
    QCOMPARE(result->toString(), QString("done"));
  }

  // replaceAll discards both the login page and the pushed page, closing the pushed one once. The
  // new page becomes the only one, so a later pop leaves it in place.
  void replaceAllLeavesOnlyTheNewPage() {
    PageNavigator* nav = root->navigator();
    QPointer<Page> login = nav->top();
    QPointer<Page> middle = new Page;
    nav->push(middle, PageTransition::None);
    QSignalSpy middleClosed(middle.data(), &Page::closed);
    auto* home = new Page;
    nav->replaceAll(home);
    // The pages below stop counting as shown at once, before the transition ends.
    QVERIFY(!login->isShown());
    QVERIFY(!middle->isShown());
    QCOMPARE(nav->depth(), 1);
    QCOMPARE(nav->top(), home);
    QTRY_VERIFY(login.isNull() && middle.isNull());
    QCOMPARE(middleClosed.size(), 1);
    nav->pop();
    QCOMPARE(nav->top(), home);
  }

  // Pushing b while a is still animating in must not break the stack: it ends as login, a, b, and
  // only b is visible once things settle.
  void aNewPushFinishesTheRunningTransition() {
    PageNavigator* nav = root->navigator();
    auto* a = new Page;
    auto* b = new Page;
    nav->push(a);
    // The default push animates, unlike the None pushes elsewhere, so a transition is running
    // here.
    QVERIFY(nav->isTransitioning());
    nav->push(b);
    QCOMPARE(nav->depth(), 3);
    QTRY_VERIFY(!nav->isTransitioning());
    QVERIFY(!a->isVisible());
    QVERIFY(b->isVisible());
  }

  // Neither a press at (5, 5) outside the dialog nor Escape closes a blocking dialog. Only
  // closeDialog on its page does, emitting finished once with an optional that holds the given
  // value.
  void blockingDialogIgnoresTapsOutside() {
    Page* page = root->navigator()->top();
    DialogRoute* route = showBlockingDialog(page, dialogContent());
    QVERIFY(route);
    QSignalSpy finished(route, &DialogRoute::finished);
    DialogHost* host = root->dialogs();
    QCOMPARE(host->count(), 1);
    click(host, QPoint(5, 5));
    QTest::keyClick(host, Qt::Key_Escape);
    QCOMPARE(host->count(), 1);
    QCOMPARE(finished.size(), 0);
    closeDialog(page, QVariant(true));
    QCOMPARE(host->count(), 0);
    QCOMPARE(finished.size(), 1);
    // finished carries a std::optional<QVariant>; here it holds true because closeDialog passed a
    // result.
    QCOMPARE(finished.first().first().value<std::optional<QVariant>>()->toBool(), true);
  }

  // execDialog is the dismissible path. A tap on the content keeps the dialog open, a tap outside
  // closes it, and the awaited optional comes back empty, which tells dismissal apart from a
  // result.
  void dismissibleDialogClosesWithoutResultOnATapOutside() {
    Page* page = root->navigator()->top();
    // The outer optional marks that the task finished; the inner one is the dialog's result.
    std::optional<std::optional<QVariant>> result;
    launchDetached([](Page* page, std::optional<std::optional<QVariant>>& out) -> QCoro::Task<void> {
      out = co_await execDialog(page, dialogContent());
    }(page, result));
    DialogHost* host = root->dialogs();
    QCOMPARE(host->count(), 1);
    // A tap on the dialog itself keeps it open.
    click(host, host->top()->content()->geometry().center());
    QCOMPARE(host->count(), 1);
    click(host, QPoint(5, 5));
    QCOMPARE(host->count(), 0);
    QTRY_VERIFY(result.has_value());
    QVERIFY(!result->has_value());
  }

  // A dialog open when its window goes ends as dismissed: what waits for it resumes.
  void dialogOpenWhenItsWindowGoesEndsItsWait() {
    // The task is held rather than detached, so the test can poll isReady and then unwrap it with
    // runSync.
    QCoro::Task<std::optional<QVariant>> waiting = execDialog(root->navigator()->top(), dialogContent());
    QCOMPARE(root->dialogs()->count(), 1);
    // Deleting the root takes its dialog host down with a dialog still open. A new root is made so
    // that cleanup has one to check and delete.
    delete root;
    root = new AppRoot(stores);
    QTRY_VERIFY(waiting.isReady());
    // A dismissed dialog reports an empty optional.
    QCOMPARE(test::runSync(std::move(waiting)), std::optional<QVariant>());
  }

  void dialogsCloseWithTheirPage_data() {
    QTest::addColumn<bool>("replace");
    QTest::newRow("pop") << false;
    QTest::newRow("replace all") << true;
  }

  // A dialog opened on a page finishes without a result as soon as that page leaves, by pop or by
  // replaceAll, before the leaving transition ends.
  void dialogsCloseWithTheirPage() {
    QFETCH(bool, replace);
    PageNavigator* nav = root->navigator();
    auto* page = new Page;
    nav->push(page);
    // Ending the push transition here means the later isTransitioning check sees only the leaving
    // transition.
    nav->finishTransition();
    DialogRoute* route = showBlockingDialog(page, dialogContent());
    QSignalSpy finished(route, &DialogRoute::finished);
    if (replace) {
      nav->replaceAll(new Page);
    } else {
      nav->pop();
    }
    // At once, while the page is still leaving.
    QVERIFY(nav->isTransitioning());
    QCOMPARE(finished.size(), 1);
    QVERIFY(!finished.first().first().value<std::optional<QVariant>>().has_value());
    QCOMPARE(root->dialogs()->count(), 0);
  }

  // Snack bars queue: the second waits while the first shows for 300 ms. The first spans the full
  // 450 width, and the floating second is inset so that it starts at x 15. Each wait is bounded at
  // 2000 ms.
  void snackBarsShowOneAtATimeForTheirDuration() {
    SnackBarHost* host = root->snackBars();
    showSnackBar(root->navigator()->top(), {.text = "first", .background = colors::red, .durationMs = 300});
    showSnackBar(root->navigator()->top(),
                 {.text = "second", .background = colors::green, .durationMs = 300, .floating = true});
    QVERIFY(host->isShowing());
    QCOMPARE(host->current()->text, QString("first"));
    QCOMPARE(host->queued(), 1);
    QCOMPARE(host->barRect().width(), 450);
    // current() is checked for null because there may be a gap between two bars.
    QTRY_COMPARE_WITH_TIMEOUT(host->current() ? host->current()->text : QString(), QString("second"), 2000);
    QCOMPARE(host->barRect().left(), 15);
    QTRY_VERIFY_WITH_TIMEOUT(!host->isShowing(), 2000);
  }

  // The 2.0 variant has twice the pixels but the same device-independent size, so both draw at one
  // on-screen size.
  void logoLoadsInBothVariants() {
    const QPixmap one = logoPixmap(1.0);
    const QPixmap two = logoPixmap(2.0);
    QVERIFY(!one.isNull());
    QVERIFY(!two.isNull());
    QCOMPARE(two.width(), one.width() * 2);
    QCOMPARE(two.deviceIndependentSize(), one.deviceIndependentSize());
  }

 private:
  // Shared by every case; each root is built on it.
  StoreContainer stores;
  // Built for each case by init and deleted by cleanup.
  AppRoot* root = nullptr;
};

QTEST_MAIN(NavigationTest)
#include "navigation_test.moc"
