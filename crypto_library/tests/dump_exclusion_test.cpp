#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

#include "identity_registry/identity_registry.h"
#include "portable.h"
#include "vault/vault.h"

// A crash must not carry an identity's secrets into a core file or an error report: every page of
// a live secret is left out of the process's dumps, and a page goes back only when no live secret
// covers it any more.
namespace vorn {
namespace {

std::string unique_id() {
  static int counter = 0;
  return "dump-exclusion-test-" + std::to_string(++counter);
}

#if defined(_WIN32)
using ExcludeBlock = HRESULT(WINAPI*)(const void*, DWORD);
using IncludeBlock = HRESULT(WINAPI*)(const void*);

struct ErrorReports {
  ExcludeBlock exclude = nullptr;
  IncludeBlock include = nullptr;
};

ErrorReports error_reports() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return {reinterpret_cast<ExcludeBlock>(
              reinterpret_cast<void*>(::GetProcAddress(kernel, "WerRegisterExcludedMemoryBlock"))),
          reinterpret_cast<IncludeBlock>(
              reinterpret_cast<void*>(::GetProcAddress(kernel, "WerUnregisterExcludedMemoryBlock")))};
}

std::uintptr_t page_size() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwPageSize;
}

// Windows tells nobody which blocks its reports leave out, but gives back only a block that was
// registered: the page is given back and at once registered again.
bool page_left_out(std::uintptr_t page) {
  const ErrorReports reports = error_reports();
  if (FAILED(reports.include(reinterpret_cast<const void*>(page)))) return false;
  reports.exclude(reinterpret_cast<const void*>(page), static_cast<DWORD>(page_size()));
  return true;
}
#else
std::uintptr_t page_size() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

struct Range {
  std::uintptr_t start, end;
};

// The mappings that the kernel leaves out of a core dump: those whose flags hold "dd".
std::vector<Range> ranges_left_out() {
  std::vector<Range> ranges;
  std::ifstream smaps("/proc/self/smaps");
  Range mapping{0, 0};
  for (std::string line; std::getline(smaps, line);) {
    unsigned long start = 0, end = 0;
    char permissions[5];
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) == 3) {
      mapping = {start, end};
    } else if (line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      for (std::string flag; flags >> flag;)
        if (flag == "dd") ranges.push_back(mapping);
    }
  }
  return ranges;
}

bool page_left_out(std::uintptr_t page) {
  for (const Range& range : ranges_left_out())
    if (range.start <= page && page < range.end) return true;
  return false;
}

std::uintptr_t bytes_left_out() {
  std::uintptr_t total = 0;
  for (const Range& range : ranges_left_out()) total += range.end - range.start;
  return total;
}
#endif

bool left_out_of_dumps(std::span<const std::uint8_t> bytes) {
  const std::uintptr_t page = page_size();
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  for (std::uintptr_t p = start & ~(page - 1); p < start + bytes.size(); p += page)
    if (!page_left_out(p)) return false;
  return true;
}

TEST(DumpExclusionTest, SecretPagesStayOutOfDumpsWhileAnySecretCoversThem) {
#if defined(_WIN32)
  if (!error_reports().exclude || !error_reports().include)
    GTEST_SKIP() << "this kernel32 has no WerRegisterExcludedMemoryBlock (Wine's has not; Windows has it from 10 "
                    "1703 on): the library goes on without it, which the other tests show";
  {
    // The probe must tell a block never registered from one that is.
    std::vector<std::uint8_t> plain(3 * page_size());
    const std::uintptr_t inside = (reinterpret_cast<std::uintptr_t>(plain.data()) + page_size()) & ~(page_size() - 1);
    if (page_left_out(inside)) GTEST_SKIP() << "this Windows gives back blocks it never had: no way to ask it";
  }
#else
  const std::uintptr_t before = bytes_left_out();
#endif
  // Taken out of the registry only to reach their buffers: the entries are the registry's own,
  // guards and all.
  std::vector<std::unique_ptr<IdentityEntry>> entries;
  for (int i = 0; i < 12; ++i) {
    const std::string id = unique_id();
    ASSERT_TRUE(create_identity(id).ok());
    auto entry = take_identity(id);
    ASSERT_TRUE(entry.ok());
    entries.push_back(std::move(*entry));
  }
  {
    // The secret key in clear, as a decryption holds it.
    auto unsealed = unseal_secret_key(entries.back()->sealed_secret_key(), entries.back()->vault_password());
    ASSERT_TRUE(unsealed.ok());
    EXPECT_TRUE(left_out_of_dumps(unsealed->bytes.span())) << "the unsealed secret key";
  }

  auto expect_live_secrets_left_out = [&](const char* when) {
    for (const auto& entry : entries) {
      if (!entry) continue;
      EXPECT_TRUE(left_out_of_dumps(entry->sealed_secret_key())) << "sealed key of " << entry->transition_id() << when;
      EXPECT_TRUE(left_out_of_dumps(entry->vault_password())) << "password of " << entry->transition_id() << when;
    }
  };
  expect_live_secrets_left_out("");
  // Every other one, so that the survivors' buffers sit on pages that dropped ones shared.
  for (std::size_t i = 0; i < entries.size(); i += 2) entries[i].reset();
  expect_live_secrets_left_out(", after its neighbours went");

#if defined(_WIN32)
  std::vector<std::uintptr_t> pages;
  for (const auto& entry : entries) {
    if (!entry) continue;
    for (auto bytes : {entry->sealed_secret_key(), entry->vault_password()})
      pages.push_back(reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(page_size() - 1));
  }
  entries.clear();
  for (std::uintptr_t page : pages) EXPECT_FALSE(page_left_out(page)) << "a page stays out of error reports";
#else
  entries.clear();
  EXPECT_EQ(bytes_left_out(), before) << "pages stay out of core dumps after every secret on them is gone";
#endif
}

}  // namespace
}  // namespace vorn
