// The older identity entry points: coarse result codes of their own and no stored message.
#include <vorn_crypto_ffi.h>

#include <array>
#include <string>

#include "ffi/frame.h"
#include "identity_registry/identity_registry.h"
#include "platform/random.h"
#include "util/encoding.h"

namespace vorn {
namespace {

// A random version 4 UUID in its 36-character lowercase hyphenated form.
Result<std::string> new_transition_id() {
  // Sixteen random bytes; if the random source fails, that error is passed up.
  std::array<std::uint8_t, 16> b{};
  VORN_TRY(fill_random(b));
  // The high nibble of byte 6 becomes 4 (the version) and the top two bits of byte 8 become 10
  // (the variant); for example, 0xAB becomes 0x4B and 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::span<const std::uint8_t> s(b);
  // Groups of 4, 2, 2, 2 and 6 bytes give 8-4-4-4-12 hex digits, 32 in all, which with four
  // hyphens makes 36 characters.
  return hex_encode(s.subspan(0, 4)) + "-" + hex_encode(s.subspan(4, 2)) + "-" + hex_encode(s.subspan(6, 2)) + "-" +
         hex_encode(s.subspan(8, 2)) + "-" + hex_encode(s.subspan(10, 6));
}

}  // namespace
}  // namespace vorn

extern "C" {

// Returns 1 for a null out pointer, 8 if making the id or the key pair fails, and 0 once both
// strings are set.
VORN_API int32_t vorn_generate_identity(const char* /*ignored*/, char** out_transition_id, char** out_public_key) {
  try {
    if (out_transition_id == nullptr || out_public_key == nullptr) return 1;
    auto id = vorn::new_transition_id();
    if (!id.ok()) return 8;
    auto public_key = vorn::create_identity(id.value());
    if (!public_key.ok()) return 8;
    *out_transition_id = vorn::to_c_string(id.value());
    *out_public_key = vorn::to_c_string(public_key.value());
    return 0;
  } catch (...) {
    return 8;
  }
}

// Returns 1 for an unreadable id or a null out pointer, and 4 when no identity is registered under
// the id.
VORN_API int32_t vorn_get_identity_public_key(const char* transition_id, const char* /*ignored*/,
                                              char** out_public_key) {
  try {
    auto id = vorn::read_c_string_arg(transition_id);
    if (!id.ok() || out_public_key == nullptr) return 1;
    auto public_key = vorn::get_identity_public_key(id.value());
    if (!public_key.ok()) return 4;
    *out_public_key = vorn::to_c_string(public_key.value());
    return 0;
  } catch (...) {
    return 4;
  }
}

// Returns 1 for present, 0 for absent and -1 for an unreadable id; an exception also gives 0.
VORN_API int32_t vorn_identity_exists(const char* transition_id) {
  try {
    auto id = vorn::read_c_string_arg(transition_id);
    if (!id.ok()) return -1;
    return vorn::identity_exists(id.value()) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Returns 0 once the entry is erased, 1 for an unreadable id and 4 when nothing is registered
// under it.
VORN_API int32_t vorn_destroy_identity_by_transition(const char* transition_id) {
  try {
    auto id = vorn::read_c_string_arg(transition_id);
    if (!id.ok()) return 1;
    return vorn::destroy_identity(id.value()).ok() ? 0 : 4;
  } catch (...) {
    return 4;
  }
}

}  // extern "C"
