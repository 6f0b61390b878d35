#include "transfer/TransferMemory.h"

// Any header of the C library defines __GLIBC__ where glibc is the C library; without one the
// test below would always be false.
#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace palvex {

void keepTransferMemoryBounded() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
#endif
}

}  // namespace palvex
