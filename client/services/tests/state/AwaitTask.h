#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTimer>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <ostream>

// Readable values in test failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QJsonObject& object, std::ostream* out)
{
    *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
inline void PrintTo(const QJsonArray& array, std::ostream* out)
{
    *out << QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}

namespace palvex::testing {

namespace detail {
template <typename T>
struct Outcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
};

template <typename T>
QCoro::Task<void> collect(QCoro::Task<T>* task, Outcome<T>* outcome, QEventLoop* loop)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await *task;
        else
            outcome->value.emplace(co_await *task);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
    loop->quit();
}
} // namespace detail

// Runs the event loop until the task ends and gives its result or rethrows its failure
// (unlike QCoro::waitFor, which never returns for a failing task). Gives up after `timeoutMs`.
template <typename T>
T await(QCoro::Task<T>&& task, int timeoutMs = 20000)
{
    QEventLoop loop;
    detail::Outcome<T> outcome;
    auto collector = detail::collect(&task, &outcome, &loop);
    if (!outcome.done) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!outcome.done)
        throw std::runtime_error("timed out waiting for a task");
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.value);
}

template <typename T>
T await(QCoro::Task<T>& task, int timeoutMs = 20000)
{
    return await(std::move(task), timeoutMs);
}

} // namespace palvex::testing
