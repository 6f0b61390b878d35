#include "app/ProcessMemory.h"

#include <QtGlobal>

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_LINUX)
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

#if defined(Q_OS_WIN)
// mingw-w64 10's werapi.h does not compile (it uses HREPORT without defining it) and names none of
// the flags: the one function and flag used here, as kernel32 exports and defines them.
extern "C" HRESULT WINAPI WerSetFlags(DWORD flags);
#endif

namespace palvex {

#if defined(Q_OS_WIN)
constexpr DWORD kReportsWithoutHeap = 0x1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
#endif

void keepProcessMemoryPrivate() {
#if defined(Q_OS_LINUX)
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#elif defined(Q_OS_WIN)
  // A per-process setting that goes with the process. Switching reports off for the program
  // (WerAddExcludedApplication) would write the user's registry for good.
  (void)::WerSetFlags(kReportsWithoutHeap);
#endif
}

}  // namespace palvex
