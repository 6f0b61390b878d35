/*
 * Exercises the C boundary's helpers: the last-error slot read through vorn_last_error, the frame
 * that turns a CryptoError or an escaping exception into a result code, and the conversion of C
 * strings in and out. take_message reads the stored text and frees it with vorn_free_string, and
 * the fixture empties the slot first so a failure from an earlier test cannot show up. Reading the
 * slot empties it, a later failure replaces an earlier one, and a success leaves it alone.
 */
#include <gtest/gtest.h>
#include <vorn_crypto_ffi.h>

#include <cstring>
#include <string>
#include <vector>

#include "ffi/frame.h"

namespace vorn {
namespace {

// An empty slot still yields a non-null string, read here as empty text; the library's allocation
// goes back through vorn_free_string.
std::string take_message() {
  char* text = vorn_last_error();
  EXPECT_NE(text, nullptr);
  std::string message(text);
  vorn_free_string(text);
  return message;
}

class LastErrorTest : public ::testing::Test {
 protected:
  // Discards whatever an earlier test left, so every test starts from an empty slot.
  void SetUp() override { (void)take_last_error(); }
};

// The registration succeeds after the failed destroy, yet the failure text is still there
// afterwards; one read empties the slot.
TEST_F(LastErrorTest, IsTakenOnceAndSurvivesSuccess) {
  EXPECT_EQ(take_message(), "");
  EXPECT_EQ(vorn_destroy_identity("frame-test-absent"), 4);
  char* key = nullptr;
  ASSERT_EQ(vorn_register_identity("frame-test-present", &key), 0);
  vorn_free_string(key);
  EXPECT_EQ(take_message(), "Identity not found: frame-test-absent");
  EXPECT_EQ(take_message(), "");
  // Removes the identity registered above so the registry keeps nothing from this test.
  EXPECT_EQ(vorn_destroy_identity("frame-test-present"), 0);
}

// The null-pointer failure comes last, so its text replaces the not-found one.
TEST_F(LastErrorTest, KeepsOnlyTheLatestFailure) {
  EXPECT_EQ(vorn_destroy_identity("frame-first"), 4);
  EXPECT_EQ(vorn_destroy_identity(nullptr), 1);
  EXPECT_EQ(take_message(), "FFI null pointer");
}

// Kem errors are stored under one fixed text whatever detail they carry, while an invalid
// ciphertext length keeps its number; both give 7. I/O errors keep their text, with 2 only for
// not-found.
TEST_F(LastErrorTest, KemMessagesAreMaskedOtherLengthsAreNot) {
  struct Case {
    CryptoError error;
    const char* stored;
    FfiResultCode code;
  };
  const std::vector<Case> cases = {
      {CryptoError::Kem("decapsulation failed: x"), "KEM operation failed", 7},
      {CryptoError::InvalidKemCiphertextLength(1000), "Invalid KEM ciphertext length: 1000", 7},
      {CryptoError::Io(IoError::not_found("input file not found: /x")), "I/O error: input file not found: /x", 2},
      {CryptoError::Io(IoError::unexpected_eof()), "I/O error: failed to fill whole buffer", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(fail_entry_point(c.error), c.code);
    EXPECT_EQ(take_message(), c.stored);
  }
}

// A std::bad_alloc thrown inside the entry point is caught by run_entry_point and reported as 9
// with a fixed internal message instead of crossing the C boundary.
TEST_F(LastErrorTest, FrameTurnsEscapingExceptionsIntoInternalErrors) {
  FfiResultCode code = run_entry_point([]() -> Result<void> { throw std::bad_alloc(); });
  EXPECT_EQ(code, 9);
  EXPECT_EQ(take_message(), "Internal error: unexpected failure");
}

// read_c_string_arg accepts only well-formed UTF-8 and hands back the same bytes; each rejected
// row gives FfiInvalidUtf8.
TEST(CStringTest, ReadsOnlyValidUtf8) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x92", true},
      {"\xed\x9f\xbf", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xff", false},
      {"\xc3", false},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},
      {"a\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto result = read_c_string_arg(c.bytes);
    EXPECT_EQ(result.ok(), c.valid);
    if (c.valid) {
      EXPECT_EQ(result.value(), c.bytes);
    } else {
      EXPECT_EQ(result.error().kind(), CryptoError::Kind::FfiInvalidUtf8);
    }
  }
  // A null pointer is refused with its own kind rather than as bad UTF-8.
  EXPECT_EQ(read_c_string_arg(nullptr).error().kind(), CryptoError::Kind::FfiNullPointer);
}

// A C string ends at its first NUL, so text holding one comes back as an empty string rather than
// cut short; freeing nullptr must be harmless.
TEST(CStringTest, TextWithNulBecomesEmpty) {
  char* plain = to_c_string("abc");
  EXPECT_STREQ(plain, "abc");
  vorn_free_string(plain);
  char* with_nul = to_c_string(std::string("a\0b", 3));
  EXPECT_STREQ(with_nul, "");
  vorn_free_string(with_nul);
  vorn_free_string(nullptr);
}

}  // namespace
}  // namespace vorn
