#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error/result.h"

namespace vorn {

// Bytes from the operating system's random source; `RandomGeneration` when it fails.
Result<void> fill_random(std::span<std::uint8_t> out);
// The next 64-bit number of the random source, 8 bytes read little-endian.
Result<std::uint64_t> random_u64();

}  // namespace vorn
