/*
 * Checks when the store types start, keep and drop builds, using builds the test ends by hand:
 * each CountingBuild run waits on a Gate signal, so it stays loading until finish() emits that
 * signal between event-loop drains. The FutureStore tests call state(), future(), refresh(),
 * invalidate() and watch() in set orders to pin down when a build starts, which result a store
 * shows while a rebuild runs, which build's result is dropped, and when watchers are called.
 * Stores that read another store through BuildScope::watch are checked to start over when that
 * store changes. NotifierStore and ValueStore get one short check each.
 */
#include <gtest/gtest.h>
#include <state/Store.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <stdexcept>

#include "AwaitTask.h"

namespace palvex {
namespace {

// Holds builds back until the test lets them finish.
class Gate : public QObject {
  Q_OBJECT
 public:
  void open() { emit opened(); }
 signals:
  void opened();
};

// Five passes of the event loop let queued steps run before the test checks, such as a new build's
// first step up to its co_await or a finished build's result reaching the store.
void drain() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A build that counts its runs and, for each run, waits for the gate and then gives the run
// number, or fails with "build N failed" when asked to.
struct CountingBuild {
  Gate gate;
  int runs = 0;
  bool fail = false;

  // The lambda captures this, so the CountingBuild must outlive every build it hands out. Both run
  // and fail are read before the co_await, so setting fail after a run has started does not change
  // that run's outcome.
  FutureStore<int>::Build build() {
    return [this](BuildScope) -> QCoro::Task<int> {
      const int run = ++runs;
      const bool failThis = fail;
      // Every waiting run resumes on the same emission, so one finish() ends all runs started so
      // far.
      co_await qCoro(&gate, &Gate::opened);
      if (failThis) throw std::runtime_error("build " + std::to_string(run) + " failed");
      co_return run;
    };
  }
  // The first drain lets builds that were just started reach the co_await; a run that has not yet
  // reached it would miss the emission. The second drain lets the results arrive.
  void finish() {
    drain();
    gate.open();
    drain();
  }
};

// The state must hold an error derived from std::exception; any other exception type propagates
// out of this helper.
QString errorOf(const AsyncValue<int>& state) {
  try {
    std::rethrow_exception(state.error());
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
}

// Building is lazy: construction runs nothing, two state() calls while loading lead to one run
// once the loop turns, and reading the value afterwards starts no further build.
TEST(FutureStore, BuildsOnFirstUseOnlyAndKeepsTheValue) {
  CountingBuild b;
  FutureStore<int> store(b.build());
  EXPECT_EQ(b.runs, 0);
  EXPECT_TRUE(store.state().isLoading());
  EXPECT_TRUE(store.state().isLoading());
  drain();
  EXPECT_EQ(b.runs, 1);
  b.finish();
  ASSERT_TRUE(store.state().hasValue());
  EXPECT_EQ(store.state().value(), 1);
  EXPECT_EQ(b.runs, 1);
}

// For each pair of outcomes, invalidate() on a watched store is expected to start the rebuild at
// once, while state() keeps the earlier value or error instead of going back to loading. The
// watcher is called only when the new result lands, so loadingSeen stays {false, false}.
TEST(FutureStore, RebuildKeepsTheEarlierResultUntilTheNewOneArrives) {
  struct Case {
    const char* name;
    bool firstFails;
    bool secondFails;
  };
  const Case cases[] = {
      {"value then value", false, false},
      {"value then failure", false, true},
      {"failure then value", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingBuild b;
    FutureStore<int> store(b.build());
    QObject screen;
    int notified = 0;
    std::vector<bool> loadingSeen;
    store.watch(&screen, [&] {
      ++notified;
      loadingSeen.push_back(store.state().isLoading());
    });
    b.fail = c.firstFails;
    b.finish();
    ASSERT_EQ(notified, 1);
    const bool hadValue = store.state().hasValue();

    b.fail = c.secondFails;
    store.invalidate();
    drain();
    EXPECT_EQ(b.runs, 2) << "a watched store rebuilds at once";
    EXPECT_FALSE(store.state().isLoading());
    EXPECT_EQ(store.state().hasValue(), hadValue);
    EXPECT_EQ(notified, 1);

    b.finish();
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(loadingSeen, (std::vector<bool>{false, false}));
    if (c.secondFails)
      EXPECT_EQ(errorOf(store.state()), QStringLiteral("build 2 failed"));
    else
      EXPECT_EQ(store.state().value(), 2);
  }
}

// Without a watcher, invalidate() starts nothing. The next state() returns the earlier value 1 and
// starts the rebuild, which has run by the following drain and gives 2.
TEST(FutureStore, UnwatchedStoreRebuildsAtItsNextUse) {
  CountingBuild b;
  FutureStore<int> store(b.build());
  store.state();
  b.finish();
  store.invalidate();
  drain();
  EXPECT_EQ(b.runs, 1);
  EXPECT_EQ(store.state().value(), 1) << "the earlier value shows while the rebuild runs";
  drain();
  EXPECT_EQ(b.runs, 2);
  b.finish();
  EXPECT_EQ(store.state().value(), 2);
}

// refresh() hands back a task for the new build's result while state() still shows the old one.
// After a failed refresh, future() rethrows the held failure even with fail cleared, because
// nothing rebuilt the store.
TEST(FutureStore, RefreshHandsBackTheNewResultOrFailure) {
  CountingBuild b;
  FutureStore<int> store(b.build());
  auto first = store.future();
  b.finish();
  EXPECT_EQ(palvex::testing::await(first), 1);

  auto refreshed = store.refresh();
  EXPECT_EQ(store.state().value(), 1);
  b.finish();
  EXPECT_EQ(palvex::testing::await(refreshed), 2);

  b.fail = true;
  auto failed = store.refresh();
  b.finish();
  EXPECT_THROW(palvex::testing::await(failed), std::runtime_error);

  b.fail = false;
  EXPECT_THROW(palvex::testing::await(store.future()), std::runtime_error) << "the failure is held until rebuilt";
}

// The second build starts while the first still waits on the gate. finish() ends both, yet the
// watcher sees only 2, so the first build's result never reaches the store.
TEST(FutureStore, ResultOfASupersededBuildIsDropped) {
  CountingBuild b;
  FutureStore<int> store(b.build());
  QObject screen;
  std::vector<int> seen;
  store.watch(&screen, [&] { seen.push_back(store.state().value()); });
  drain();
  store.invalidate();  // while the first build still waits
  drain();
  EXPECT_EQ(b.runs, 2);
  b.finish();  // both builds end; only the second counts
  EXPECT_EQ(seen, std::vector<int>{2});
}

// A future() taken before invalidate() resolves with the later build's value 2, not with the first
// run's result.
TEST(FutureStore, ReaderWaitingThroughAnInvalidationGetsTheLaterResult) {
  CountingBuild b;
  FutureStore<int> store(b.build());
  auto reader = store.future();
  drain();
  store.invalidate();
  b.finish();
  EXPECT_EQ(palvex::testing::await(reader), 2);
}

// The watcher's context object is deleted before any result, and the callback is expected never to
// run.
TEST(FutureStore, GoneWatcherIsNeverCalled) {
  CountingBuild b;
  FutureStore<int> store(b.build());
  int calls = 0;
  auto* screen = new QObject;
  store.watch(screen, [&] { ++calls; });
  delete screen;
  b.finish();
  EXPECT_EQ(calls, 0);
}

// The downstream build reads session through scope.watch. At first session is still loading, so
// the build throws "Not logged in". Once session arrives, transfers starts over and its watcher
// sees "loading" and then "10". Unlike invalidate(), this start-over shows loading. After
// session.invalidate(), session keeps its old value while it rebuilds, so transfers reacts only
// when 2 arrives: "loading" and then "20", for 3 downstream runs.
TEST(FutureStore, ChangeOfAWatchedStoreStartsTheDependentOver) {
  CountingBuild upstream;
  FutureStore<int> session(upstream.build());
  int downstreamRuns = 0;
  FutureStore<int> transfers([&](BuildScope scope) -> QCoro::Task<int> {
    ++downstreamRuns;
    const AsyncValue<int> s = scope.watch(session);
    if (!s.hasValue()) throw std::runtime_error("Not logged in");
    co_return s.value() * 10;
  });

  QObject screen;
  std::vector<QString> seen;
  transfers.watch(&screen, [&] {
    const auto& st = transfers.state();
    seen.push_back(st.isLoading()  ? QStringLiteral("loading")
                   : st.hasError() ? errorOf(st)
                                   : QString::number(st.value()));
  });
  drain();
  EXPECT_EQ(downstreamRuns, 1);
  EXPECT_EQ(seen, std::vector<QString>{"Not logged in"});

  upstream.finish();  // the session arrives
  EXPECT_EQ(seen, (std::vector<QString>{"Not logged in", "loading", "10"}));

  session.invalidate();  // sign-out or sign-in: the session loads again
  EXPECT_EQ(seen.size(), 3u) << "nothing changes until the session has its new value";
  upstream.finish();
  EXPECT_EQ(seen, (std::vector<QString>{"Not logged in", "loading", "10", "loading", "20"}));
  EXPECT_EQ(downstreamRuns, 3);
}

// The dependent here is unwatched. The session's arrival only marks it, with no run. The next
// state() shows loading, the rerun happens on the following drain and reads the session value 1.
TEST(FutureStore, UnwatchedDependentStartsOverAtItsNextUse) {
  CountingBuild upstream;
  FutureStore<int> session(upstream.build());
  int downstreamRuns = 0;
  FutureStore<int> transfers([&](BuildScope scope) -> QCoro::Task<int> {
    ++downstreamRuns;
    const AsyncValue<int> s = scope.watch(session);
    co_return s.hasValue() ? s.value() : -1;
  });
  transfers.state();
  drain();
  upstream.finish();
  EXPECT_EQ(downstreamRuns, 1);
  EXPECT_TRUE(transfers.state().isLoading());
  drain();
  EXPECT_EQ(downstreamRuns, 2);
  ASSERT_TRUE(transfers.state().hasValue());
  EXPECT_EQ(transfers.state().value(), 1);
}

// The store is destroyed while its build waits on the gate. Finishing the build afterwards must
// not touch the gone store or start another run.
TEST(FutureStore, BuildEndingAfterItsStoreIsGoneChangesNothing) {
  CountingBuild b;
  auto store = std::make_unique<FutureStore<int>>(b.build());
  store->state();
  drain();
  store.reset();
  b.finish();
  EXPECT_EQ(b.runs, 1);
}

class CounterNotifier : public ValueNotifier<int> {};

// setState(3) twice notifies once, because watchers are called only when the state changes; the
// sequence 3, 3, 0 yields {3, 0}, and the builder runs once.
TEST(NotifierStore, WatchersSeeStateChangesOnly) {
  int builds = 0;
  NotifierStore<CounterNotifier> store([&] {
    ++builds;
    return std::make_unique<CounterNotifier>();
  });
  QObject screen;
  std::vector<int> seen;
  store.watch(&screen, [&] { seen.push_back(store.state()); });
  EXPECT_EQ(store.state(), 0);
  store.notifier().setState(3);
  store.notifier().setState(3);
  store.notifier().setState(0);
  EXPECT_EQ(seen, (std::vector<int>{3, 0}));
  EXPECT_EQ(builds, 1);
}

// read() builds on first use only, and both calls return the same object.
TEST(ValueStore, BuildsOnceOnFirstRead) {
  int builds = 0;
  ValueStore<int> store([&] {
    ++builds;
    return std::make_shared<int>(7);
  });
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(&store.read(), &store.read());
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace palvex

#include "store_test.moc"
