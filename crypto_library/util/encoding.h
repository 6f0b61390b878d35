#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"

namespace vorn {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Stops at the first "="; any byte outside the alphabet before it fails with `Internal`
// "invalid base64 character". A lone trailing character is ignored.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Lowercase hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Either case; a pair "+d" reads as the single digit d. Odd byte length fails with
// "invalid hex string length", any other bad byte with "invalid hex character".
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace vorn
