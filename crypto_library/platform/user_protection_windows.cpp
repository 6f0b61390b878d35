#include <windows.h>
// After windows.h, whose types it uses.
#include <dpapi.h>

#include "platform/user_protection.h"
#include "vault/secret.h"

// DPAPI itself: the blob is bound to the calling user's logon credentials, so there is no key
// folder to keep or to find damaged.
namespace vorn::platform {
namespace {

std::optional<std::vector<std::uint8_t>> dpapi(bool protect, std::span<const std::uint8_t> in) {
  // No data may come without a pointer (an empty vector's), which CryptProtectData refuses.
  static BYTE nothing = 0;
  DATA_BLOB input{static_cast<DWORD>(in.size()), in.empty() ? &nothing : const_cast<BYTE*>(in.data())};
  DATA_BLOB output{};
  const BOOL ok = protect ? ::CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output)
                          : ::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output);
  if (!ok) return std::nullopt;
  std::vector<std::uint8_t> copy(output.pbData, output.pbData + output.cbData);
  secure_zero(output.pbData, output.cbData);
  ::LocalFree(output.pbData);
  return copy;
}

}  // namespace

std::string default_user_key_folder() { return {}; }

std::optional<std::string> damaged_user_key_file(const std::string&) { return std::nullopt; }

std::optional<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> data, const std::string&) {
  return dpapi(true, data);
}

std::optional<std::vector<std::uint8_t>> unprotect_for_user(std::span<const std::uint8_t> blob, const std::string&) {
  return dpapi(false, blob);
}

}  // namespace vorn::platform
