// The older file entry points: coarse result codes of their own and no stored message.
#include <vorn_crypto_ffi.h>

#include <string>
#include <vector>

#include "crypto/hybrid/file_crypto.h"
#include "ffi/frame.h"
#include "util/encoding.h"

namespace vorn {
namespace {

// Argument problems (a null or non-UTF-8 string, a key that fails to decode, a null out pointer)
// give 1. A failed or throwing encryption gives 6. No message is stored for `vorn_last_error`.
int32_t legacy_encrypt(const char* public_key, const char* input_path, const char* output_dir, char** out_scrt_path,
                       char** out_hyb_path) noexcept {
  try {
    // The key is decoded right after its conversion, before the paths are looked at.
    auto key_text = read_c_string_arg(public_key);
    if (!key_text.ok()) return 1;
    auto key = base64_decode(key_text.value());
    if (!key.ok()) return 1;
    auto input = read_c_string_arg(input_path);
    if (!input.ok()) return 1;
    auto folder = read_c_string_arg(output_dir);
    if (!folder.ok()) return 1;
    // Both out pointers are checked only after all the inputs have been read. Neither is written
    // unless encryption succeeds.
    if (out_scrt_path == nullptr || out_hyb_path == nullptr) return 1;
    auto paths = encrypt_file(key.value(), input.value(), folder.value());
    if (!paths.ok()) return 6;
    *out_scrt_path = to_c_string(paths->scrt);
    *out_hyb_path = to_c_string(paths->hyb);
    return 0;
  } catch (...) {
    return 6;
  }
}

// Uses the same codes as `legacy_encrypt`: 1 for bad arguments and 6 for any decryption failure or
// exception.
int32_t legacy_decrypt(const char* transition_id, const char* scrt_path, const char* hyb_path, const char* output_dir,
                       char** out_path) noexcept {
  try {
    std::vector<std::string> args;
    // The arguments are read in order, and the first one that is null or not UTF-8 ends the call
    // with 1.
    for (const char* arg : {transition_id, scrt_path, hyb_path, output_dir}) {
      auto text = read_c_string_arg(arg);
      if (!text.ok()) return 1;
      args.push_back(std::move(text).value());
    }
    if (out_path == nullptr) return 1;
    auto plaintext = decrypt_file(args[0], args[1], args[2], args[3]);
    if (!plaintext.ok()) return 6;
    *out_path = to_c_string(plaintext.value());
    return 0;
  } catch (...) {
    return 6;
  }
}

}  // namespace
}  // namespace vorn

extern "C" {

// The second parameter is accepted for the C signature but never read.
VORN_API int32_t vorn_encrypt_file(const char* recipient_public_key, const char* /*ignored*/, const char* input_path,
                                   const char* output_dir, char** out_scrt_path, char** out_hyb_path) {
  return vorn::legacy_encrypt(recipient_public_key, input_path, output_dir, out_scrt_path, out_hyb_path);
}

// The fourth parameter is never read, so this behaves the same as `vorn_encrypt_file`.
VORN_API int32_t vorn_encrypt_with_identity(const char* recipient_public_key, const char* input_path,
                                            const char* output_dir, const char* /*ignored*/, char** out_scrt_path,
                                            char** out_hyb_path) {
  return vorn::legacy_encrypt(recipient_public_key, input_path, output_dir, out_scrt_path, out_hyb_path);
}

VORN_API int32_t vorn_decrypt_file(const char* transition_id, const char* scrt_path, const char* hyb_path,
                                   const char* output_dir, char** out_path) {
  return vorn::legacy_decrypt(transition_id, scrt_path, hyb_path, output_dir, out_path);
}

VORN_API int32_t vorn_decrypt_with_identity(const char* transition_id, const char* scrt_path, const char* hyb_path,
                                            const char* output_dir, const char* /*ignored*/, char** out_path) {
  return vorn::legacy_decrypt(transition_id, scrt_path, hyb_path, output_dir, out_path);
}

}  // extern "C"
