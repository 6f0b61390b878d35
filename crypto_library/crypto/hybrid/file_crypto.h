#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "crypto/hybrid/file_io.h"
#include "crypto/hybrid/hybrid_format.h"
#include "error/result.h"
#include "vault/secret.h"

namespace vorn {

struct EncryptedPaths {
  std::string scrt;
  std::string hyb;
};

// Encrypts the file at input_path for the holder of the ML-KEM-1024 public key into
// output_folder as encrypted_<n>.scrt and encrypted_<n>.hyb. On failure whatever was written
// so far stays; the caller disposes of the folder.
Result<EncryptedPaths> encrypt_file(std::span<const std::uint8_t> public_key, const std::string& input_path,
                                    const std::string& output_folder);

// Decrypts a `.scrt`/`.hyb` pair with the identity transition_id into output_folder under the
// name the sender recorded and gives that path. The identity is consumed once the header is
// well-formed. Plaintext appears under its name only after the stream digest has verified; on
// success both inputs are wiped.
// The stream part of decryption: decrypts every record of the `.scrt` file, handing the
// plaintext to sink before it is verified, and checks the whole stream against the recorded
// digest (`Internal`, `MalformedFile` or `ScrtHashMismatch` when it does not match).
Result<void> decrypt_stream(File scrt_file, SecretBytes file_key, const Nonce& base_nonce,
                            const std::string& scrt_hash_hex,
                            const std::function<Result<void>(std::span<const std::uint8_t>)>& sink);

Result<std::string> decrypt_file(const std::string& transition_id, const std::string& scrt_path,
                                 const std::string& hyb_path, const std::string& output_folder);

}  // namespace vorn
