// The metadata reader alone; whatever it accepts must survive a trip through the writer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "crypto/hybrid/hybrid_format.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto metadata = metadata_from_json({reinterpret_cast<const char*>(data), size});
  if (!metadata.ok()) {
    if (metadata.error().kind() != CryptoError::Kind::Json) __builtin_trap();
    return 0;
  }
  // A raw NUL is never JSON: inside a string it must be escaped, and it is not white space.
  if (std::memchr(data, 0, size) != nullptr) __builtin_trap();
  auto json = metadata_to_json(*metadata);
  if (!json.ok()) return 0;  // accepted with white space or extra keys, over the limit when compact
  auto again = metadata_from_json(*json);
  if (!again.ok() || again->filename != metadata->filename || again->file_size != metadata->file_size ||
      again->version != metadata->version || again->scrt_hash_hex != metadata->scrt_hash_hex)
    __builtin_trap();
  return 0;
}
