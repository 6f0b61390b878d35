#pragma once

#include <string>
#include <vector>

#include "error/result.h"

// How far this machine can back keys with hardware, and a name for the device. Nothing is
// cached: every call probes and computes again.
namespace vorn {

enum class TrustMode { HardwareTrusted, DegradedMode, SoftwareUntrusted };

const char* trust_mode_text(TrustMode mode);

// Where the trust anchor looks; the defaults are the real places, tests point elsewhere.
struct TrustAnchorPlaces {
#if defined(_WIN32)
  // The CNG key storage provider that keeps its keys in the TPM.
  std::string key_storage_provider = "Microsoft Platform Crypto Provider";
  std::string machine_identity_file =
      "C:\\Windows\\System32\\config\\system-profile\\AppData\\Local\\Microsoft\\Windows\\MachineGuid.txt";
#else
  // Tried in order; the first that opens for reading and writing counts as the key store.
  std::vector<std::string> tpm_devices = {"/dev/tpmrm0", "/dev/tpm0"};
  std::string machine_identity_file = "/etc/machine-id";
#endif
  // Empty: the calling user's own key folder (unused by DPAPI on Windows).
  std::string user_key_folder;
};

bool probe_hardware_key_store(const TrustAnchorPlaces& places = {});
bool is_degraded(const TrustAnchorPlaces& places = {});
// 64 lowercase hexadecimal characters, or `PlatformStorage` "CryptProtectData failed" /
// "CryptUnprotectData failed" when the seed route cannot protect or open the seed.
Result<std::string> device_binding_id(const TrustAnchorPlaces& places = {});
std::string attestation_report(const TrustAnchorPlaces& places = {});

}  // namespace vorn
