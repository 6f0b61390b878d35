// The `.hyb` reader as decryption drives it: header fields, payload unwrapping, metadata.
#include <cstddef>
#include <cstdint>

#include "crypto/hybrid/hybrid_format.h"
#include "fuzz_support.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  File file = fuzzing::memory_file(data, size);
  auto header = read_hyb_header(file);
  if (!header.ok()) return 0;
  // The seeds wrap their payload under the fixed secret, so mutations of them reach the
  // metadata reader through a payload that authenticates.
  SecretBytes wrap_key = derive_wrap_key(fuzzing::kSharedSecret).value();
  auto payload = aes_gcm_decrypt(wrap_key.span(), header->wrap_nonce, header->wrapped_payload);
  if (payload.ok()) (void)split_payload(payload->span());
  // Everything a sender could have wrapped, whether or not it authenticates here.
  std::span<const std::uint8_t> wrapped = header->wrapped_payload;
  (void)split_payload(wrapped.first(wrapped.size() - AES_GCM_TAG_LEN));
  return 0;
}
