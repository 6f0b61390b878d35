#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "transfer/TransferMemory.h"

namespace palvex {
namespace {

// Through a pointer the compiler cannot see through, so the allocations below are made.
void* (*volatile allocate)(std::size_t) = std::malloc;
void (*volatile release)(void*) = std::free;

// Freeing one upload piece must not move the next large blocks into the heap, where they would
// stay resident once freed: glibc's own rule raises the size from which a block is mapped on
// its own to that of the largest mapped block freed so far. Checked in a fresh process, as at
// a program's start: free room that other tests left in the heap would take the block whatever
// the settings.
TEST(TransferMemory, AFreedPieceLeavesLargeBlocksMappedOnTheirOwn) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "only glibc's own allocator has these settings";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        keepTransferMemoryBounded();
        constexpr std::size_t piece = 10 << 20;
        constexpr std::size_t block = 6 << 20;
        release(allocate(piece));
        const std::size_t mappedBefore = mallinfo2().hblkhd;
        void* next = allocate(block);
        const std::size_t mappedAfter = mallinfo2().hblkhd;
        release(next);
        std::fprintf(stderr, "mapped on its own: %zu of %zu bytes\n", mappedAfter - mappedBefore, block);
        std::exit(mappedAfter - mappedBefore >= block ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace palvex
