/*
 * Tests the trust anchor: whether a hardware key store is found, the attestation report that
 * follows from it, and the device binding id. On Linux the key store is a TPM device file; on
 * Windows it is a named key storage provider. The id is derived from the machine identity file.
 * When that file is missing, blank or not UTF-8, it comes instead from a seed protected under a
 * per-user key. The fixture points every place into a TempDir, so the machine's own files stay
 * untouched; the C entry points are checked against the machine itself. On Linux, one test forks
 * into a private mount namespace to cover /etc/machine-id.
 */
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <openssl/sha.h>
#include <vorn_crypto_ffi.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ffi/frame.h"
#include "platform/user_protection.h"
#include "test_support.h"
#include "trust_anchor/trust_anchor.h"
#include "util/encoding.h"

namespace vorn {
namespace {

using testing::TempDir;

// The library allocates the text; it is copied and then released with vorn_free_string, so the
// caller never frees it.
std::string take_c_string(char* text) {
  std::string s(text);
  vorn_free_string(text);
  return s;
}

// 64 lowercase hex digits are the 32 bytes that the derivation below keeps from SHA-512.
bool is_lower_hex_id(const std::string& id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

#if defined(_WIN32)
// The expected report is built from these pieces, so one test body serves both platforms.
const std::string kReportPrefix = "WINDOWS_";
const std::string kReportPlatform = " platform=windows";
#else
const std::string kReportPrefix = "LINUX_";
const std::string kReportPlatform = " platform=linux";
#endif

class TrustAnchorTest : public ::testing::Test {
 protected:
  // On Linux only the second device path is ever created, so a found key store proves that the
  // probe falls back past the absent first one. The user key folder sits under dir_ for every
  // places value.
  TrustAnchorPlaces places_with(const std::string& identity_file, bool tpm = false) {
    TrustAnchorPlaces places;
#if defined(_WIN32)
    // The software provider stands for a key store that creates keys.
    places.key_storage_provider = tpm ? "Microsoft Software Key Storage Provider" : "No Such Key Storage Provider";
#else
    places.tpm_devices = {dir_ / "tpmrm0", dir_ / "tpm0"};
    if (tpm) testing::write_file(dir_ / "tpm0", "");
#endif
    places.machine_identity_file = identity_file;
    places.user_key_folder = dir_ / "keys/vorn";
    return places;
  }
  // Each call writes a new numbered identity file, so earlier texts stay on disk. A failure is
  // recorded by the EXPECT and yields an empty id.
  std::string id_for_text(const std::string& text) {
    const std::string file = dir_ / ("identity-" + std::to_string(++files_));
    testing::write_file(file, text);
    auto id = device_binding_id(places_with(file));
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? id.value() : "";
  }
  TempDir dir_;
  // Counter that numbers the identity files.
  int files_ = 0;
};

#if defined(_WIN32)
TEST_F(TrustAnchorTest, ProbeAndReportFollowTheKeyStoreProvider) {
  auto with = places_with(dir_ / "none", /*tpm=*/true);
  EXPECT_TRUE(probe_hardware_key_store(with));
  EXPECT_FALSE(is_degraded(with));
  EXPECT_EQ(attestation_report(with), "WINDOWS_HARDWARE_TRUSTED: DPAPI=true TPM=true platform=windows");

  if (testing::running_under_wine()) GTEST_SKIP() << "Wine's NCrypt opens any provider, so no probe fails there";
  auto without = places_with(dir_ / "none");
  EXPECT_FALSE(probe_hardware_key_store(without));
  EXPECT_TRUE(is_degraded(without));
  EXPECT_EQ(attestation_report(without), "WINDOWS_DEGRADED_MODE: DPAPI=true TPM=false platform=windows");
}

TEST(TrustAnchorPlacesTest, LookForTheTpmProviderAndTheSystemProfilesMachineFile) {
  TrustAnchorPlaces places;
  EXPECT_EQ(places.key_storage_provider, "Microsoft Platform Crypto Provider");
  EXPECT_EQ(places.machine_identity_file,
            "C:\\Windows\\System32\\config\\system-profile\\AppData\\Local\\Microsoft\\Windows\\MachineGuid.txt");
  EXPECT_EQ(places.machine_identity_file.size(), 89u);
}

// On Windows the empty folder argument is passed through unchanged. The blob must be larger than
// the data, and both a flipped last bit and a 3-byte blob fail to open.
TEST_F(TrustAnchorTest, UserProtectionIsDpapiAndRefusesAChangedBlob) {
  const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
  auto blob = platform::protect_for_user(data, "");
  ASSERT_TRUE(blob.has_value());
  EXPECT_GT(blob->size(), data.size());
  EXPECT_EQ(platform::unprotect_for_user(*blob, ""), data);
  auto altered = *blob;
  altered[altered.size() - 1] ^= 1;
  EXPECT_FALSE(platform::unprotect_for_user(altered, "").has_value());
  EXPECT_FALSE(platform::unprotect_for_user(std::vector<std::uint8_t>{1, 2, 3}, "").has_value());
}
#else
TEST_F(TrustAnchorTest, ProbeAndReportFollowTheKeyStoreDevice) {
  auto without = places_with(dir_ / "none");
  EXPECT_FALSE(probe_hardware_key_store(without));
  EXPECT_TRUE(is_degraded(without));
  EXPECT_EQ(attestation_report(without), "LINUX_DEGRADED_MODE: DPAPI=true TPM=false platform=linux");

  auto with = places_with(dir_ / "none", /*tpm=*/true);
  EXPECT_TRUE(probe_hardware_key_store(with)) << "the second device is tried when the first is absent";
  EXPECT_FALSE(is_degraded(with));
  EXPECT_EQ(attestation_report(with), "LINUX_HARDWARE_TRUSTED: DPAPI=true TPM=true platform=linux");
}
#endif

// Trimming covers Unicode whitespace as well: the ideographic space U+3000 and the no-break space.
// Changing one character gives a different id.
TEST_F(TrustAnchorTest, IdFromTheMachineFileDependsOnlyOnItsTrimmedText) {
  const std::string plain = id_for_text("4c4c4544-0042-3510-8052-b4c04f4e3332");
  EXPECT_TRUE(is_lower_hex_id(plain)) << plain;
  EXPECT_EQ(id_for_text(" \t4c4c4544-0042-3510-8052-b4c04f4e3332\r\n"), plain);
  EXPECT_EQ(id_for_text("\xe3\x80\x80"
                        "4c4c4544-0042-3510-8052-b4c04f4e3332\xc2\xa0"),
            plain);
  EXPECT_NE(id_for_text("4c4c4544-0042-3510-8052-b4c04f4e3333"), plain);

  // SHA-512(binding label ‖ SHA-512(device-key label ‖ text)), first 32 bytes.
  const std::string text = "4c4c4544-0042-3510-8052-b4c04f4e3332";
  // The chain is recomputed with OpenSSL, so the id is checked against an independent derivation.
  // The second hash takes all 64 bytes of the first.
  std::string input = std::string("vorn-trust-anchor-device-key-1") + text;
  unsigned char device_key[64], binding[64];
  SHA512(reinterpret_cast<const unsigned char*>(input.data()), input.size(), device_key);
  std::string second =
      std::string("vorn-trust-anchor-device-binding-1") + std::string(reinterpret_cast<const char*>(device_key), 64);
  SHA512(reinterpret_cast<const unsigned char*>(second.data()), second.size(), binding);
  EXPECT_EQ(plain, hex_encode(std::span<const std::uint8_t>(binding, 32)));
}

// A blank file, an empty file and a file that is not UTF-8 all give the same id as a missing one.
TEST_F(TrustAnchorTest, MissingBlankOrNonUtf8FileTakesTheSeedRoute) {
  auto missing = device_binding_id(places_with(dir_ / "absent"));
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_TRUE(is_lower_hex_id(missing.value()));
  EXPECT_EQ(id_for_text(" \n\t "), missing.value());
  EXPECT_EQ(id_for_text(""), missing.value());
  EXPECT_EQ(id_for_text("\xff\xfe machine"), missing.value());

  // The seed route gives the same id whoever protects it.
  TrustAnchorPlaces other_user = places_with(dir_ / "absent");
  other_user.user_key_folder = dir_ / "other-user/vorn";
  EXPECT_EQ(device_binding_id(other_user).value(), missing.value());

#if !defined(_WIN32)
  // The key folder must be 0700 and the key file 0600, holding exactly 32 bytes.
  struct stat folder {
  }, key{};
  ASSERT_EQ(::stat((dir_ / "keys/vorn").c_str(), &folder), 0);
  ASSERT_EQ(::stat((dir_ / "keys/vorn/user-protection.key").c_str(), &key), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(key.st_size, 32);
#endif
}

#if !defined(_WIN32)

// A file where the key folder should be makes protection fail, giving code 8.
TEST_F(TrustAnchorTest, KeyFolderThatCannotBeMadeFailsTheProtection) {
  testing::write_file(dir_ / "blocker", "x");
  TrustAnchorPlaces places = places_with(dir_ / "absent");
  places.user_key_folder = dir_ / "blocker/vorn";
  auto id = device_binding_id(places);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "Platform storage error: CryptProtectData failed");
  EXPECT_EQ(error_code(id.error()), 8);
}

// A key file of any length other than 32 counts as damaged, the empty file included, and the
// message names its path. Removing the file lets the next call make a new key.
TEST_F(TrustAnchorTest, DamagedKeyFileIsNamedInTheFailure) {
  TrustAnchorPlaces places = places_with(dir_ / "absent");
  places.user_key_folder = dir_ / "keys/vorn";
  ASSERT_TRUE(device_binding_id(places).ok());
  const std::string key_file = dir_ / "keys/vorn/user-protection.key";
  for (const std::string& damage : {std::string("short"), std::string(33, 'x'), std::string()}) {
    SCOPED_TRACE(damage.size());
    testing::write_file(key_file, damage);
    auto id = device_binding_id(places);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), "Platform storage error: CryptProtectData failed: the user key file " + key_file +
                                        " is damaged; remove it and a new one is made");
    EXPECT_EQ(error_code(id.error()), 8);
  }
  std::filesystem::remove(key_file);
  EXPECT_TRUE(device_binding_id(places).ok()) << "a removed key file is made again";
}

// A folder with no key fails to open the blob. It still fails after that folder gets a key of its
// own. A flipped last bit also fails under the right key.
TEST_F(TrustAnchorTest, UserProtectionOpensOnlyUnderTheSameKey) {
  const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
  auto blob = platform::protect_for_user(data, dir_ / "a");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(platform::unprotect_for_user(*blob, dir_ / "a"), data);
  EXPECT_FALSE(platform::unprotect_for_user(*blob, dir_ / "b").has_value()) << "no key there";
  ASSERT_TRUE(platform::protect_for_user(data, dir_ / "b").has_value());
  EXPECT_FALSE(platform::unprotect_for_user(*blob, dir_ / "b").has_value()) << "another user's key";
  auto altered = *blob;
  ASSERT_FALSE(altered.empty());
  altered[altered.size() - 1] ^= 1;
  EXPECT_FALSE(platform::unprotect_for_user(altered, dir_ / "a").has_value());
}
#endif

// The failed vorn_destroy_identity (code 4) leaves a message. The calls that follow all succeed,
// and vorn_last_error must still return that message, so none of them may clear or replace it.
TEST(TrustEntryPointsTest, ReportWhatThisMachineHasAndNeverTouchTheLastError) {
  (void)take_last_error();
  EXPECT_EQ(vorn_destroy_identity("trust-entry-absent"), 4);

  const bool hardware = vorn_is_hardware_backed();
  EXPECT_EQ(hardware, probe_hardware_key_store());
  EXPECT_EQ(take_c_string(vorn_get_trust_mode()), hardware ? "HARDWARE_TRUSTED" : "DEGRADED_MODE");
  EXPECT_EQ(take_c_string(vorn_get_attestation_report()),
            kReportPrefix + (hardware ? "HARDWARE_TRUSTED" : "DEGRADED_MODE") +
                ": DPAPI=true TPM=" + (hardware ? "true" : "false") + kReportPlatform);
  const std::string id = take_c_string(vorn_get_device_binding_id());
  EXPECT_TRUE(is_lower_hex_id(id)) << id;
  EXPECT_EQ(id, device_binding_id().value());
  EXPECT_EQ(vorn_init(), 0);

  char* message = vorn_last_error();
  EXPECT_STREQ(message, "Identity not found: trust-entry-absent");
  vorn_free_string(message);
}

#if !defined(_WIN32)
// vorn_init takes the seed route only without a machine identity; a child in a mount
// namespace of its own covers the machine's file with an empty one.
TEST(TrustEntryPointsTest, FailingInitLeavesAMessageThatNamesTheDamagedKeyFile) {
  testing::TempDir dir;
  testing::write_file(dir / "empty-machine-id", "");
  std::filesystem::create_directories(dir.path() / "xdg/vorn");
  const std::string key_file = dir / "xdg/vorn/user-protection.key";
  testing::write_file(key_file, "not a key");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    // The recursive private remount keeps the bind mount from spreading outside the child. Any
    // failing step reports "skip" instead of a result.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir / "empty-machine-id").c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) {
      report = "skip";
    } else {
      ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
      (void)take_last_error();
      // With an empty machine identity, vorn_init takes the seed route and meets the damaged key
      // file under XDG_DATA_HOME.
      const int code = vorn_init();
      report = std::to_string(code) + " " + take_last_error().value_or("");
    }
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  // The parent closed its write end first, so the read ends when the child exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (report == "skip") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(report, "8 Platform storage error: CryptProtectData failed: the user key file " + key_file +
                        " is damaged; remove it and a new one is made");
}

#endif

}  // namespace
}  // namespace vorn
