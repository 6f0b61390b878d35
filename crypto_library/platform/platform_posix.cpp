#include "platform/platform.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vorn::platform {

bool lock_pages(void* address, std::size_t length) { return ::mlock(address, length) == 0; }

void unlock_pages(void* address, std::size_t length) { (void)::munlock(address, length); }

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

}  // namespace vorn::platform
