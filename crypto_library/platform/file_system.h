#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// File-system calls on UTF-8 paths. On Windows the paths go to the system as UTF-16 and every
// descriptor is binary and not inherited; failures leave an errno value on both platforms, so
// the library's I/O errors keep one code space.
namespace vorn::platform {

#ifndef O_NOFOLLOW
inline constexpr int kNoFollow = 0;  // Windows has no symbolic links that open() would follow
#else
inline constexpr int kNoFollow = O_NOFOLLOW;
#endif

// open(2) with its O_* flags (binary, close-on-exec); -1 with errno on failure.
int open_file(const std::string& path, int flags, int mode);

struct FileStatus {
  std::uint64_t size = 0;
  bool is_directory = false;
  // The volume and the file's number on it, together naming the file while it exists.
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
};

// The entry at the path, following links; nothing with errno when it cannot be read.
std::optional<FileStatus> file_status(const std::string& path);
// The size of an open file; nothing with errno.
std::optional<std::uint64_t> open_file_size(int fd);

// Reads or writes at most `length` bytes at the descriptor's position; -1 with errno.
long long read_some(int fd, void* out, std::size_t length);
long long write_some(int fd, const void* data, std::size_t length);
// Writes at most `length` bytes at `offset` without moving anything else's view of the file.
long long write_some_at(int fd, const void* data, std::size_t length, std::uint64_t offset);
void close_file(int fd);

// Creates one folder; 0, or the errno of the failure (EEXIST, ENOENT for a missing parent).
int make_directory(const std::string& path);
// Deletes the file; where that is refused for a read-only file, deletes it again through a
// handle that ignores the read-only attribute. Failure is not reported.
void delete_file(const std::string& path);

}  // namespace vorn::platform
