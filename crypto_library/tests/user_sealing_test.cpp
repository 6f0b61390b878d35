// Sealing for the calling user through the C ABI: blobs cross both ways with the platform layer
// that sealed cookie files before the entry points existed, so files already on disk still open.

#include <gtest/gtest.h>
#include <vorn_crypto_ffi.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ffi/frame.h"
#include "platform/user_protection.h"
#include "test_support.h"

namespace vorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Copies a buffer of the library's and releases it.
Bytes take_bytes(std::uint8_t* bytes, std::size_t length) {
  // The buffer belongs to the library, so it is copied and handed back with vorn_free_bytes.
  Bytes copy(bytes, bytes + length);
  vorn_free_bytes(bytes);
  return copy;
}

Bytes seal_through_abi(const Bytes& data) {
  std::uint8_t* blob = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vorn_seal_for_user(data.data(), data.size(), &blob, &length), 0) << take_last_error().value_or("");
  return take_bytes(blob, length);
}

Bytes open_through_abi(const Bytes& blob) {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vorn_open_for_user(blob.data(), blob.size(), &data, &length), 0) << take_last_error().value_or("");
  return take_bytes(data, length);
}

// The platform layer as the cookie jar called it: the user's own key folder.
Bytes seal_directly(const Bytes& data) {
  // A failed seal shows as an empty blob, which the caller then asserts against.
  return platform::protect_for_user(data, platform::default_user_key_folder()).value_or(Bytes{});
}
std::optional<Bytes> open_directly(const Bytes& blob) {
  return platform::unprotect_for_user(blob, platform::default_user_key_folder());
}

class UserSealingTest : public ::testing::Test {
 protected:
  // Clearing the last error first keeps a message from an earlier test out of this test's
  // take_last_error checks.
  void SetUp() override { (void)take_last_error(); }
};

// Every payload is sealed by each side and opened by the other, including the empty one. Equal
// sizes show the same layout. No call may leave a message behind.
TEST_F(UserSealingTest, BlobsOfThePlatformLayerAndOfTheEntryPointsOpenEachOther) {
  const std::vector<std::pair<const char*, Bytes>> payloads = {
      {"nothing", {}},
      {"cookie lines", bytes_of("jwt=abc; secure; HttpOnly; path=/\nlater=3; expires=Thu, 01-Jan-2099 00:00:00 GMT\n")},
      {"bytes with NUL and 0xff", {0, 0xff, 0, 7, 0}},
  };
  for (const auto& [name, data] : payloads) {
    SCOPED_TRACE(name);
    const Bytes old_blob = seal_directly(data);
    ASSERT_FALSE(old_blob.empty());
    EXPECT_EQ(open_through_abi(old_blob), data) << "a file written before the entry points";
    const Bytes new_blob = seal_through_abi(data);
    EXPECT_EQ(new_blob.size(), old_blob.size()) << "the same layout";
    EXPECT_EQ(open_directly(new_blob), data);
    EXPECT_NE(new_blob, old_blob) << "a fresh nonce per seal";
  }
  EXPECT_EQ(take_last_error(), std::nullopt) << "success stores no message";
}

TEST_F(UserSealingTest, RefusalsGiveTheirCodeAndMessageAndWriteNoOutCell) {
  const Bytes data = bytes_of("jwt=abc");
  const Bytes blob = seal_through_abi(data);
  Bytes altered = blob;
  altered.back() ^= 1;
  const Bytes cut_short(blob.begin(), blob.begin() + 3);
  const std::string opening = "Platform storage error: CryptUnprotectData failed";

  // The sentinel pointer and the length of 99 show whether a refused call wrote either out cell.
  std::uint8_t sentinel = 0;
  std::uint8_t* out = &sentinel;
  std::size_t length = 99;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t code;
    std::string message;
  };
  // A null blob with zero length counts as an empty blob, code 8. A null pointer with a non-zero
  // length, or a missing out cell, gives code 1.
  const std::vector<Case> cases = {
      {"altered blob", [&] { return vorn_open_for_user(altered.data(), altered.size(), &out, &length); }, 8, opening},
      {"blob cut short", [&] { return vorn_open_for_user(cut_short.data(), cut_short.size(), &out, &length); }, 8,
       opening},
      {"empty blob", [&] { return vorn_open_for_user(nullptr, 0, &out, &length); }, 8, opening},
      {"null blob with a length", [&] { return vorn_open_for_user(nullptr, 4, &out, &length); }, 1, "FFI null pointer"},
      {"null data with a length", [&] { return vorn_seal_for_user(nullptr, 4, &out, &length); }, 1, "FFI null pointer"},
      {"seal without a blob cell", [&] { return vorn_seal_for_user(data.data(), data.size(), nullptr, &length); }, 1,
       "FFI null pointer"},
      {"open without a length cell", [&] { return vorn_open_for_user(blob.data(), blob.size(), &out, nullptr); }, 1,
       "FFI null pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.code);
    EXPECT_EQ(take_last_error(), c.message);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(length, 99u);
  }
  // A null pointer must be accepted by vorn_free_bytes.
  vorn_free_bytes(nullptr);
}

#if !defined(_WIN32)
// Another user is another key folder: XDG_DATA_HOME moved for the length of a test.
class OtherUserTest : public UserSealingTest {
 protected:
  // The earlier XDG_DATA_HOME is saved so TearDown can restore it, or unset it if it was absent.
  void SetUp() override {
    UserSealingTest::SetUp();
    const char* before = std::getenv("XDG_DATA_HOME");
    saved_ = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_DATA_HOME", dir_.str().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  testing::TempDir dir_;
  std::optional<std::string> saved_;
};

// "theirs" is sealed under dir_'s key, then the folder moves to dir_/other. Opening fails there,
// first with no key and again after the first seal makes one; out stays null. A damaged key file
// then fails the seal with code 8, and the message names the file.
TEST_F(OtherUserTest, ABlobOfAnotherKeyDoesNotOpenAndADamagedKeyIsNamed) {
  const Bytes data = bytes_of("jwt=abc");
  const Bytes theirs = seal_directly(data);  // under the key made in dir_
  ::setenv("XDG_DATA_HOME", (dir_ / "other").c_str(), 1);
  std::uint8_t* out = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vorn_open_for_user(theirs.data(), theirs.size(), &out, &length), 8) << "no key here yet";
  EXPECT_EQ(open_through_abi(seal_through_abi(data)), data) << "the first seal makes this user's key";
  EXPECT_EQ(vorn_open_for_user(theirs.data(), theirs.size(), &out, &length), 8) << "not this user's key";
  EXPECT_EQ(out, nullptr);

  const std::string key_file = dir_ / "other/vorn/user-protection.key";
  testing::write_file(key_file, "not a key");
  (void)take_last_error();
  EXPECT_EQ(vorn_seal_for_user(data.data(), data.size(), &out, &length), 8);
  EXPECT_EQ(take_last_error(),
            "Platform storage error: CryptProtectData failed: the user key file " + key_file + " is damaged");
}
#endif

}  // namespace
}  // namespace vorn
