#pragma once

#include <cstddef>
#include <string>

#include "error/result.h"

namespace vorn {

// Largest zero buffer secure_delete overwrites with, whatever the file's size.
inline constexpr std::size_t kSecureDeleteBufferSize = 4 * 1024 * 1024;

// Overwrites the file with zeros and deletes it. A missing path is success; only a failure to
// read the attributes of a file that exists is reported (`Io`). A file that cannot be opened,
// written or deleted is left as it is.
Result<void> secure_delete(const std::string& path);

}  // namespace vorn
