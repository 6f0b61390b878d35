/*
 * Sets an environment default on MinGW Windows builds so Qt's regular expressions match without
 * the JIT.
 */
#include "async/ThreadExits.h"

#include <QByteArray>
#include <QtGlobal>

namespace palvex {

void keepThreadExitsClean() {
#if defined(Q_OS_WIN) && defined(__MINGW32__)
  if (!qEnvironmentVariableIsSet("QT_ENABLE_REGEXP_JIT")) qputenv("QT_ENABLE_REGEXP_JIT", "0");
#endif
}

}  // namespace palvex
