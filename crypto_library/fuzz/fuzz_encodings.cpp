// The Base64 and hexadecimal readers on any text: no crash, and what they accept survives a
// trip through the writers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/encoding.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = base64_decode(text); bytes.ok()) {
    auto again = base64_decode(base64_encode(*bytes));
    if (!again.ok() || *again != *bytes) __builtin_trap();
    if (bytes->size() > size) __builtin_trap();
  } else if (bytes.error().message() != "Internal error: invalid base64 character") {
    __builtin_trap();
  }
  if (auto bytes = hex_decode(text); bytes.ok()) {
    if (bytes->size() * 2 != size) __builtin_trap();
    auto again = hex_decode(hex_encode(*bytes));
    if (!again.ok() || *again != *bytes) __builtin_trap();
  } else if (bytes.error().message() != "Internal error: invalid hex character" &&
             bytes.error().message() != "Internal error: invalid hex string length") {
    __builtin_trap();
  }
  return 0;
}
