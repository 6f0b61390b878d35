/*
 * Tests whether a named CNG key storage provider can hold persisted keys by trying to create an
 * RSA machine key in it, then frees every object it opened.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <ncrypt.h>

#include "platform/hardware_key_store.h"
#include "platform/windows_text.h"

namespace vorn::platform {

bool can_create_persisted_key(const std::string& provider_name) {
  std::optional<std::wstring> name = to_utf16(provider_name);
  if (!name) return false;
  NCRYPT_PROV_HANDLE provider = 0;
  if (::NCryptOpenStorageProvider(&provider, name->c_str(), 0) != ERROR_SUCCESS) return false;
  NCRYPT_KEY_HANDLE key = 0;
  const SECURITY_STATUS created =
      ::NCryptCreatePersistedKey(provider, &key, NCRYPT_RSA_ALGORITHM, nullptr, 0, NCRYPT_MACHINE_KEY_FLAG);
  // The key is freed without being finalised, so the store keeps nothing.
  if (created == ERROR_SUCCESS && key != 0) ::NCryptFreeObject(key);
  ::NCryptFreeObject(provider);
  return created == ERROR_SUCCESS;
}

}  // namespace vorn::platform
