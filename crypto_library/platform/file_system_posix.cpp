/*
 * Maps the library's file-system calls straight onto POSIX system calls on UTF-8 paths; each
 * failure leaves the errno of the failing call.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_system.h"

namespace vorn::platform {

// Every descriptor is opened close-on-exec, and an open cut short by a signal is tried again, so a
// returned -1 never carries EINTR.
int open_file(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::optional<FileStatus> file_status(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The device and inode numbers fill the volume and index fields.
  return FileStatus{static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::uint64_t> open_file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

long long read_some(int fd, void* out, std::size_t length) { return ::read(fd, out, length); }

long long write_some(int fd, const void* data, std::size_t length) { return ::write(fd, data, length); }

long long write_some_at(int fd, const void* data, std::size_t length, std::uint64_t offset) {
  return ::pwrite(fd, data, length, static_cast<off_t>(offset));
}

void close_file(int fd) { ::close(fd); }

// The process umask narrows the 0777 mode, as mkdir(2) does.
int make_directory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

// POSIX needs no second route for read-only files: unlinking depends on the folder only.
void delete_file(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace vorn::platform
