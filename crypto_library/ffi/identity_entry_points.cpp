/*
 * Gives C callers access to identity registration, public-key lookup and destruction, with each
 * entry point wrapped in `run_entry_point`.
 */
#include <vorn_crypto_ffi.h>

#include "ffi/frame.h"
#include "identity_registry/identity_registry.h"

using vorn::Result;

extern "C" {

VORN_API int32_t vorn_register_identity(const char* transition_id, char** out_public_key) {
  return vorn::run_entry_point([&]() -> Result<void> {
    // The id is checked before the out pointer, so a bad id is reported even when the out pointer
    // is also null.
    VORN_TRY_ASSIGN(std::string id, vorn::read_c_string_arg(transition_id));
    VORN_TRY(vorn::check_out_pointers({out_public_key}));
    VORN_TRY_ASSIGN(std::string public_key, vorn::create_identity(id));
    *out_public_key = vorn::to_c_string(public_key);
    return {};
  });
}

VORN_API int32_t vorn_get_public_key(const char* transition_id, char** out_public_key) {
  return vorn::run_entry_point([&]() -> Result<void> {
    VORN_TRY_ASSIGN(std::string id, vorn::read_c_string_arg(transition_id));
    VORN_TRY(vorn::check_out_pointers({out_public_key}));
    VORN_TRY_ASSIGN(std::string public_key, vorn::get_identity_public_key(id));
    *out_public_key = vorn::to_c_string(public_key);
    return {};
  });
}

VORN_API int32_t vorn_destroy_identity(const char* transition_id) {
  return vorn::run_entry_point([&]() -> Result<void> {
    VORN_TRY_ASSIGN(std::string id, vorn::read_c_string_arg(transition_id));
    // The registry's result becomes this entry point's result as it is.
    return vorn::destroy_identity(id);
  });
}

}  // extern "C"
