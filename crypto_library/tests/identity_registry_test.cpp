/*
 * Tests for the vault and the identity registry: password generation, sealing and unsealing a
 * secret key, and deriving the vault key. Identities are registered, looked up, taken and
 * destroyed through both the C++ API and the C entry points. The C entry-point tests check the
 * result codes and last-error messages: 0 on success, 1 for bad arguments, 4 for an unknown id and
 * 9 for internal errors. One test runs in a child process and checks that destroying identities
 * releases their locked memory while the survivors stay locked. Locked memory is counted from the
 * kernel status file on Linux and under Wine, and by a per-page working-set query on Windows.
 */
#include <gtest/gtest.h>
#include <vorn_crypto_ffi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, whose types it uses.
#include <psapi.h>
#endif

#include "identity_registry/identity_registry.h"
#include "portable.h"
#include "util/encoding.h"
#include "vault/vault.h"

namespace vorn {
namespace {

std::string take_message() {
  char* text = vorn_last_error();
  std::string message(text);
  vorn_free_string(text);
  return message;
}

// The registry is shared by the whole process, so each call adds a counter to keep ids distinct.
// The first unique_id("life") gives "registry-test-life-1".
std::string unique_id(std::string_view tag) {
  static int counter = 0;
  return "registry-test-" + std::string(tag) + "-" + std::to_string(++counter);
}

// Checks only the characters used, not the length or where padding appears.
bool is_standard_base64(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
         std::string::npos;
}

TEST(VaultTest, PasswordsHaveEveryClassAndComeFromTheSet) {
  const std::string_view all =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()-_=+[]{}|;:,.<>?/~";
  const std::string_view symbols = "!@#$%^&*()-_=+[]{}|;:,.<>?/~";
  std::set<std::string> seen;
  // Slot 1 counts passwords starting with an uppercase letter and slot 0 all others.
  std::vector<int> first_is_upper(2, 0);
  for (int i = 0; i < 200; ++i) {
    auto password = generate_vault_password();
    ASSERT_TRUE(password.ok());
    std::string text(password->span().begin(), password->span().end());
    ASSERT_EQ(text.size(), 30u);
    bool upper = false, lower = false, digit = false, symbol = false;
    for (char c : text) {
      ASSERT_NE(all.find(c), std::string_view::npos) << text;
      upper |= c >= 'A' && c <= 'Z';
      lower |= c >= 'a' && c <= 'z';
      digit |= c >= '0' && c <= '9';
      symbol |= symbols.find(c) != std::string_view::npos;
    }
    EXPECT_TRUE(upper && lower && digit && symbol) << text;
    first_is_upper[text[0] >= 'A' && text[0] <= 'Z'] += 1;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
  // The alphabet has 90 characters, 26 of them uppercase. A uniformly drawn first character is not
  // uppercase about 64/90 of the time, about 142 of 200, so more than 50 is a loose bound.
  EXPECT_GT(first_is_upper[0], 50) << "the shuffle moves the guaranteed characters";
}

TEST(VaultTest, SealedKeyOpensOnlyWithItsPassword) {
  // i * 7 is truncated to one byte, so the pattern wraps: i = 37 gives 259, stored as 3.
  std::vector<std::uint8_t> secret(3168);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7);
  auto password = generate_vault_password();
  ASSERT_TRUE(password.ok());
  auto blob = seal_secret_key(secret, password->span());
  ASSERT_TRUE(blob.ok());
  // The sealed blob is 44 bytes longer than the 3168-byte secret.
  ASSERT_EQ(blob->size(), 3212u);

  auto opened = unseal_secret_key(*blob, password->span());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // The opened key comes with a guard that reports its memory as locked.
  EXPECT_TRUE(opened->guard.locked());
  EXPECT_EQ(std::vector<std::uint8_t>(opened->bytes.span().begin(), opened->bytes.span().end()), secret);

  auto again = seal_secret_key(secret, password->span());
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *blob) << "fresh salt and nonce per sealing";

  auto other = generate_vault_password();
  ASSERT_TRUE(other.ok());
  auto wrong = unseal_secret_key(*blob, other->span());
  ASSERT_FALSE(wrong.ok());
  // A wrong password shows up as an AES-GCM failure, not as a separate password error.
  EXPECT_EQ(wrong.error().message(), "AES-GCM decrypt failed");

  std::vector<std::uint8_t> altered = *blob;
  // A single flipped bit fails authentication with the same error kind.
  altered[100] ^= 1;
  EXPECT_EQ(unseal_secret_key(altered, password->span()).error().kind(), CryptoError::Kind::AesGcmDecrypt);

  // Lengths 0 and 27 fail the size check, while 28 passes it and fails only at decryption. 28 is
  // therefore the smallest length the size check accepts.
  for (std::size_t length : {0, 27}) {
    auto shortened = unseal_secret_key(std::span(blob->data(), length), password->span());
    ASSERT_FALSE(shortened.ok());
    EXPECT_EQ(shortened.error().message(), "Malformed file: encrypted key blob too small");
  }
  EXPECT_EQ(unseal_secret_key(std::span(blob->data(), 28), password->span()).error().kind(),
            CryptoError::Kind::AesGcmDecrypt);
}

TEST(VaultTest, KeyDependsOnPasswordAndSalt) {
  std::vector<std::uint8_t> password(30, 'p'), salt(16, 's');
  auto key = derive_vault_key(password, salt);
  // Derivation is deterministic, and each input is flipped and restored in turn to show the key
  // depends on it.
  EXPECT_EQ(derive_vault_key(password, salt), key);
  salt[0] ^= 1;
  EXPECT_NE(derive_vault_key(password, salt), key);
  salt[0] ^= 1;
  password[29] ^= 1;
  EXPECT_NE(derive_vault_key(password, salt), key);
}

TEST(IdentityRegistryTest, LifecycleOfOneIdentity) {
  const std::string id = unique_id("life");
  auto created = create_identity(id);
  ASSERT_TRUE(created.ok()) << created.error().message();
  // 2092 base64 characters with one pad character decode to 2092 / 4 * 3 - 1 = 1568 bytes.
  EXPECT_EQ(created->size(), 2092u);
  EXPECT_TRUE(created->ends_with("=") && !created->ends_with("=="));
  EXPECT_TRUE(is_standard_base64(*created));
  EXPECT_TRUE(identity_exists(id));

  auto again = create_identity(id);
  ASSERT_FALSE(again.ok());
  // A duplicate registration fails and leaves the original key in place, as the next line checks.
  EXPECT_EQ(again.error().message(), "Internal error: transition_id already registered");
  EXPECT_EQ(get_identity_public_key(id).value(), *created);

  // take_identity removes the entry from the registry and hands it over, so later lookups fail.
  auto taken = take_identity(id);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ((*taken)->transition_id(), id);
  EXPECT_EQ(base64_encode((*taken)->public_key()), *created);
  // The sealed secret key opens with the identity's own vault password.
  auto secret = unseal_secret_key((*taken)->sealed_secret_key(), (*taken)->vault_password());
  ASSERT_TRUE(secret.ok()) << secret.error().message();
  EXPECT_EQ(secret->bytes.size(), 3168u);
  EXPECT_FALSE(identity_exists(id));

  // Lookup, take and destroy all report the same not-found error, code 4, with the id in the
  // message.
  for (auto error : {get_identity_public_key(id).error(), take_identity(id).error(), destroy_identity(id).error()}) {
    EXPECT_EQ(error.message(), "Identity not found: " + id);
    EXPECT_EQ(error_code(error), 4);
  }

  // A freed id can be registered again and gets a fresh key.
  auto reborn = create_identity(id);
  ASSERT_TRUE(reborn.ok());
  EXPECT_NE(*reborn, *created);
  EXPECT_TRUE(destroy_identity(id).ok());
  EXPECT_FALSE(identity_exists(id));
}

TEST(IdentityRegistryTest, ConcurrentRegistrationOfOneIdSucceedsOnce) {
  const std::string id = unique_id("race");
  std::vector<std::thread> threads;
  std::vector<int> outcome(8, -1);
  for (int i = 0; i < 8; ++i) {
    // Each thread writes only its own slot, and every thread is joined before the slots are read,
    // so outcome needs no lock.
    threads.emplace_back([&, i] { outcome[static_cast<std::size_t>(i)] = create_identity(id).ok() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(outcome.begin(), outcome.end(), 1), 1);
  EXPECT_TRUE(destroy_identity(id).ok());
}

// The process's locked memory in bytes, as the Linux kernel counts it for this process.
std::size_t kernel_locked_bytes(const std::string& status_file) {
  std::ifstream status(status_file);
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmLck:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// The process's locked memory in bytes, as the system counts it.
#if defined(_WIN32)
// Under Wine the program is a Linux process, whose status file the kernel keeps under its Linux
// process id. Wine opens files in its server, so Z:\proc\self is the server's; the process finds
// its own entry as the one that maps a file only it has mapped.
std::string own_linux_status_file() {
  wchar_t temp[MAX_PATH];
  if (!::GetTempPathW(MAX_PATH, temp)) return {};
  // The process id and tick count make the marker name unique to this run, so a maps line
  // containing it can only come from this process.
  const std::string marker =
      "vorn-own-process-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
  const std::wstring path = std::wstring(temp) + std::wstring(marker.begin(), marker.end());
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  DWORD written = 0;
  // One byte is written first because a read-only mapping of 1 byte needs a file at least that
  // long.
  HANDLE mapping = ::WriteFile(file, "x", 1, &written, nullptr)
                       ? ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 1, nullptr)
                       : nullptr;
  void* view = mapping ? ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 1) : nullptr;
  std::string found;
  WIN32_FIND_DATAA entry;
  // Under Wine, Z: maps the Linux root, so Z:\proc lists the Linux processes.
  HANDLE search = view ? ::FindFirstFileA("Z:\\proc\\*", &entry) : INVALID_HANDLE_VALUE;
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string pid = entry.cFileName;
      // Only entries with all-digit names are processes.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream maps("Z:\\proc\\" + pid + "\\maps");
      for (std::string line; found.empty() && std::getline(maps, line);)
        if (line.find(marker) != std::string::npos) found = "Z:\\proc\\" + pid + "\\status";
    } while (found.empty() && ::FindNextFileA(search, &entry));
    ::FindClose(search);
  }
  // Handles are released in reverse order and the marker file is deleted. If any step failed,
  // found is still empty.
  if (view) ::UnmapViewOfFile(view);
  if (mapping) ::CloseHandle(mapping);
  ::CloseHandle(file);
  ::DeleteFileW(path.c_str());
  return found;
}

// Windows keeps no total: every committed private page is asked whether it is locked. Wine's
// working-set query marks no page locked, but its VirtualLock locks the pages with the Linux
// kernel, which counts them.
std::size_t locked_bytes() {
  if (testing::running_under_wine()) {
    // The search runs once per process and its result is reused by later calls.
    static const std::string own = own_linux_status_file();
    return own.empty() ? 0 : kernel_locked_bytes(own);
  }
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  std::vector<PSAPI_WORKING_SET_EX_INFORMATION> pages;
  auto* at = static_cast<std::uint8_t*>(info.lpMinimumApplicationAddress);
  MEMORY_BASIC_INFORMATION region{};
  // Walks the address space region by region, queuing one entry for every page of committed
  // private memory.
  while (at < info.lpMaximumApplicationAddress && ::VirtualQuery(at, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
      for (SIZE_T off = 0; off < region.RegionSize; off += info.dwPageSize) {
        PSAPI_WORKING_SET_EX_INFORMATION page{};
        page.VirtualAddress = static_cast<std::uint8_t*>(region.BaseAddress) + off;
        pages.push_back(page);
      }
    }
    at = static_cast<std::uint8_t*>(region.BaseAddress) + region.RegionSize;
  }
  // A failed query, or no pages at all, counts as nothing locked.
  if (pages.empty() ||
      !::QueryWorkingSetEx(::GetCurrentProcess(), pages.data(), static_cast<DWORD>(pages.size() * sizeof pages[0])))
    return 0;
  std::size_t locked = 0;
  for (const auto& page : pages)
    if (page.VirtualAttributes.Valid && page.VirtualAttributes.Locked) locked += info.dwPageSize;
  return locked;
}
#else
std::size_t locked_bytes() { return kernel_locked_bytes("/proc/self/status"); }
#endif

// Twenty survivors must each hold at least their 3212-byte sealed blob and their password in
// locked memory. After all identities are gone, the count must return to where it started.
TEST(IdentityRegistryTest, DestroyingAnIdentityKeepsTheOthersLocked) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer turns mlock into a no-op";
#endif
  // A child process starts with nothing locked (locks are not inherited), so the figure is
  // this case's alone.
  EXPECT_EXIT(
      {
        const std::size_t before = locked_bytes();
        std::vector<std::string> ids;
        for (int i = 0; i < 40; ++i) {
          ids.push_back(unique_id("locked"));
          // std::_Exit skips destructors and exit handlers. Each step has its own code: 2 create,
          // 3 first destroy, 4 too little locked, 5 second destroy, 6 memory still locked.
          if (!create_identity(ids.back()).ok()) std::_Exit(2);
        }
        // Every other one, so that the survivors' buffers sit beside freed ones.
        for (std::size_t i = 0; i < ids.size(); i += 2)
          if (!destroy_identity(ids[i]).ok()) std::_Exit(3);
        const std::size_t live = locked_bytes() - before;
        const std::size_t needed = 20 * (3212 + kVaultPasswordLength);
        if (live < needed) {
          // The stderr matcher is empty, so the message is only a diagnostic. The exit code alone
          // decides the result.
          std::fprintf(stderr, "20 live identities hold %zu locked bytes, need %zu\n", live, needed);
          std::_Exit(4);
        }
        for (std::size_t i = 1; i < ids.size(); i += 2)
          if (!destroy_identity(ids[i]).ok()) std::_Exit(5);
        if (locked_bytes() != before) {
          std::fprintf(stderr, "%zu bytes stay locked after every identity is gone\n", locked_bytes() - before);
          std::_Exit(6);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(IdentityEntryPointsTest, RegisterGetDestroyThroughTheCBoundary) {
  const std::string id = unique_id("ffi");
  char* registered = nullptr;
  ASSERT_EQ(vorn_register_identity(id.c_str(), &registered), 0);
  ASSERT_NE(registered, nullptr);
  // Through the C boundary the key has the same 2092-character length as through the C++ API.
  EXPECT_EQ(std::string(registered).size(), 2092u);

  char* fetched = nullptr;
  ASSERT_EQ(vorn_get_public_key(id.c_str(), &fetched), 0);
  EXPECT_STREQ(fetched, registered);

  char* second = nullptr;
  EXPECT_EQ(vorn_register_identity(id.c_str(), &second), 9);
  // A failed registration leaves the out-pointer null.
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(take_message(), "Internal error: transition_id already registered");
  char* unchanged = nullptr;
  ASSERT_EQ(vorn_get_public_key(id.c_str(), &unchanged), 0);
  EXPECT_STREQ(unchanged, registered);

  EXPECT_EQ(vorn_destroy_identity(id.c_str()), 0);
  EXPECT_EQ(vorn_destroy_identity(id.c_str()), 4);
  EXPECT_EQ(take_message(), "Identity not found: " + id);
  // The strings are freed only after the last comparisons that read them.
  vorn_free_string(registered);
  vorn_free_string(fetched);
  vorn_free_string(unchanged);
}

TEST(IdentityEntryPointsTest, EmptyIdIsValid) {
  char* key = nullptr;
  // The empty string is accepted as an ordinary id.
  ASSERT_EQ(vorn_register_identity("", &key), 0);
  vorn_free_string(key);
  EXPECT_TRUE(identity_exists(""));
  EXPECT_EQ(vorn_destroy_identity(""), 0);
}

TEST(IdentityEntryPointsTest, ArgumentErrorsRegisterNothing) {
  const std::string id = unique_id("args");
  // A null out-pointer is rejected with code 1. The not-found result of the next lookup shows that
  // nothing was registered.
  EXPECT_EQ(vorn_register_identity(id.c_str(), nullptr), 1);
  EXPECT_EQ(take_message(), "FFI null pointer");
  char* key = nullptr;
  EXPECT_EQ(vorn_get_public_key(id.c_str(), &key), 4);
  EXPECT_EQ(take_message(), "Identity not found: " + id);
  EXPECT_EQ(key, nullptr);

  // Both arguments are bad here, yet the UTF-8 error is reported, so the id is checked before the
  // out-pointer.
  EXPECT_EQ(vorn_register_identity("\xff", nullptr), 1);
  EXPECT_EQ(take_message(), "FFI invalid UTF8");
  EXPECT_EQ(vorn_get_public_key(nullptr, nullptr), 1);
  EXPECT_EQ(take_message(), "FFI null pointer");
  // "\xc0\x80" is an overlong encoding of NUL, which UTF-8 forbids.
  EXPECT_EQ(vorn_destroy_identity("\xc0\x80"), 1);
  EXPECT_EQ(take_message(), "FFI invalid UTF8");
  EXPECT_EQ(vorn_destroy_identity(nullptr), 1);
  EXPECT_EQ(take_message(), "FFI null pointer");
}

}  // namespace
}  // namespace vorn
