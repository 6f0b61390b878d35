#pragma once

namespace palvex {

// To be called first in main. While a transfer is being received this process holds an identity's
// secret key, so a crash must not copy its memory into a core file or an error report that a
// crash collector keeps, and other processes of the same user must not read it: on Linux no core
// dumps (the hard limit too, so nothing later raises it) and the process not dumpable, which
// also refuses ptrace and /proc/<pid>/mem to them; on Windows error reports leave the heap out.
// The crypto library leaves its secret pages out of dumps in any case; this covers the rest of
// what the program holds (tokens, decrypted bytes on their way to disk). Test programs and
// benchmarks do not call it, so they can still be debugged and their crashes examined.
void keepProcessMemoryPrivate();

}  // namespace palvex
