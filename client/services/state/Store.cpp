/*
 * Implements how a store is watched and tracks the stores its build watches; each dependency link
 * is tied to one build generation, so a discarded build's watches never reset the store.
 */
#include "Store.h"

namespace palvex {

QMetaObject::Connection StoreBase::watch(QObject* context, std::function<void()> onChange) {
  auto connection = connect(this, &StoreBase::changed, context, std::move(onChange));
  ensureBuilt();
  return connection;
}

void StoreBase::dropDependencies() {
  for (const auto& connection : dependencies_) disconnect(connection);
  dependencies_.clear();
}

void StoreBase::addDependency(StoreBase& dependency, quint64 generation) {
  // A build already discarded by a newer generation adds no link.
  if (generation != generation_) return;
  dependencies_.push_back(connect(&dependency, &StoreBase::changed, this, [this, generation] {
    if (generation == generation_) dependencyChanged();
  }));
}

}  // namespace palvex
