#include <mutex>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/system_pages.h"

namespace vorn::platform {

namespace {

// The system keeps one lock flag and one dump flag per page, not a count: unlocking one secret
// would unlock the pages it shares with other live secrets (small buffers share pages on the
// heap) and put them back into crash dumps. So the library counts the ranges over each page and
// gives a page back only when none is left.
struct PageLocks {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::size_t> ranges_over_page;
};

PageLocks& page_locks() {
  static PageLocks instance;
  return instance;
}

template <typename Visit>
void for_each_page(void* address, std::size_t length, Visit visit) {
  const std::uintptr_t page = system_pages::size();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(address);
  for (std::uintptr_t p = start & ~(page - 1); p < start + length; p += page) visit(p);
}

}  // namespace

bool lock_pages(void* address, std::size_t length) {
  if (length == 0) return true;
  PageLocks& locks = page_locks();
  std::lock_guard guard(locks.mutex);
  if (!system_pages::lock(address, length)) return false;
  const std::size_t page = static_cast<std::size_t>(system_pages::size());
  for_each_page(address, length, [&](std::uintptr_t p) {
    if (++locks.ranges_over_page[p] == 1) system_pages::keep_out_of_dumps(reinterpret_cast<void*>(p), page);
  });
  return true;
}

void unlock_pages(void* address, std::size_t length) {
  if (length == 0) return;
  PageLocks& locks = page_locks();
  std::lock_guard guard(locks.mutex);
  const std::size_t page = static_cast<std::size_t>(system_pages::size());
  for_each_page(address, length, [&](std::uintptr_t p) {
    auto it = locks.ranges_over_page.find(p);
    if (it != locks.ranges_over_page.end() && --it->second > 0) return;
    if (it != locks.ranges_over_page.end()) locks.ranges_over_page.erase(it);
    // The caller has zeroed its range already; nothing secret is left for a dump to carry.
    system_pages::return_to_dumps(reinterpret_cast<void*>(p), page);
    system_pages::unlock(reinterpret_cast<void*>(p), page);
  });
}

}  // namespace vorn::platform
