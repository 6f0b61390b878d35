// The `.scrt` record reader over a whole stream, with the digest it keeps on the way.
#include <cstddef>
#include <cstdint>

#include "crypto/hybrid/hybrid_format.h"
#include "fuzz_support.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Nonce base;
  std::copy(std::begin(fuzzing::kBaseNonce), std::end(fuzzing::kBaseNonce), base.begin());
  ScrtReader reader(fuzzing::memory_file(data, size), fuzzing::kFileKey, base);
  for (;;) {
    std::size_t seen = 0;
    auto next = reader.next_record([&](std::span<const std::uint8_t> piece) -> Result<void> {
      seen += piece.size();
      return {};
    });
    if (!next.ok() || !next.value()) break;
    if (*next.value() > CHUNK_SIZE || *next.value() != seen) __builtin_trap();
  }
  (void)reader.finish();
  return 0;
}
