/*
 * Bridges between C callers and the library. It checks incoming C strings, hands out heap copies
 * that the caller must return to the matching free function, and keeps one process-wide last-error
 * message. On failure, an entry point stores its message through `set_last_error`, and
 * `vorn_last_error` later takes that message out. Byte buffers carry their own length so that
 * `vorn_free_bytes` can wipe them.
 */
#include "ffi/frame.h"

#include <vorn_crypto_ffi.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vault/secret.h"

namespace vorn {
namespace {

struct LastErrorSlot {
  std::mutex mutex;
  std::optional<std::string> message;
};

// A function-local static, so it is built on first use. All threads share this one slot under its
// mutex, so a message may be replaced by another thread's before it is taken.
LastErrorSlot& LAST_ERROR() {
  static LastErrorSlot slot;
  return slot;
}

// Room for the length in front of a byte buffer, keeping the bytes as aligned as malloc's.
constexpr std::size_t kBytesHeader = alignof(std::max_align_t);
static_assert(kBytesHeader >= sizeof(std::size_t));

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes C0, C1 and F5 to FF are rejected. The narrowed `lo`/`hi` range for the first
    // continuation byte shuts out overlong forms (after E0 or F0), surrogates (after ED) and
    // values past U+10FFFF (after F4).
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // `i < n`, so this cannot underflow. For example, a final "E2 82" has 1 byte after the lead
    // but needs 2, so it is rejected.
    if (n - i - 1 < extra) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

Result<std::string> read_c_string_arg(const char* pointer) {
  if (pointer == nullptr) return CryptoError::FfiNullPointer();
  std::string_view bytes(pointer);
  if (!is_valid_utf8(bytes)) return CryptoError::FfiInvalidUtf8();
  return std::string(bytes);
}

char* to_c_string(std::string_view text) {
  // A C string cannot hold an inner NUL, so such text becomes an empty string.
  if (text.find('\0') != std::string_view::npos) text = {};
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) std::abort();
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

std::uint8_t* to_c_bytes(std::span<const std::uint8_t> bytes) {
  // Block layout: the length in the first `sizeof(size_t)` bytes, padding up to `kBytesHeader`,
  // then the data. For 5 bytes, the block is `kBytesHeader` + 5 bytes and the caller gets `block +
  // kBytesHeader`.
  auto* block = static_cast<std::uint8_t*>(std::malloc(kBytesHeader + bytes.size()));
  if (block == nullptr) std::abort();
  const std::size_t length = bytes.size();
  std::memcpy(block, &length, sizeof length);
  if (!bytes.empty()) std::memcpy(block + kBytesHeader, bytes.data(), bytes.size());
  return block + kBytesHeader;
}

void set_last_error(const CryptoError& error) {
  std::string message = error.message();
  // The text of any KEM error is replaced by a fixed message.
  if (message.starts_with("KEM error:")) message = "KEM operation failed";
  auto& slot = LAST_ERROR();
  std::lock_guard lock(slot.mutex);
  slot.message = std::move(message);
}

std::optional<std::string> take_last_error() {
  auto& slot = LAST_ERROR();
  std::lock_guard lock(slot.mutex);
  std::optional<std::string> message = std::move(slot.message);
  // Moving out of the optional leaves it engaged with a moved-from string. The reset is what makes
  // a second take return nothing.
  slot.message.reset();
  return message;
}

Result<void> check_out_pointers(std::initializer_list<char**> cells) {
  for (char** cell : cells) {
    if (cell == nullptr) return CryptoError::FfiNullPointer();
  }
  return {};
}

FfiResultCode fail_entry_point(const CryptoError& error) {
  set_last_error(error);
  return error_code(error);
}

}  // namespace vorn

extern "C" {

VORN_API void vorn_free_string(char* text) {
  if (text == nullptr) return;
  text[0] = '\0';
  std::free(text);
}

// The buffers hold opened secrets (a cookie file's session, say), so they are wiped first.
VORN_API void vorn_free_bytes(uint8_t* bytes) {
  if (bytes == nullptr) return;
  // Valid only for pointers from `to_c_bytes`, whose length sits `kBytesHeader` bytes before them.
  std::uint8_t* block = bytes - vorn::kBytesHeader;
  std::size_t length = 0;
  std::memcpy(&length, block, sizeof length);
  // The header and the data are wiped together before the block is freed.
  vorn::secure_zero(block, vorn::kBytesHeader + length);
  std::free(block);
}

VORN_API char* vorn_last_error(void) {
  std::optional<std::string> message = vorn::take_last_error();
  // With no stored message, the caller still gets an empty string to free. Reading clears the
  // slot.
  return vorn::to_c_string(message ? *message : std::string());
}

}  // extern "C"
