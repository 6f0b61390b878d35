/*
 * Fills buffers from the operating system's random source and builds 64-bit numbers from eight
 * such bytes.
 */
#include "platform/random.h"

#include <array>

#include "platform/platform.h"

namespace vorn {

Result<void> fill_random(std::span<std::uint8_t> out) {
  if (!platform::os_random(out.data(), out.size())) return CryptoError::RandomGeneration();
  return {};
}

Result<std::uint64_t> random_u64() {
  std::array<std::uint8_t, 8> bytes{};
  VORN_TRY(fill_random(bytes));
  std::uint64_t value = 0;
  // Bytes are taken from index 7 down to 0, so bytes[0] ends up lowest, which makes the read
  // little-endian.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[static_cast<std::size_t>(i)];
  return value;
}

}  // namespace vorn
