#pragma once

namespace palvex {

// To be called first in main, before any thread starts, by every program that runs transfers:
// the application, and the tests and benchmarks that measure what a transfer holds.
//
// An upload hands pieces of 10 MiB from its worker to the UI thread, which frees each one once
// it is sent. glibc's allocator gives each thread an arena of its own and keeps what is freed
// there; its dynamic mapping threshold, raised by the first large free, then takes every later
// piece from an arena too, and each run's worker lands in another arena: the client's memory
// grew by a piece or two with every run (98 MiB by the third 1 GiB upload of bench_transfer).
// With a fixed threshold below a piece, each piece is mapped on its own and gone when freed;
// the download's blocks stay below it. One arena keeps what little else crosses threads in one
// place. Both hold for the whole process, so they are the program's choice, made before any
// thread has taken an arena of its own (one made earlier would stay). Elsewhere this does
// nothing.
void keepTransferMemoryBounded();

}  // namespace palvex
