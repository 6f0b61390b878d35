#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace devservice {

std::vector<unsigned char> randomBytes(std::size_t count);
std::string toHex(const unsigned char* data, std::size_t size);
// A fresh random token of `bytes` bytes, written in lowercase hex.
std::string randomToken(std::size_t bytes = 32);
std::string sha256Hex(std::string_view text);
bool constantTimeEquals(std::string_view a, std::string_view b);

std::string base32Encode(const std::vector<unsigned char>& data);
// Empty result for text that is not RFC 4648 base32.
std::vector<unsigned char> base32Decode(std::string_view text);

// RFC 6238 with HMAC-SHA1, as an authenticator app computes it for the given 30-second step.
std::string totpCode(const std::vector<unsigned char>& secret, std::int64_t step);
std::int64_t totpStep(std::int64_t unixSeconds);
bool totpMatches(const std::vector<unsigned char>& secret, std::string_view code, std::int64_t unixSeconds);

std::string hashPassword(std::string_view password);
bool verifyPassword(const std::string& encoded, std::string_view password);

// A CA and a server certificate for 127.0.0.1 and localhost, signed by it.
void createTlsMaterial(const std::filesystem::path& caCert, const std::filesystem::path& caKey,
                       const std::filesystem::path& serverCert, const std::filesystem::path& serverKey);

}  // namespace devservice
