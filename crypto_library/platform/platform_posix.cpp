#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "platform/system_pages.h"

namespace vorn::platform {

std::uintptr_t system_pages::size() {
  static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

bool system_pages::lock(void* address, std::size_t length) { return ::mlock(address, length) == 0; }

void system_pages::unlock(void* page, std::size_t length) { (void)::munlock(page, length); }

// The flag belongs to a mapping, so the kernel splits the heap's mapping around the page while it
// is out of dumps and joins the pieces again afterwards.
void system_pages::keep_out_of_dumps(void* page, std::size_t length) { (void)::madvise(page, length, MADV_DONTDUMP); }

void system_pages::return_to_dumps(void* page, std::size_t length) { (void)::madvise(page, length, MADV_DODUMP); }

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
