#pragma once

// The pieces of the state stores: a store is built the first time it is watched or read, keeps
// its value until it is invalidated or a store that its build watches changes, and tells its
// watchers through Qt signals.

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QMetaMethod>
#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace palvex {

class BuildScope;

class StoreBase : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // Calls `onChange` after each change of the store's value for as long as `context` lives;
  // a watcher that is gone is never called. Watching builds the store if it has no value yet.
  QMetaObject::Connection watch(QObject* context, std::function<void()> onChange);
  // A build has started and not yet settled.
  virtual bool isBuilding() const { return false; }

 signals:
  void changed();
  // A build has ended and its result is now the store's.
  void settled();

 protected:
  friend class BuildScope;

  virtual void ensureBuilt() = 0;
  // A store that this one's current build watches has changed.
  virtual void dependencyChanged() {}

  // Watchers, dependent stores and readers waiting for a result all count.
  bool isWatched() const {
    return isSignalConnected(QMetaMethod::fromSignal(&StoreBase::changed)) ||
           isSignalConnected(QMetaMethod::fromSignal(&StoreBase::settled));
  }
  void dropDependencies();
  void addDependency(StoreBase& dependency, quint64 generation);

  // Counts builds; a build whose number is no longer current has its result thrown away.
  quint64 generation_ = 0;

 private:
  std::vector<QMetaObject::Connection> dependencies_;
};

// What a future-valued store holds: loading (neither value nor error), a value, or the
// failure of its build.
template <typename T>
class AsyncValue {
 public:
  AsyncValue() = default;
  static AsyncValue data(T value) {
    AsyncValue v;
    v.value_.emplace(std::move(value));
    return v;
  }
  static AsyncValue failure(std::exception_ptr error) {
    AsyncValue v;
    v.error_ = std::move(error);
    return v;
  }

  bool isLoading() const { return !value_ && !error_; }
  bool hasValue() const { return value_.has_value(); }
  bool hasError() const { return error_ != nullptr; }
  const T& value() const { return *value_; }
  const T* valueOrNull() const { return value_ ? &*value_ : nullptr; }
  const std::exception_ptr& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::exception_ptr error_;
};

template <typename T>
class FutureStore;

// Handed to a build: lets it watch other stores, so it is built again when they change.
class BuildScope {
 public:
  BuildScope(StoreBase* owner, quint64 generation) : owner_(owner), generation_(generation) {}

  // The dependency's current state, building it if needed. A later change of the dependency
  // starts this store over.
  template <typename U>
  AsyncValue<U> watch(FutureStore<U>& dependency) const {
    if (owner_) owner_->addDependency(dependency, generation_);
    return dependency.state();
  }

 private:
  QPointer<StoreBase> owner_;
  quint64 generation_;
};

// A store whose build is asynchronous. Invalidating or refreshing it after it has had a result
// rebuilds it in the background while its watchers keep the earlier value or failure; only the
// first build, and a new start after a watched store changed, show loading.
template <typename T>
class FutureStore : public StoreBase {
 public:
  using Build = std::function<QCoro::Task<T>(BuildScope)>;

  explicit FutureStore(Build build, QObject* parent = nullptr) : StoreBase(parent), build_(std::move(build)) {}

  const AsyncValue<T>& state() {
    ensureBuilt();
    return state_;
  }

  bool isBuilding() const override { return running_; }

  // The result of the build under way, or the one held when none runs. A reader waits
  // through later invalidations for the newest result; the container outlives its readers.
  QCoro::Task<T> future() {
    for (;;) {
      ensureBuilt();
      if (!running_) break;
      auto settledOnce = qCoro(static_cast<StoreBase*>(this), &StoreBase::settled);
      co_await settledOnce;
    }
    if (state_.hasError()) std::rethrow_exception(state_.error());
    co_return state_.value();
  }

  // Builds again now if someone watches the store, else at its next use.
  void invalidate() {
    discardBuild();
    if (isWatched()) ensureBuilt();
  }

  // Builds again and hands back the new result or failure.
  QCoro::Task<T> refresh() {
    discardBuild();
    return future();
  }

 protected:
  void ensureBuilt() override {
    if (dirty_) start();
  }

  void dependencyChanged() override { reset(); }

 public:
  // Forgets the value or failure held, so no watcher sees it again: the store shows loading
  // and builds anew, now if it is watched, else at its next use.
  void reset() {
    discardBuild();
    if (!state_.isLoading()) {
      state_ = AsyncValue<T>();
      emit changed();
    }
    if (isWatched()) ensureBuilt();
  }

 private:
  void discardBuild() {
    ++generation_;
    dropDependencies();
    running_ = false;
    dirty_ = true;
  }

  // The build itself starts from the event loop, so a watcher that reads the store while
  // being told of a change never runs a build inside that notification, and every build is
  // seen loading first, even one that fails at once.
  void start() {
    dirty_ = false;
    running_ = true;
    const quint64 generation = ++generation_;
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
          if (generation == generation_) run(generation);
        },
        Qt::QueuedConnection);
  }

  QCoro::Task<void> run(quint64 generation) {
    QPointer<StoreBase> self(this);
    std::optional<T> value;
    std::exception_ptr error;
    try {
      QCoro::Task<T> build = build_(BuildScope(this, generation));
      T result = co_await build;
      value.emplace(std::move(result));
    } catch (...) {
      error = std::current_exception();
    }
    if (!self || generation != generation_) co_return;
    running_ = false;
    state_ = value ? AsyncValue<T>::data(std::move(*value)) : AsyncValue<T>::failure(error);
    emit changed();
    emit settled();
  }

  Build build_;
  AsyncValue<T> state_;
  bool dirty_ = true;
  bool running_ = false;
};

// Base of the objects held by notifier-valued stores.
class NotifierBase : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 signals:
  void stateChanged();
};

template <typename T>
class ValueNotifier : public NotifierBase {
 public:
  explicit ValueNotifier(T initial = T()) : state_(std::move(initial)) {}

  const T& state() const { return state_; }
  void setState(T state) {
    if (state == state_) return;
    state_ = std::move(state);
    emit stateChanged();
  }

 private:
  T state_;
};

// A store that holds a notifier; its watchers see the notifier's state.
template <typename N>
class NotifierStore : public StoreBase {
 public:
  using Build = std::function<std::unique_ptr<N>()>;

  explicit NotifierStore(Build build, QObject* parent = nullptr) : StoreBase(parent), build_(std::move(build)) {}

  N& notifier() {
    ensureBuilt();
    return *notifier_;
  }
  decltype(auto) state() { return notifier().state(); }

 protected:
  void ensureBuilt() override {
    if (notifier_) return;
    notifier_ = build_();
    connect(notifier_.get(), &NotifierBase::stateChanged, this, &StoreBase::changed);
  }

 private:
  Build build_;
  std::unique_ptr<N> notifier_;
};

// A store whose build returns one object, kept for the life of the container.
template <typename T>
class ValueStore {
 public:
  using Build = std::function<std::shared_ptr<T>()>;

  explicit ValueStore(Build build) : build_(std::move(build)) {}

  T& read() { return *shared(); }
  // For holders that must keep the object alive themselves.
  const std::shared_ptr<T>& shared() {
    if (!value_) value_ = build_();
    return value_;
  }

 private:
  Build build_;
  std::shared_ptr<T> value_;
};

}  // namespace palvex
