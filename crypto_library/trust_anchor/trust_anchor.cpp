/*
 * Derives a stable identifier for the device and reports how far the machine can back keys with
 * hardware. device_binding_id hashes the trimmed machine identity file under a label. When that
 * file is missing, unreadable, not UTF-8 or blank, it hashes a fixed seed after a
 * protect-and-unprotect round trip through the per-user key store instead. A second labelled
 * SHA-512 over that digest gives the binding. probe_hardware_key_store checks whether a key can be
 * persisted in the configured provider on Windows, or whether a listed TPM device opens read-write
 * elsewhere; is_degraded and attestation_report both build on it.
 */
#include "trust_anchor/trust_anchor.h"

#include <fcntl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "ffi/frame.h"
#include "platform/file_system.h"
#include "platform/hardware_key_store.h"
#include "platform/user_protection.h"
#include "util/encoding.h"

namespace vorn {
namespace {

// Labels and seed, not secrets: they only keep these digests apart from every other use.
constexpr std::string_view kDeviceKeyLabel = "vorn-trust-anchor-device-key-1";
constexpr std::string_view kDeviceSeed = "vorn-trust-anchor-device-seed1";
constexpr std::string_view kBindingLabel = "vorn-trust-anchor-device-binding-1";
// Any edit that changes a label's length fails to build; every derived binding depends on these
// exact bytes.
static_assert(kDeviceKeyLabel.size() == 30 && kDeviceSeed.size() == 30 && kBindingLabel.size() == 34);

using Digest = std::array<std::uint8_t, SHA512_DIGEST_LENGTH>;

// Hashes the label bytes followed directly by the material, with no separator or length between
// them; a 30-byte label and a 32-byte identity give a 62-byte input and a 64-byte digest.
Digest sha512_of(std::string_view label, std::span<const std::uint8_t> material) {
  std::vector<std::uint8_t> input(label.begin(), label.end());
  input.insert(input.end(), material.begin(), material.end());
  Digest out{};
  SHA512(input.data(), input.size(), out.data());
  return out;
}

// Decodes one UTF-8 sequence of an already validated text.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    length = 1;
    return c;
  }
  // The lead byte picks the length: 0xF0 and above means four bytes, 0xE0 and above three,
  // otherwise two; the mask keeps the lead byte's payload bits, 0x1F for two bytes down to 0x07
  // for four.
  length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t value = c & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return value;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t length = 0;
    if (!is_unicode_white_space(decode_at(s, begin, length))) break;
    begin += length;
  }
  // end follows the byte after the last non-space character, so trailing white space is left out;
  // for " ab \n" begin is 1 and end 3, giving "ab", and an all-space text gives begin == end and
  // an empty view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t length = 0;
    bool space = is_unicode_white_space(decode_at(s, i, length));
    i += length;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string> read_whole(const std::string& path) {
  int fd = platform::open_file(path, O_RDONLY, 0);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  long long n = 0;
  while ((n = platform::read_some(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  platform::close_file(fd);
  // A negative read means an error, so a partly read file is discarded rather than returned; the
  // descriptor is closed first either way.
  if (n < 0) return std::nullopt;
  return text;
}

std::optional<std::string> read_machine_identity(const std::string& path) {
  std::optional<std::string> text = read_whole(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string trimmed(trim_white_space(*text));
  // Returning nothing here sends device_binding_id to the seed route instead.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

const char* trust_mode_text(TrustMode mode) {
  switch (mode) {
    case TrustMode::HardwareTrusted:
      return "HARDWARE_TRUSTED";
    case TrustMode::DegradedMode:
      return "DEGRADED_MODE";
    case TrustMode::SoftwareUntrusted:
      return "SOFTWARE_UNTRUSTED";
  }
  // Reached only for a value outside the three enumerators.
  return "SOFTWARE_UNTRUSTED";
}

bool probe_hardware_key_store(const TrustAnchorPlaces& places) {
#if defined(_WIN32)
  return platform::can_create_persisted_key(places.key_storage_provider);
#else
  // Each device is opened only to see that it can be; the first success ends the search, and its
  // descriptor is closed at once.
  for (const std::string& device : places.tpm_devices) {
    int fd = platform::open_file(device, O_RDWR, 0);
    if (fd >= 0) {
      platform::close_file(fd);
      return true;
    }
  }
  return false;
#endif
}

bool is_degraded(const TrustAnchorPlaces& places) { return !probe_hardware_key_store(places); }

Result<std::string> device_binding_id(const TrustAnchorPlaces& places) {
  Digest device_key{};
  if (auto identity = read_machine_identity(places.machine_identity_file)) {
    device_key = sha512_of(kDeviceKeyLabel,
                           std::span(reinterpret_cast<const std::uint8_t*>(identity->data()), identity->size()));
  } else {
    const std::string folder =
        places.user_key_folder.empty() ? platform::default_user_key_folder() : places.user_key_folder;
    std::span seed(reinterpret_cast<const std::uint8_t*>(kDeviceSeed.data()), kDeviceSeed.size());
    // The seed is protected and then opened again, so a key is derived only when the user's key
    // store works both ways; the digest is taken over the opened bytes.
    auto protected_seed = platform::protect_for_user(seed, folder);
    if (!protected_seed) {
      std::string text = "CryptProtectData failed";
      // Only the seed's round trip depends on this key, so removing the file is safe.
      if (auto damaged = platform::damaged_user_key_file(folder))
        text += ": the user key file " + *damaged + " is damaged; remove it and a new one is made";
      return CryptoError::PlatformStorage(std::move(text));
    }
    auto opened = platform::unprotect_for_user(*protected_seed, folder);
    if (!opened) return CryptoError::PlatformStorage("CryptUnprotectData failed");
    device_key = sha512_of(kDeviceKeyLabel, *opened);
  }
  Digest binding = sha512_of(kBindingLabel, device_key);
  // Only the first 32 of the 64 digest bytes are encoded, giving 64 hexadecimal characters.
  return hex_encode(std::span(binding.data(), 32));
}

std::string attestation_report(const TrustAnchorPlaces& places) {
  // The mode is HardwareTrusted or DegradedMode depending on the probe; SoftwareUntrusted is never
  // reported here.
  const char* mode = trust_mode_text(is_degraded(places) ? TrustMode::DegradedMode : TrustMode::HardwareTrusted);
  const char* tpm = probe_hardware_key_store(places) ? "true" : "false";
#if defined(_WIN32)
  return std::string("WINDOWS_") + mode + ": DPAPI=true TPM=" + tpm + " platform=windows";
#else
  return std::string("LINUX_") + mode + ": DPAPI=true TPM=" + tpm + " platform=linux";
#endif
}

}  // namespace vorn
