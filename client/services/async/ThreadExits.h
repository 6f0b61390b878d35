#pragma once

namespace palvex {

// To be called first in main, before any thread starts. With the Windows runtime this program is
// built with (mingw-w64 10), a thread's thread_local objects are destroyed after their storage
// has been freed: winpthreads runs the key destructors in the order the keys were made, so
// libgcc's emulated thread-local storage goes before libstdc++ destroys the objects in it. The one
// such object that Qt makes on the threads here is QRegularExpression's JIT stack: destroying it
// from freed memory faults inside the thread's exit, the fault is swallowed, winpthreads' key lock
// stays read-locked, and at process exit libstdc++'s unloading waits for that lock for ever.
// Matching without the JIT makes no such object. Elsewhere this does nothing.
void keepThreadExitsClean();

}  // namespace palvex
