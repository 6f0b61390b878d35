#include "async/Sleep.h"

#include <QCoro/QCoroSignal>
#include <QTimer>

namespace palvex {

QCoro::Task<void> sleepFor(std::chrono::milliseconds delay)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(delay);
    // The connection is made before the loop runs again, so even a zero delay is seen.
    co_await qCoro(&timer, &QTimer::timeout);
}

} // namespace palvex
