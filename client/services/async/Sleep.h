#pragma once

#include <QCoro/QCoroTask>
#include <chrono>

namespace palvex {

// Resumes after the delay, from the event loop (a delay of 0 is one turn of the loop). Built on
// a timer, so the program needs nothing of QCoro beyond its headers.
QCoro::Task<void> sleepFor(std::chrono::milliseconds delay);

}  // namespace palvex
