#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "error/result.h"

namespace vorn {

// Sets the bytes to zero in a way the compiler may not remove.
void secure_zero(void* address, std::size_t length);

// A heap buffer of fixed length for secret bytes, zeroed when released. Moving it keeps the
// bytes where they are, so a MemoryLock over them stays valid.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t length);
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { reset(); }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
  // Zeroes and frees the bytes.
  void reset();

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// A guard over one secret buffer: page-locks it on request and, when released, zeroes it and
// unlocks it. It must be released before the buffer is freed.
class MemoryLock {
 public:
  MemoryLock() = default;
  MemoryLock(void* address, std::size_t length) : address_(address), length_(length) {}
  MemoryLock(MemoryLock&& other) noexcept;
  MemoryLock& operator=(MemoryLock&& other) noexcept;
  MemoryLock(const MemoryLock&) = delete;
  MemoryLock& operator=(const MemoryLock&) = delete;
  ~MemoryLock() { release(); }

  // `PlatformStorage` "VirtualLock failed" when the system refuses.
  Result<void> lock();
  void release();
  bool locked() const { return locked_; }

 private:
  void* address_ = nullptr;
  std::size_t length_ = 0;
  bool locked_ = false;
};

// A secret in its own page-locked buffer. The guard is declared last so that it is released
// (zeroing and unlocking) before the buffer is freed.
struct LockedSecret {
  SecretBytes bytes;
  MemoryLock guard;

  // Locks `bytes` in place; on refusal the bytes are zeroed and freed.
  static Result<LockedSecret> lock(SecretBytes bytes);
};

}  // namespace vorn
