#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

// An I/O failure as the library reports it: the operating system's text with its code, or a
// text of the library's own. Only the kind decides the result code (not-found gives 2).
class IoError {
 public:
  enum class Kind { NotFound, Other };

  // A failure reported by the operating system (an errno value here).
  static IoError from_os(int code);
  // The current errno.
  static IoError last_os_error();
  // A not-found failure that the library raises itself, with its own text.
  static IoError not_found(std::string text);
  static IoError other(std::string text);
  // A read that met the end of the file before its buffer was full.
  static IoError unexpected_eof();
  // A write that could not be completed.
  static IoError write_zero();

  Kind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == Kind::NotFound; }
  const std::string& text() const { return text_; }
  std::optional<int> os_code() const { return os_code_; }

 private:
  IoError(Kind kind, std::string text, std::optional<int> os_code)
      : kind_(kind), text_(std::move(text)), os_code_(os_code) {}
  Kind kind_;
  std::string text_;
  std::optional<int> os_code_;
};

// A JSON reader's or writer's failure: its message, with " at line L column C" when known.
struct JsonError {
  std::string text;
};

// The library's one error type. Each variant has a fixed message into which its values are
// printed; `error_code` maps it to the result code of the C entry points.
class CryptoError {
 public:
  enum class Kind : std::uint8_t {
    FfiNullPointer,
    FfiInvalidUtf8,
    InvalidPath,
    PathTraversal,
    Io,
    Json,
    AesGcmEncrypt,
    AesGcmDecrypt,
    Hkdf,
    RandomGeneration,
    IdentityExpired,
    IdentityNotFound,
    IdentityConsumed,
    IdentityRollback,
    ScrtHashMismatch,
    Integrity,
    InvalidMagic,
    MalformedFile,
    UnsupportedVersion,
    MetadataOversized,
    IdentityMismatch,
    Kem,
    InvalidKemCiphertextLength,
    PlatformStorage,
    TrustModeMismatch,
    DeviceBindingMismatch,
    HardwareUnavailable,
    Internal,
  };

  static CryptoError FfiNullPointer() { return CryptoError(Kind::FfiNullPointer); }
  static CryptoError FfiInvalidUtf8() { return CryptoError(Kind::FfiInvalidUtf8); }
  static CryptoError InvalidPath(std::string text) { return with_text(Kind::InvalidPath, std::move(text)); }
  static CryptoError PathTraversal(std::string text) { return with_text(Kind::PathTraversal, std::move(text)); }
  static CryptoError Io(IoError error);
  static CryptoError Json(JsonError error) { return with_text(Kind::Json, std::move(error.text)); }
  static CryptoError AesGcmEncrypt() { return CryptoError(Kind::AesGcmEncrypt); }
  static CryptoError AesGcmDecrypt() { return CryptoError(Kind::AesGcmDecrypt); }
  static CryptoError Hkdf() { return CryptoError(Kind::Hkdf); }
  static CryptoError RandomGeneration() { return CryptoError(Kind::RandomGeneration); }
  static CryptoError IdentityExpired() { return CryptoError(Kind::IdentityExpired); }
  static CryptoError IdentityNotFound(std::string id) { return with_text(Kind::IdentityNotFound, std::move(id)); }
  static CryptoError IdentityConsumed() { return CryptoError(Kind::IdentityConsumed); }
  static CryptoError IdentityRollback() { return CryptoError(Kind::IdentityRollback); }
  static CryptoError ScrtHashMismatch() { return CryptoError(Kind::ScrtHashMismatch); }
  static CryptoError Integrity(std::string text) { return with_text(Kind::Integrity, std::move(text)); }
  static CryptoError InvalidMagic() { return CryptoError(Kind::InvalidMagic); }
  static CryptoError MalformedFile(std::string text) { return with_text(Kind::MalformedFile, std::move(text)); }
  static CryptoError UnsupportedVersion(std::uint16_t version);
  static CryptoError MetadataOversized(std::uint64_t size, std::uint64_t limit);
  static CryptoError IdentityMismatch(std::string expected, std::string actual);
  static CryptoError Kem(std::string text) { return with_text(Kind::Kem, std::move(text)); }
  static CryptoError InvalidKemCiphertextLength(std::uint64_t length);
  static CryptoError PlatformStorage(std::string text) { return with_text(Kind::PlatformStorage, std::move(text)); }
  static CryptoError TrustModeMismatch(std::string expected, std::string actual);
  static CryptoError DeviceBindingMismatch(std::string text) {
    return with_text(Kind::DeviceBindingMismatch, std::move(text));
  }
  static CryptoError HardwareUnavailable(std::string text) {
    return with_text(Kind::HardwareUnavailable, std::move(text));
  }
  static CryptoError Internal(std::string text) { return with_text(Kind::Internal, std::move(text)); }

  Kind kind() const { return kind_; }
  // The variant's number, 0 to 27.
  int number() const { return static_cast<int>(kind_); }
  // The full message, values printed in place.
  std::string message() const;

  // The carried values: the (first) text, the second text, the numbers, the I/O error.
  const std::string& text() const { return text_; }
  const std::string& second_text() const { return second_text_; }
  std::uint64_t first_number() const { return first_number_; }
  std::uint64_t second_number() const { return second_number_; }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

 private:
  explicit CryptoError(Kind kind) : kind_(kind) {}
  static CryptoError with_text(Kind kind, std::string text) {
    CryptoError e(kind);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind_;
  std::string text_;
  std::string second_text_;
  std::uint64_t first_number_ = 0;
  std::uint64_t second_number_ = 0;
  std::optional<IoError> io_;
};

// The 32-bit result code of the newer entry points; 0 is success.
using FfiResultCode = std::int32_t;

FfiResultCode error_code(const CryptoError& error);

}  // namespace vorn
