/*
 * Implements the secret buffer and its page-lock guard. SecretBytes owns a heap allocation and
 * wipes it on reset, move-assignment and destruction. MemoryLock only borrows an address, and
 * wipes and unlocks it on release. LockedSecret::lock ties the two together, pointing the guard at
 * the buffer once the bytes have been moved into place.
 */
#include "vault/secret.h"

#include <openssl/crypto.h>

#include <cstring>

#include "platform/platform.h"
#include "util/debug_assert.h"

namespace vorn {

void secure_zero(void* address, std::size_t length) {
  if (address != nullptr && length > 0) OPENSSL_cleanse(address, length);
}

// A zero length allocates nothing and leaves data() null. make_unique value-initialises the array,
// so a new buffer starts zeroed.
SecretBytes::SecretBytes(std::size_t length)
    : data_(length ? std::make_unique<std::uint8_t[]>(length) : nullptr), size_(length) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (size_) std::memcpy(data_.get(), bytes.data(), size_);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old bytes are wiped before the other buffer takes their place.
    reset();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void SecretBytes::reset() {
  secure_zero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

MemoryLock::MemoryLock(MemoryLock&& other) noexcept
    : address_(other.address_), length_(other.length_), locked_(other.locked_) {
  // The source is emptied so that its destructor neither wipes nor unlocks the bytes this guard
  // now covers.
  other.address_ = nullptr;
  other.length_ = 0;
  other.locked_ = false;
}

MemoryLock& MemoryLock::operator=(MemoryLock&& other) noexcept {
  if (this != &other) {
    release();
    address_ = other.address_;
    length_ = other.length_;
    locked_ = other.locked_;
    other.address_ = nullptr;
    other.length_ = 0;
    other.locked_ = false;
  }
  return *this;
}

Result<void> MemoryLock::lock() {
  // An empty or already locked guard counts as success, so calling lock twice is harmless.
  if (length_ == 0 || locked_) return {};
  if (!platform::lock_pages(address_, length_)) return CryptoError::PlatformStorage("VirtualLock failed");
  locked_ = true;
  return {};
}

void MemoryLock::release() {
  if (length_ == 0) return;
  // The bytes are wiped even when the pages were never locked.
  secure_zero(address_, length_);
  if (locked_) {
    platform::unlock_pages(address_, length_);
    locked_ = false;
  }
  // Released for good: the buffer may be freed right after.
  address_ = nullptr;
  length_ = 0;
}

Result<LockedSecret> LockedSecret::lock(SecretBytes bytes) {
  LockedSecret secret{std::move(bytes), {}};
  // Members are destroyed in reverse order: the guard must come after the bytes it wipes.
  VORN_ASSERT(static_cast<void*>(&secret.bytes) < static_cast<void*>(&secret.guard));
  // The guard is built only after the move, so it points at the heap buffer, which later moves of
  // the secret leave in place.
  secret.guard = MemoryLock(secret.bytes.data(), secret.bytes.size());
  VORN_TRY(secret.guard.lock());
  return secret;
}

}  // namespace vorn
