#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "error/result.h"

namespace vorn {

// Largest zero buffer secure_delete overwrites with, whatever the file's size.
inline constexpr std::size_t kSecureDeleteBufferSize = 4 * 1024 * 1024;

// Overwrites the first `size` bytes of an open file with zeros, in pieces of at most the
// buffer size above; a piece that cannot be written is abandoned without a report.
void overwrite_with_zeros(int fd, std::uint64_t size);

// Overwrites the file with zeros and deletes it. A missing path is success; only a failure to
// read the attributes of a file that exists is reported (`Io`). A file that cannot be opened,
// written or deleted is left as it is.
Result<void> secure_delete(const std::string& path);

}  // namespace vorn
