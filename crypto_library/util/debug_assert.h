// Checks of what the code relies on but no type expresses. They are on in Debug, sanitizer and
// fuzz builds (NDEBUG unset, or VORN_ASSERTIONS defined) and compiled out of a release, so a
// check may cost what it likes. A failed check names itself and aborts: carrying on past a
// broken invariant in this library risks secrets, so there is nothing to recover.
#pragma once

#if !defined(NDEBUG) || defined(VORN_ASSERTIONS)

#include <cstdio>
#include <cstdlib>

namespace vorn::detail {
[[noreturn]] inline void assertion_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
  std::abort();
}
}  // namespace vorn::detail

#define VORN_ASSERTIONS_ON 1
#define VORN_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::vorn::detail::assertion_failed(#condition, __FILE__, __LINE__))

#else

#define VORN_ASSERTIONS_ON 0
// Unevaluated, so the names it uses still count as used.
#define VORN_ASSERT(condition) static_cast<void>(sizeof(!(condition)))

#endif
