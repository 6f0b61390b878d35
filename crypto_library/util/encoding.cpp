/*
 * Converts bytes to and from Base64 and hexadecimal text with stateless functions; the decoders
 * return a Result and report a bad character or length as an Internal error.
 */
#include "util/encoding.h"

namespace vorn {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters for every started group of three bytes, so 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint8_t b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
    out += kBase64Alphabet[b0 >> 2];
    out += kBase64Alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += kBase64Alphabet[((b1 & 15) << 2) | (b2 >> 6)];
    out += kBase64Alphabet[b2 & 63];
  }
  std::size_t rest = bytes.size() - i;
  // A tail of two bytes gives three characters and one pad: "Ma" (0x4D 0x61) yields T, W and E,
  // then "=", i.e. "TWE=".
  if (rest == 2) {
    std::uint8_t b0 = bytes[i], b1 = bytes[i + 1];
    out += kBase64Alphabet[b0 >> 2];
    out += kBase64Alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += kBase64Alphabet[(b1 & 15) << 2];
    out += '=';
  } else if (rest == 1) {
    std::uint8_t b0 = bytes[i];
    out += kBase64Alphabet[b0 >> 2];
    out += kBase64Alphabet[(b0 & 3) << 4];
    out += "==";
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] != '=') {
    int x[4] = {0, 0, 0, 0};
    std::size_t n = 0;
    // Collects up to four values, stopping early at "=" or at the end of the text; a byte outside
    // the alphabet fails the whole decode.
    while (n < 4 && pos + n < text.size() && text[pos + n] != '=') {
      int v = base64_value(static_cast<unsigned char>(text[pos + n]));
      if (v < 0) return CryptoError::Internal("invalid base64 character");
      x[n++] = v;
    }
    // A group of n characters yields n-1 bytes: one character carries no full byte and is dropped,
    // two give one byte and three give two, and any short group ends decoding.
    if (n < 2) break;
    out.push_back(static_cast<std::uint8_t>((x[0] << 2) | (x[1] >> 4)));
    if (n == 2) break;
    out.push_back(static_cast<std::uint8_t>(((x[1] & 15) << 4) | (x[2] >> 2)));
    if (n == 3) break;
    out.push_back(static_cast<std::uint8_t>(((x[2] & 3) << 6) | x[3]));
    pos += 4;
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // High nibble first: 0x3C becomes "3c".
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return CryptoError::Internal("invalid hex string length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto first = static_cast<unsigned char>(text[i]);
    int low = hex_value(static_cast<unsigned char>(text[i + 1]));
    // A "+" as the first character of a pair stands for high digit 0, so "+a" decodes to 0x0A; the
    // second character must always be a plain hex digit.
    int high = first == '+' ? 0 : hex_value(first);
    if (high < 0 || low < 0) return CryptoError::Internal("invalid hex character");
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return out;
}

}  // namespace vorn
