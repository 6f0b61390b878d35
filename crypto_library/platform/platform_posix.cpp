#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/platform.h"

namespace vorn::platform {

namespace {

// The system keeps one lock flag per page, not a count: unlocking one secret would unlock
// the pages it shares with other live secrets (small buffers share pages on the heap). So
// the library counts the ranges over each page and gives a page back only when none is left.
struct PageLocks {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::size_t> ranges_over_page;
};

PageLocks& page_locks() {
  static PageLocks instance;
  return instance;
}

std::uintptr_t page_size() {
  static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

template <typename Visit>
void for_each_page(void* address, std::size_t length, Visit visit) {
  const std::uintptr_t page = page_size();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(address);
  for (std::uintptr_t p = start & ~(page - 1); p < start + length; p += page) visit(p);
}

}  // namespace

bool lock_pages(void* address, std::size_t length) {
  if (length == 0) return true;
  PageLocks& locks = page_locks();
  std::lock_guard guard(locks.mutex);
  if (::mlock(address, length) != 0) return false;
  for_each_page(address, length, [&](std::uintptr_t p) { ++locks.ranges_over_page[p]; });
  return true;
}

void unlock_pages(void* address, std::size_t length) {
  if (length == 0) return;
  PageLocks& locks = page_locks();
  std::lock_guard guard(locks.mutex);
  for_each_page(address, length, [&](std::uintptr_t p) {
    auto it = locks.ranges_over_page.find(p);
    if (it != locks.ranges_over_page.end() && --it->second > 0) return;
    if (it != locks.ranges_over_page.end()) locks.ranges_over_page.erase(it);
    (void)::munlock(reinterpret_cast<void*>(p), static_cast<std::size_t>(page_size()));
  });
}

bool os_random(void* buffer, std::size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ssize_t n = ::getrandom(out, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string system_error_message(int code) {
  char buffer[256];
  // The GNU variant may return a static text instead of filling the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(code);
}

bool is_not_found_error(int code) {
  // ENOTDIR is what POSIX reports where Windows reports "path not found".
  return code == ENOENT || code == ENOTDIR;
}

Publish publish_staged_file(const std::string& staged_path, const std::string& target) {
  using Outcome = Publish::Outcome;
  if (::renameat2(AT_FDCWD, staged_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return {Outcome::Published};
  if (errno == EEXIST) return {Outcome::NameTaken};
  // File systems without the no-replace rename still refuse to link over an existing name.
  if (errno != EINVAL && errno != ENOSYS) return {Outcome::Failed, errno};
  if (::link(staged_path.c_str(), target.c_str()) != 0)
    return errno == EEXIST ? Publish{Outcome::NameTaken} : Publish{Outcome::Failed, errno};
  ::unlink(staged_path.c_str());
  return {Outcome::Published};
}

}  // namespace vorn::platform
