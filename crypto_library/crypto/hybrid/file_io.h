#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error/result.h"

namespace vorn {

// An open file descriptor, closed when released. Every failure is an `Io` error carrying the
// operating system's error, so a missing file is of the not-found kind.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  Result<std::uint64_t> size() const;
  // Reads exactly len bytes; the end of the file before that is "failed to fill whole buffer".
  Result<void> read_exact(std::uint8_t* out, std::size_t len);
  // Reads until len bytes or the end of the file; gives the number read.
  Result<std::size_t> read_up_to(std::uint8_t* out, std::size_t len);
  Result<void> write_all(const std::uint8_t* data, std::size_t len);

 private:
  int fd_ = -1;
};

Result<File> open_for_read(const std::string& path);
// Creates the file, or truncates it when it exists.
Result<File> create_or_truncate(const std::string& path);
// Creates a new file that must not exist yet, readable and writable by the owner only.
Result<File> create_exclusive_private(const std::string& path);
// A new file without a name in `folder` (the current folder when empty), readable and writable
// by the owner only, that vanishes with its last descriptor; nothing where the file system or
// the platform cannot make one or could not name it later.
std::optional<File> create_unnamed_private(const std::string& folder);
// Gives a file made by create_unnamed_private the name `path`; `Io` with EEXIST when the name
// is taken.
Result<void> link_unnamed(const File& file, const std::string& path);
// Whether any file-system entry exists at the path (its metadata can be read).
bool path_exists(const std::string& path);

}  // namespace vorn
