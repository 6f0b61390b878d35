#include "Store.h"

namespace palvex {

QMetaObject::Connection StoreBase::watch(QObject* context, std::function<void()> onChange)
{
    auto connection = connect(this, &StoreBase::changed, context, std::move(onChange));
    ensureBuilt();
    return connection;
}

void StoreBase::dropDependencies()
{
    for (const auto& connection : m_dependencies)
        disconnect(connection);
    m_dependencies.clear();
}

void StoreBase::addDependency(StoreBase& dependency, quint64 generation)
{
    if (generation != m_generation)
        return;
    m_dependencies.push_back(connect(&dependency, &StoreBase::changed, this, [this, generation] {
        if (generation == m_generation)
            dependencyChanged();
    }));
}

} // namespace palvex
