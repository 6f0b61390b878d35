#include <vorn_crypto_ffi.h>

#include "ffi/frame.h"
#include "trust_anchor/trust_anchor.h"

// Failures travel in the result itself; only a failing vorn_init also leaves its message in
// the last-error slot, since its result is a bare code.
extern "C" {

VORN_API int32_t vorn_init(void) {
  try {
    (void)vorn::is_degraded();
    auto id = vorn::device_binding_id();
    if (!id.ok()) {
      // Start-up has no other way to tell a person what went wrong (a damaged key file, say).
      vorn::set_last_error(id.error());
      return vorn::error_code(id.error());
    }
    (void)vorn::attestation_report();
    return 0;
  } catch (...) {
    return 9;
  }
}

VORN_API char* vorn_get_trust_mode(void) {
  try {
    return vorn::to_c_string(
        vorn::trust_mode_text(vorn::is_degraded() ? vorn::TrustMode::DegradedMode : vorn::TrustMode::HardwareTrusted));
  } catch (...) {
    return vorn::to_c_string("DEGRADED_MODE");
  }
}

VORN_API bool vorn_is_hardware_backed(void) {
  try {
    return vorn::probe_hardware_key_store();
  } catch (...) {
    return false;
  }
}

VORN_API char* vorn_get_device_binding_id(void) {
  try {
    auto id = vorn::device_binding_id();
    return vorn::to_c_string(id.ok() ? id.value() : "ERROR: " + id.error().message());
  } catch (...) {
    return vorn::to_c_string("ERROR: " + vorn::CryptoError::Internal("unexpected failure").message());
  }
}

VORN_API char* vorn_get_attestation_report(void) {
  try {
    return vorn::to_c_string(vorn::attestation_report());
  } catch (...) {
    return vorn::to_c_string("ERROR: " + vorn::CryptoError::Internal("unexpected failure").message());
  }
}

}  // extern "C"
