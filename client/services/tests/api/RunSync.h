#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>

namespace palvex::test {

// Runs the task to its end on a local event loop and gives its value or rethrows its exception
// (QCoro::waitFor never returns when the awaited task throws).
template<typename T>
T runSync(QCoro::Task<T> &&task)
{
    QEventLoop loop;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
    auto wrapper = [](QCoro::Task<T> &inner, auto &out, std::exception_ptr &err, bool &finished,
                      QEventLoop &l) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await inner;
            } else {
                out.emplace(co_await inner);
            }
        } catch (...) {
            err = std::current_exception();
        }
        finished = true;
        l.quit();
    };
    auto running = wrapper(task, value, error, done, loop);
    if (!done) {
        loop.exec();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*value);
    }
}

} // namespace palvex::test
