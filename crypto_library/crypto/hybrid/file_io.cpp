/*
 * Wraps a platform file descriptor in the move-only File type and turns every failing call into an
 * Io error built from the operating system's error. Reads and writes loop over partial transfers
 * and retry on EINTR. The open helpers differ only in flags and mode. create_unnamed_private and
 * link_unnamed work as a pair: a file is first made without a name through O_TMPFILE, filled, and
 * only then linked into place through its /proc/self/fd entry.
 */
#include "crypto/hybrid/file_io.h"

#include <fcntl.h>

#include <cerrno>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "platform/file_system.h"

namespace vorn {

namespace {
CryptoError last_os_error() { return CryptoError::Io(IoError::last_os_error()); }

Result<File> open_with(const std::string& path, int flags, int mode) {
  int fd = platform::open_file(path, flags, mode);
  if (fd < 0) return last_os_error();
  return File(fd);
}
}  // namespace

File& File::operator=(File&& other) noexcept {
  // The self check keeps x = std::move(x) from closing the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) {
    platform::close_file(fd_);
    // Resetting to -1 makes a second close, or the destructor after an explicit close, do nothing.
    fd_ = -1;
  }
}

Result<std::uint64_t> File::size() const {
  std::optional<std::uint64_t> size = platform::open_file_size(fd_);
  if (!size) return last_os_error();
  return *size;
}

// Short reads are normal, so this loops until len bytes or a zero return, which is the end of the
// file; with 10 bytes left and len 16 it gives 10.
Result<std::size_t> File::read_up_to(std::uint8_t* out, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    long long n = platform::read_some(fd_, out + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> File::read_exact(std::uint8_t* out, std::size_t len) {
  VORN_TRY_ASSIGN(std::size_t got, read_up_to(out, len));
  if (got != len) return CryptoError::Io(IoError::unexpected_eof());
  return {};
}

Result<void> File::write_all(const std::uint8_t* data, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    long long n = platform::write_some(fd_, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // A write of zero bytes would make the loop spin forever, so it ends the call as an error.
    if (n == 0) return CryptoError::Io(IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<File> open_for_read(const std::string& path) { return open_with(path, O_RDONLY, 0); }

Result<File> create_or_truncate(const std::string& path) { return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, 0666); }

Result<File> create_exclusive_private(const std::string& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_EXCL | platform::kNoFollow, 0600);
}

std::optional<File> create_unnamed_private(const std::string& folder) {
#if defined(O_TMPFILE) && !defined(_WIN32)
  auto created = open_with(folder.empty() ? "." : folder, O_WRONLY | O_TMPFILE, 0600);
  if (!created) return std::nullopt;
  // Naming it later goes through /proc; without that the file could never get its name.
  char target[64];
  std::string link = "/proc/self/fd/" + std::to_string(created->fd());
  // Checks that the /proc/self/fd link that link_unnamed relies on can be read; the link's text
  // itself is not used.
  if (::readlink(link.c_str(), target, sizeof target) < 0) return std::nullopt;
  return std::move(*created);
#else
  (void)folder;
  return std::nullopt;
#endif
}

Result<void> link_unnamed(const File& file, const std::string& path) {
#if defined(_WIN32)
  // Windows makes no unnamed files, so there is none to name.
  (void)file;
  (void)path;
  return CryptoError::Io(IoError::from_os(ENOSYS));
#else
  std::string link = "/proc/self/fd/" + std::to_string(file.fd());
  if (::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  // A taken name is reported at once, since the second linkat form would fail the same way.
  if (errno == EEXIST) return last_os_error();
#ifdef AT_EMPTY_PATH
  if (::linkat(file.fd(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return {};
#endif
  return last_os_error();
#endif
}

bool path_exists(const std::string& path) { return platform::file_status(path).has_value(); }

}  // namespace vorn
