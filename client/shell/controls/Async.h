#pragma once

#include <QCoro/QCoroTask>
#include <exception>
#include <functional>

class QObject;

namespace palvex {

// Where an error that escapes a started-and-forgotten task ends up: by default a line on
// standard error, like any other unhandled error of the program.
using UnhandledErrorHandler = std::function<void(std::exception_ptr)>;
void setUnhandledErrorHandler(UnhandledErrorHandler handler);
void reportUnhandledError(std::exception_ptr error);

// Starts a task without waiting for it; its failure goes to reportUnhandledError.
void launchDetached(QCoro::Task<void> task);

// Runs `action` to its end, success or failure alike; a failure goes to reportUnhandledError.
// The action is kept until then, since a coroutine lambda reads its captures from the lambda
// itself. For QCoro::connect, whose callback runs only after a task that did not fail.
QCoro::Task<void> settled(std::function<QCoro::Task<void>()> action);

// Asks for a call of `action` once control is back in the event loop, however often it is asked
// again until then: several stores that change in one turn of the event loop cost one rebuild.
// The call is dropped when `context` has gone by then.
std::function<void()> onceThisTurn(QObject* context, std::function<void()> action);

}  // namespace palvex
