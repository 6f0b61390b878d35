/*
 * Seals and opens byte buffers with the platform's per-user protection; each entry point hands a
 * Result to run_entry_point and returns its int32 code. Both check the input span, then the out
 * pointers, before calling the platform, and write the outputs only on success, as copies made by
 * to_c_bytes. Sealing uses the default user key folder, and a failed seal also names a damaged key
 * file in that folder if one is found. Opening wipes its own copy of the plaintext once the
 * caller's copy exists.
 */
#include <vorn_crypto_ffi.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ffi/frame.h"
#include "platform/user_protection.h"
#include "vault/secret.h"

using vorn::CryptoError;
using vorn::Result;

namespace {

// Null bytes are accepted only for an empty input, as a C caller naturally passes them.
Result<std::span<const std::uint8_t>> read_bytes_arg(const std::uint8_t* bytes, std::size_t length) {
  // For example, (nullptr, 0) gives an empty span, (nullptr, 5) gives FfiNullPointer, and a
  // non-null pointer with length 0 also gives an empty span.
  if (bytes == nullptr && length != 0) return CryptoError::FfiNullPointer();
  if (length == 0) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(bytes, length);
}

// Checked after the input, so a bad input is the error reported when both are wrong.
Result<void> check_byte_out_pointers(std::uint8_t** out_bytes, std::size_t* out_length) {
  if (out_bytes == nullptr || out_length == nullptr) return CryptoError::FfiNullPointer();
  return {};
}

// Wipes what was opened once it has been copied out for the caller.
struct OpenedBytes {
  std::vector<std::uint8_t> bytes;
  // This runs when the lambda returns, after to_c_bytes has copied the bytes.
  ~OpenedBytes() { vorn::secure_zero(bytes.data(), bytes.size()); }
};

}  // namespace

extern "C" {

VORN_API int32_t vorn_seal_for_user(const uint8_t* data, size_t length, uint8_t** out_blob, size_t* out_blob_length) {
  return vorn::run_entry_point([&]() -> Result<void> {
    VORN_TRY_ASSIGN(std::span<const std::uint8_t> input, read_bytes_arg(data, length));
    VORN_TRY(check_byte_out_pointers(out_blob, out_blob_length));
    // The same folder is used to protect and to look for a damaged key file, so any file the
    // message names belongs to the folder that was used.
    const std::string folder = vorn::platform::default_user_key_folder();
    std::optional<std::vector<std::uint8_t>> blob = vorn::platform::protect_for_user(input, folder);
    if (!blob) {
      std::string text = "CryptProtectData failed";
      // The name is added only when a damaged file is found, giving for example "CryptProtectData
      // failed: the user key file X is damaged".
      if (auto damaged = vorn::platform::damaged_user_key_file(folder))
        text += ": the user key file " + *damaged + " is damaged";
      return CryptoError::PlatformStorage(std::move(text));
    }
    *out_blob = vorn::to_c_bytes(*blob);
    *out_blob_length = blob->size();
    return {};
  });
}

VORN_API int32_t vorn_open_for_user(const uint8_t* blob, size_t blob_length, uint8_t** out_data,
                                    size_t* out_data_length) {
  return vorn::run_entry_point([&]() -> Result<void> {
    VORN_TRY_ASSIGN(std::span<const std::uint8_t> input, read_bytes_arg(blob, blob_length));
    VORN_TRY(check_byte_out_pointers(out_data, out_data_length));
    std::optional<std::vector<std::uint8_t>> data =
        vorn::platform::unprotect_for_user(input, vorn::platform::default_user_key_folder());
    // Unlike sealing, a failure here gets only this fixed text, with no key-file check.
    if (!data) return CryptoError::PlatformStorage("CryptUnprotectData failed");
    // Moving the vector hands its buffer to opened, so the wipe covers the bytes the platform
    // returned.
    const OpenedBytes opened{std::move(*data)};
    *out_data = vorn::to_c_bytes(opened.bytes);
    *out_data_length = opened.bytes.size();
    return {};
  });
}

}  // extern "C"
