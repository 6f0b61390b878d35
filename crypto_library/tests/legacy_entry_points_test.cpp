/*
 * Exercises the older C entry points for identities and files: generating, looking up, checking
 * and destroying identities, plus encrypting and decrypting files with them. Every returned string
 * is copied and released through take_c_string. The fixture stores a known error message before
 * each test and checks after it that the message is still the last error, so every test also shows
 * that none of its legacy calls overwrote it. The file test checks that a header failing its
 * checks keeps the identity, while a successful decryption removes it.
 */
#include <gtest/gtest.h>
#include <vorn_crypto_ffi.h>

#include <set>
#include <string>

#include "ffi/frame.h"
#include "test_support.h"

namespace vorn {
namespace {

// Copies the library-owned string before releasing it with vorn_free_string, so callers never
// touch the pointer again; a null result shows as "(null)" so a failed comparison still prints
// something readable.
std::string take_c_string(char* text) {
  std::string s(text ? text : "(null)");
  vorn_free_string(text);
  return s;
}

// The older entry points never store a message: a marker stored before them must survive.
class LegacyEntryPointsTest : public ::testing::Test {
 protected:
  // Clears any earlier error first, then destroys an identity that does not exist; the expected
  // code 4 stores the marker message that TearDown looks for.
  void SetUp() override {
    (void)take_last_error();
    ASSERT_EQ(vorn_destroy_identity("legacy-marker"), 4);
  }
  // vorn_last_error hands back an owned string, so it goes through take_c_string like every other
  // result.
  void TearDown() override { EXPECT_EQ(take_c_string(vorn_last_error()), "Identity not found: legacy-marker"); }
};

// Twenty rounds, and the set at the end must hold twenty entries, so no identifier repeats within
// the run.
TEST_F(LegacyEntryPointsTest, GeneratedIdentitiesAreVersion4UuidsThatLiveUntilDestroyed) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    char* id = nullptr;
    char* key = nullptr;
    ASSERT_EQ(vorn_generate_identity(nullptr, &id, &key), 0);
    const std::string text = take_c_string(id);
    const std::string public_key = take_c_string(key);
    ASSERT_EQ(text.size(), 36u) << text;
    // Hyphen positions of the 8-4-4-4-12 layout, e.g. "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx",
    // where index 14 holds the version digit and index 19 the y checked next.
    for (std::size_t p : {8, 13, 18, 23}) EXPECT_EQ(text[p], '-') << text;
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    EXPECT_EQ(public_key.size(), 2092u);
    ids.insert(text);

    EXPECT_EQ(vorn_identity_exists(text.c_str()), 1);
    char* fetched = nullptr;
    ASSERT_EQ(vorn_get_identity_public_key(text.c_str(), nullptr, &fetched), 0);
    EXPECT_EQ(take_c_string(fetched), public_key);
    // The first destruction gives 0 and the second gives 4 for the same identifier, so destruction
    // is not idempotent in its return code.
    EXPECT_EQ(vorn_destroy_identity_by_transition(text.c_str()), 0);
    EXPECT_EQ(vorn_identity_exists(text.c_str()), 0);
    EXPECT_EQ(vorn_destroy_identity_by_transition(text.c_str()), 4);
    char* gone = nullptr;
    // A non-null second argument does not change the outcome for a destroyed identity, and the
    // output pointer stays null.
    EXPECT_EQ(vorn_get_identity_public_key(text.c_str(), "anything", &gone), 4);
    EXPECT_EQ(gone, nullptr);
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(LegacyEntryPointsTest, ArgumentErrorsGiveTheirOwnCodes) {
  char* out = nullptr;
  // A null output pointer gives code 1 even when the other output is valid, and nothing is written
  // through the valid one.
  EXPECT_EQ(vorn_generate_identity("ignored", nullptr, &out), 1);
  EXPECT_EQ(vorn_generate_identity("ignored", &out, nullptr), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(vorn_get_identity_public_key(nullptr, nullptr, &out), 1);
  EXPECT_EQ(vorn_get_identity_public_key("\xff", nullptr, &out), 1);
  EXPECT_EQ(vorn_get_identity_public_key("legacy-absent", nullptr, nullptr), 1);
  // vorn_identity_exists uses 1 and 0 for its answer, so it reports bad input as -1 instead of 1.
  EXPECT_EQ(vorn_identity_exists(nullptr), -1);
  EXPECT_EQ(vorn_identity_exists("\xc3"), -1);
  EXPECT_EQ(vorn_destroy_identity_by_transition(nullptr), 1);
  EXPECT_EQ(vorn_destroy_identity_by_transition("\xed\xa0\x80"), 1);
  EXPECT_EQ(out, nullptr);
}

// An identity created by vorn_register_identity under a caller-chosen name is found and destroyed
// by the legacy calls.
TEST_F(LegacyEntryPointsTest, SeesIdentitiesOfTheNewerEntryPoints) {
  char* key = nullptr;
  ASSERT_EQ(vorn_register_identity("legacy-newer", &key), 0);
  vorn_free_string(key);
  EXPECT_EQ(vorn_identity_exists("legacy-newer"), 1);
  EXPECT_EQ(vorn_destroy_identity_by_transition("legacy-newer"), 0);
  EXPECT_EQ(vorn_identity_exists("legacy-newer"), 0);
}

TEST_F(LegacyEntryPointsTest, FileEntryPointsRunTheSameOperationsWithCoarseCodes) {
  testing::TempDir dir;
  const std::string input = dir / "in.txt";
  testing::write_file(input, "legacy payload");
  char* id = nullptr;
  char* key = nullptr;
  ASSERT_EQ(vorn_generate_identity(nullptr, &id, &key), 0);
  const std::string transition_id = take_c_string(id);
  const std::string public_key = take_c_string(key);

  char* scrt = nullptr;
  char* hyb = nullptr;
  char* out = nullptr;
  EXPECT_EQ(vorn_encrypt_file("bad key!", nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(vorn_encrypt_file(("\n" + public_key).c_str(), nullptr, input.c_str(), dir.str().c_str(), &scrt, &hyb), 1);
  EXPECT_EQ(vorn_encrypt_with_identity(public_key.c_str(), input.c_str(), nullptr, nullptr, &scrt, &hyb), 1);
  // A key cut to its first 100 characters gets past the argument checks and fails later with code
  // 6; none of the failures above writes either output path.
  EXPECT_EQ(vorn_encrypt_file(public_key.substr(0, 100).c_str(), nullptr, input.c_str(), (dir / "short").c_str(), &scrt,
                              &hyb),
            6);
  EXPECT_EQ(scrt, nullptr);
  EXPECT_EQ(hyb, nullptr);

  // On success both output pointers receive owned path strings.
  ASSERT_EQ(vorn_encrypt_with_identity(public_key.c_str(), input.c_str(), (dir / "enc").c_str(), "x", &scrt, &hyb), 0);
  const std::string scrt_path = take_c_string(scrt);
  const std::string hyb_path = take_c_string(hyb);

  // A header that fails its checks leaves the identity for a later attempt.
  const std::string bad_hyb = dir / "bad.hyb";
  testing::write_file(bad_hyb, "NOTMAGIC" + std::string(2000, '\0'));
  EXPECT_EQ(vorn_decrypt_file(transition_id.c_str(), scrt_path.c_str(), bad_hyb.c_str(), (dir / "out").c_str(), &out),
            6);
  EXPECT_EQ(vorn_identity_exists(transition_id.c_str()), 1);
  // A null output directory is an argument error (1), even with valid inputs.
  EXPECT_EQ(
      vorn_decrypt_with_identity(transition_id.c_str(), scrt_path.c_str(), hyb_path.c_str(), nullptr, nullptr, &out),
      1);
  EXPECT_EQ(out, nullptr);

  // Decryption returns the path of the restored file, named after the original input under the
  // output directory.
  ASSERT_EQ(vorn_decrypt_with_identity(transition_id.c_str(), scrt_path.c_str(), hyb_path.c_str(),
                                       (dir / "out").c_str(), nullptr, &out),
            0);
  const std::string plaintext = take_c_string(out);
  EXPECT_EQ(plaintext, dir / "out/in.txt");
  EXPECT_EQ(testing::read_file(plaintext), "legacy payload");
  EXPECT_EQ(vorn_identity_exists(transition_id.c_str()), 0);
  EXPECT_EQ(vorn_decrypt_file(transition_id.c_str(), scrt_path.c_str(), hyb_path.c_str(), (dir / "out").c_str(), &out),
            6)
      << "inputs wiped and identity consumed";
}

}  // namespace
}  // namespace vorn
