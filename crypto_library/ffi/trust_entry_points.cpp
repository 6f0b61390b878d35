#include <vorn_crypto_ffi.h>

#include "ffi/frame.h"
#include "trust_anchor/trust_anchor.h"

// None of these touches the last-error slot: failures travel in the result itself.
extern "C" {

VORN_API int32_t vorn_init(void) {
  try {
    (void)vorn::is_degraded();
    auto id = vorn::device_binding_id();
    if (!id.ok()) return vorn::error_code(id.error());
    (void)vorn::attestation_report();
    return 0;
  } catch (...) {
    return 9;
  }
}

VORN_API char* vorn_get_trust_mode(void) {
  try {
    return vorn::to_c_string(vorn::trust_mode_text(vorn::is_degraded() ? vorn::TrustMode::DegradedMode
                                                                       : vorn::TrustMode::HardwareTrusted));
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
