/*
 * Checks that each CryptoError variant gives a fixed number(), a message() text and an
 * error_code() result for the C boundary, and that I/O errors built from operating-system codes
 * keep the system's wording. Both tests walk a table under SCOPED_TRACE, so a failing expectation
 * names the row's message. The codes group the variants: FFI argument and path problems give 1, an
 * I/O not-found gives 2, cryptographic failures and an expired identity 3, an unknown identity 4,
 * a spent or rolled-back identity 5, integrity and format problems 6, KEM problems 7, platform and
 * hardware problems 8, and everything else 9.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "error/crypto_error.h"

namespace vorn {
namespace {

// One expected row: the constructed error, the number it reports, its full message and the result
// code error_code gives for it.
struct Case {
  CryptoError error;
  int number;
  const char* message;
  FfiResultCode code;
};

// Numbers run from 0 to 27 with no gaps. Io appears twice with number 4 because its result code
// follows the IoError kind: a not-found error gives 2, while an unexpected end of file gives 9.
// Arguments are folded into the text, e.g. MetadataOversized(4097, 4096) reads '4097 > 4096'.
TEST(CryptoErrorTest, EveryVariantHasItsNumberMessageAndCode) {
  const std::vector<Case> cases = {
      {CryptoError::FfiNullPointer(), 0, "FFI null pointer", 1},
      {CryptoError::FfiInvalidUtf8(), 1, "FFI invalid UTF8", 1},
      {CryptoError::InvalidPath("empty filename"), 2, "Invalid path: empty filename", 1},
      {CryptoError::PathTraversal("../x"), 3, "Path traversal detected: ../x", 1},
      {CryptoError::Io(IoError::not_found("input file not found: /a")), 4, "I/O error: input file not found: /a", 2},
      {CryptoError::Io(IoError::unexpected_eof()), 4, "I/O error: failed to fill whole buffer", 9},
      {CryptoError::Json(JsonError{"bad at line 1 column 2"}), 5, "JSON error: bad at line 1 column 2", 9},
      {CryptoError::AesGcmEncrypt(), 6, "AES-GCM encrypt failed", 3},
      {CryptoError::AesGcmDecrypt(), 7, "AES-GCM decrypt failed", 3},
      {CryptoError::Hkdf(), 8, "HKDF error", 3},
      {CryptoError::RandomGeneration(), 9, "Random generation failed", 3},
      {CryptoError::IdentityExpired(), 10, "Identity expired", 3},
      {CryptoError::IdentityNotFound("t-1"), 11, "Identity not found: t-1", 4},
      {CryptoError::IdentityConsumed(), 12, "Identity already consumed", 5},
      {CryptoError::IdentityRollback(), 13, "Identity state rollback detected", 5},
      {CryptoError::ScrtHashMismatch(), 14, "SCRT hash mismatch", 6},
      {CryptoError::Integrity("x"), 15, "Integrity error: x", 6},
      {CryptoError::InvalidMagic(), 16, "Invalid magic number", 6},
      {CryptoError::MalformedFile("payload too short"), 17, "Malformed file: payload too short", 6},
      {CryptoError::UnsupportedVersion(65535), 18, "Unsupported version: 65535", 6},
      {CryptoError::MetadataOversized(4097, 4096), 19, "Metadata oversized: 4097 > 4096", 6},
      {CryptoError::IdentityMismatch("a", "b"), 20, "Identity mismatch: expected a, actual b", 6},
      {CryptoError::Kem("invalid public key length"), 21, "KEM error: invalid public key length", 7},
      {CryptoError::InvalidKemCiphertextLength(15), 22, "Invalid KEM ciphertext length: 15", 7},
      {CryptoError::PlatformStorage("VirtualLock failed"), 23, "Platform storage error: VirtualLock failed", 8},
      {CryptoError::TrustModeMismatch("A", "B"), 24, "Trust mode mismatch: expected A, actual B", 9},
      {CryptoError::DeviceBindingMismatch("x"), 25, "Device binding mismatch: x", 9},
      {CryptoError::HardwareUnavailable("x"), 26, "Hardware unavailable: x", 8},
      {CryptoError::Internal("transition_id already registered"), 27,
       "Internal error: transition_id already registered", 9},
  };
  // Every row checks all three values, so a variant whose number, text or code drifts fails with
  // its own message in the trace.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.number(), c.number);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(error_code(c.error), c.code);
  }
}

// Only ENOENT and ENOTDIR count as not found and give 2; permission, full-disk and is-a-directory
// errors give 9. Each message ends with the raw code in parentheses, built here from the same
// integer.
TEST(CryptoErrorTest, OsErrorsCarryTheSystemTextAndOnlyNotFoundKindsGiveCode2) {
  struct OsCase {
    int code;
    FfiResultCode result;
  };
  for (OsCase c : {OsCase{ENOENT, 2}, OsCase{ENOTDIR, 2}, OsCase{EACCES, 9}, OsCase{ENOSPC, 9}, OsCase{EISDIR, 9}}) {
    CryptoError e = CryptoError::Io(IoError::from_os(c.code));
    SCOPED_TRACE(e.message());
    EXPECT_EQ(error_code(e), c.result);
    EXPECT_TRUE(e.message().ends_with(" (os error " + std::to_string(c.code) + ")"));
  }
  // The full text pairs the system's description with the code; the expected string takes ENOENT
  // to be 2 on the test platform.
  EXPECT_EQ(CryptoError::Io(IoError::from_os(ENOENT)).message(), "I/O error: No such file or directory (os error 2)");
  // write_zero has its own fixed wording and, not being a not-found kind, gives 9.
  EXPECT_EQ(CryptoError::Io(IoError::write_zero()).message(), "I/O error: failed to write whole buffer");
  EXPECT_EQ(error_code(CryptoError::Io(IoError::write_zero())), 9);
}

}  // namespace
}  // namespace vorn
