/*
 * Zero-fills and then deletes files through the platform file calls, writing at explicit offsets
 * in bounded pieces.
 */
#include "util/file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/file_system.h"

namespace vorn {
namespace {

// Writes one piece at `offset`; a piece that cannot be written whole is abandoned.
void write_piece(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    long long n = platform::write_some_at(fd, data, length, offset);
    // An interrupted write is retried; zero or any other error ends the piece with its rest
    // unwritten, while partial writes advance data and offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

void overwrite_with_zeros(int fd, std::uint64_t size) {
  if (size == 0) return;
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(size, kSecureDeleteBufferSize)), 0);
  std::uint64_t written = 0;
  while (written < size) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - written, zeros.size()));
    // The offset advances by the full piece even when write_piece gave up, so 10 MiB is written as
    // 4, 4 and 2 MiB pieces at offsets 0, 4 and 8 MiB.
    write_piece(fd, zeros.data(), piece, written);
    written += piece;
  }
}

Result<void> secure_delete(const std::string& path) {
  // A path with no attributes counts as already gone and succeeds.
  if (!platform::file_status(path)) return {};
  std::optional<platform::FileStatus> status = platform::file_status(path);
  if (!status) return CryptoError::Io(IoError::last_os_error());

  if (status->size > 0) {
    int fd = platform::open_file(path, O_WRONLY, 0);
    if (fd >= 0) {
      overwrite_with_zeros(fd, status->size);
      platform::close_file(fd);
    }
  }
  platform::delete_file(path);
  return {};
}

}  // namespace vorn
