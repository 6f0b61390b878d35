// The file-name check on names a sender can choose: whatever it accepts is one plain name
// that stays inside the chosen folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/path.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  // An empty folder joins nothing and creates nothing, so the run stays off the disk.
  auto path = resolve_output_path("", name);
  if (!path.ok()) {
    auto kind = path.error().kind();
    if (kind != CryptoError::Kind::InvalidPath && kind != CryptoError::Kind::PathTraversal) __builtin_trap();
    return 0;
  }
  const std::string& joined = *path;
  if (joined.empty() || joined == "." || joined == "..") __builtin_trap();
  if (joined.find_first_of("/\\") != std::string::npos) __builtin_trap();
  const bool drive = joined.size() >= 2 && joined[1] == ':' &&
                     ((joined[0] >= 'A' && joined[0] <= 'Z') || (joined[0] >= 'a' && joined[0] <= 'z'));
  if (drive) __builtin_trap();
  if (joined.find('\0') != std::string::npos && name.find('\0') == std::string::npos) __builtin_trap();
  return 0;
}
