/*
 * Converts TOTP secrets between raw bytes and base32 text, and derives the numeric code for a
 * moment in time. totpStep turns Unix seconds into a step number by dividing by the period.
 * totpCode hashes that step with HMAC-SHA1, keyed by the decoded secret, and truncates the MAC to
 * a fixed number of decimal digits.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <stdexcept>

#include "Crypto.h"
#include "Limits.h"

// The authenticator's codes and the base32 form of their secrets. Apart from the rest of the
// service's crypto, since the tests compute the same codes on every platform they build for.
namespace devservice {
namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

// Bits collect in `buffer`, and each full group of 5 emits one alphabet character. A leftover
// group shorter than 5 is padded with zero bits on the right, and no '=' is written. For example,
// 20 bytes are 160 bits, which give exactly 32 characters. Only the low `bits` bits of `buffer`
// matter, so older bits shifted out of the 32-bit word are harmless.
std::string base32Encode(const std::vector<unsigned char>& data) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : data) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Letters may be either case, and '=' ends the input. Any other character makes the whole result
// empty. Bits left over that do not make a full byte are dropped, so 32 characters give 160 bits,
// which is 20 bytes.
std::vector<unsigned char> base32Decode(std::string_view text) {
  std::vector<unsigned char> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a';
    else if (c >= '2' && c <= '7')
      value = c - '2' + 26;
    else
      return {};
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<unsigned char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

std::int64_t totpStep(std::int64_t unixSeconds) { return unixSeconds / limits::kTotpPeriod; }

std::string totpCode(const std::vector<unsigned char>& secret, std::int64_t step) {
  unsigned char counter[8];
  // The step is laid out as an 8-byte big-endian counter, most significant byte first.
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter, sizeof counter, mac, &macLength))
    throw std::runtime_error("crypto: hmac");
  // The low nibble of the last MAC byte picks an offset from 0 to 15. SHA-1 gives 20 bytes, so
  // offset+3 is at most 18 and stays inside the MAC.
  int offset = mac[macLength - 1] & 0x0f;
  // Masking the first byte with 0x7f clears the top bit, which leaves a 31-bit value.
  std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                         (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                         (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::uint32_t modulus = 1;
  for (int i = 0; i < limits::kTotpDigits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  // Left-pads with zeros to the full width. With six digits, a remainder of 4321 becomes "004321".
  return std::string(limits::kTotpDigits - code.size(), '0') + code;
}

}  // namespace devservice
