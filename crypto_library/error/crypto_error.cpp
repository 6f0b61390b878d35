/*
 * Builds the library's error values and turns them into text and result codes. `IoError` is made
 * from an operating-system code or from the library's own text, and it can be wrapped in a
 * `CryptoError` of kind `Io`. Each `CryptoError` factory sets the kind and fills only the fields
 * that its message prints. `message` reads those fields back for its kind. `error_code` folds the
 * 28 kinds into result codes 1 to 9 for the C entry points. An `Io` error is the one case where
 * the wrapped error, and not only the kind, picks the code.
 */
#include "error/crypto_error.h"

#include <cerrno>

#include "platform/platform.h"

namespace vorn {

IoError IoError::from_os(int code) {
  // The text is the platform's message followed by the code. For code 2 it ends in " (os error
  // 2)". The platform check alone decides whether the kind is `NotFound`.
  std::string text = platform::system_error_message(code) + " (os error " + std::to_string(code) + ")";
  return IoError(platform::is_not_found_error(code) ? Kind::NotFound : Kind::Other, std::move(text), code);
}

// Read errno right after the failing call, because a later call may overwrite it.
IoError IoError::last_os_error() { return from_os(errno); }

IoError IoError::not_found(std::string text) { return IoError(Kind::NotFound, std::move(text), std::nullopt); }

IoError IoError::other(std::string text) { return IoError(Kind::Other, std::move(text), std::nullopt); }

IoError IoError::unexpected_eof() { return other("failed to fill whole buffer"); }

IoError IoError::write_zero() { return other("failed to write whole buffer"); }

CryptoError CryptoError::Io(IoError error) {
  CryptoError e(Kind::Io);
  // The text is copied before `error` is moved into `io_`. `error` is moved-from after that, so
  // reading it later would give no usable text.
  e.text_ = error.text();
  e.io_ = std::move(error);
  return e;
}

CryptoError CryptoError::UnsupportedVersion(std::uint16_t version) {
  CryptoError e(Kind::UnsupportedVersion);
  // The factories that take numbers leave `text_` empty. Their messages print only `first_number_`
  // and `second_number_`.
  e.first_number_ = version;
  return e;
}

CryptoError CryptoError::MetadataOversized(std::uint64_t size, std::uint64_t limit) {
  CryptoError e(Kind::MetadataOversized);
  e.first_number_ = size;
  e.second_number_ = limit;
  return e;
}

CryptoError CryptoError::IdentityMismatch(std::string expected, std::string actual) {
  // The expected value goes into `text_` and the actual value into `second_text_`. `message`
  // prints them in that order.
  CryptoError e = with_text(Kind::IdentityMismatch, std::move(expected));
  e.second_text_ = std::move(actual);
  return e;
}

CryptoError CryptoError::InvalidKemCiphertextLength(std::uint64_t length) {
  CryptoError e(Kind::InvalidKemCiphertextLength);
  e.first_number_ = length;
  return e;
}

CryptoError CryptoError::TrustModeMismatch(std::string expected, std::string actual) {
  CryptoError e = with_text(Kind::TrustModeMismatch, std::move(expected));
  e.second_text_ = std::move(actual);
  return e;
}

std::string CryptoError::message() const {
  // Each kind has its own case. Kinds that carry no text ignore `text_`, even if it was set.
  switch (kind_) {
    case Kind::FfiNullPointer:
      return "FFI null pointer";
    case Kind::FfiInvalidUtf8:
      return "FFI invalid UTF8";
    case Kind::InvalidPath:
      return "Invalid path: " + text_;
    case Kind::PathTraversal:
      return "Path traversal detected: " + text_;
    case Kind::Io:
      return "I/O error: " + text_;
    case Kind::Json:
      return "JSON error: " + text_;
    case Kind::AesGcmEncrypt:
      return "AES-GCM encrypt failed";
    case Kind::AesGcmDecrypt:
      return "AES-GCM decrypt failed";
    case Kind::Hkdf:
      return "HKDF error";
    case Kind::RandomGeneration:
      return "Random generation failed";
    case Kind::IdentityExpired:
      return "Identity expired";
    case Kind::IdentityNotFound:
      return "Identity not found: " + text_;
    case Kind::IdentityConsumed:
      return "Identity already consumed";
    case Kind::IdentityRollback:
      return "Identity state rollback detected";
    case Kind::ScrtHashMismatch:
      return "SCRT hash mismatch";
    case Kind::Integrity:
      return "Integrity error: " + text_;
    case Kind::InvalidMagic:
      return "Invalid magic number";
    case Kind::MalformedFile:
      return "Malformed file: " + text_;
    case Kind::UnsupportedVersion:
      return "Unsupported version: " + std::to_string(first_number_);
    case Kind::MetadataOversized:
      // For example, `MetadataOversized(5000, 4096)` gives "Metadata oversized: 5000 > 4096".
      return "Metadata oversized: " + std::to_string(first_number_) + " > " + std::to_string(second_number_);
    case Kind::IdentityMismatch:
      return "Identity mismatch: expected " + text_ + ", actual " + second_text_;
    case Kind::Kem:
      return "KEM error: " + text_;
    case Kind::InvalidKemCiphertextLength:
      return "Invalid KEM ciphertext length: " + std::to_string(first_number_);
    case Kind::PlatformStorage:
      return "Platform storage error: " + text_;
    case Kind::TrustModeMismatch:
      return "Trust mode mismatch: expected " + text_ + ", actual " + second_text_;
    case Kind::DeviceBindingMismatch:
      return "Device binding mismatch: " + text_;
    case Kind::HardwareUnavailable:
      return "Hardware unavailable: " + text_;
    case Kind::Internal:
      return "Internal error: " + text_;
  }
  // Reached only when `kind_` holds a value outside the enumerators.
  return "Internal error: unknown error";
}

// The kinds are grouped by broad cause. For example, `MetadataOversized` gives 6,
// `InvalidKemCiphertextLength` gives 7, and `Json` gives 9.
FfiResultCode error_code(const CryptoError& error) {
  using K = CryptoError::Kind;
  switch (error.kind()) {
    case K::FfiNullPointer:
    case K::FfiInvalidUtf8:
    case K::InvalidPath:
    case K::PathTraversal:
      return 1;
    case K::Io:
      // `io_` is filled only by the `Io` factory. A not-found I/O error gives 2 and any other I/O
      // error gives 9.
      return error.io_error() && error.io_error()->is_not_found() ? 2 : 9;
    case K::AesGcmEncrypt:
    case K::AesGcmDecrypt:
    case K::Hkdf:
    case K::RandomGeneration:
    case K::IdentityExpired:
      return 3;
    case K::IdentityNotFound:
      return 4;
    case K::IdentityConsumed:
    case K::IdentityRollback:
      return 5;
    case K::ScrtHashMismatch:
    case K::Integrity:
    case K::InvalidMagic:
    case K::MalformedFile:
    case K::UnsupportedVersion:
    case K::MetadataOversized:
    case K::IdentityMismatch:
      return 6;
    case K::Kem:
    case K::InvalidKemCiphertextLength:
      return 7;
    case K::PlatformStorage:
    case K::HardwareUnavailable:
      return 8;
    case K::Json:
    case K::TrustModeMismatch:
    case K::DeviceBindingMismatch:
    case K::Internal:
      return 9;
  }
  // Like the fallback in `message`, this line is reached only for a kind value outside the
  // enumerators.
  return 9;
}

}  // namespace vorn
