// Decryption's stream and digest logic past authentication: the input is encrypted under a
// fixed key into genuine records, whose structure (order, length fields, count, stray tail,
// digest) is then changed as the input says, and the decrypted result is checked against what
// the change allows.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/hybrid/file_crypto.h"
#include "fuzz_support.h"
#include "util/encoding.h"

using namespace vorn;

namespace {

using Bytes = std::vector<std::uint8_t>;

Nonce base_nonce() {
  Nonce base;
  std::copy(std::begin(fuzzing::kBaseNonce), std::end(fuzzing::kBaseNonce), base.begin());
  return base;
}

// One record as it lies in the stream (four length bytes, then ciphertext and tag), with what
// it was made from.
struct Record {
  Bytes bytes;
  std::uint32_t counter;
  Bytes slice;
  bool intact = true;  // its length field is still the true one
};

Record record(std::uint32_t counter, const Bytes& slice) {
  Bytes ct = aes_gcm_encrypt(fuzzing::kFileKey, chunk_nonce(base_nonce(), counter), slice).value();
  Bytes out(4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(ct.size() >> (8 * i));
  out.insert(out.end(), ct.begin(), ct.end());
  return {std::move(out), counter, slice};
}

Bytes join(const std::vector<Record>& records) {
  Bytes out;
  for (const Record& r : records) out.insert(out.end(), r.bytes.begin(), r.bytes.end());
  return out;
}

std::string digest_hex(const Bytes& stream) {
  Sha512Digest d{};
  SHA512(stream.data(), stream.size(), d.data());
  return hex_encode(d);
}

enum class DigestMode { Sender, OfChangedStream, OneDigitChanged, Malformed };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t slice_size = in.ConsumeIntegralInRange<std::size_t>(1, 512);
  const auto mode = static_cast<DigestMode>(in.ConsumeIntegralInRange<int>(0, 3));
  const int changes = in.ConsumeIntegralInRange<int>(0, 4);
  struct Change {
    int kind;
    std::size_t a, b;
    std::uint32_t value;
  };
  std::vector<Change> plan;
  for (int i = 0; i < changes; ++i)
    plan.push_back({in.ConsumeIntegralInRange<int>(0, 7), in.ConsumeIntegral<std::uint8_t>(),
                    in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint32_t>()});
  const Bytes plaintext = in.ConsumeRemainingBytes<std::uint8_t>();

  // What the sender writes.
  std::vector<Record> records;
  for (std::size_t at = 0; at < plaintext.size(); at += slice_size) {
    Bytes slice(plaintext.begin() + static_cast<std::ptrdiff_t>(at),
                plaintext.begin() + static_cast<std::ptrdiff_t>(std::min(plaintext.size(), at + slice_size)));
    records.push_back(record(static_cast<std::uint32_t>(records.size()), slice));
  }
  const Bytes sent = join(records);

  Bytes tail;
  std::size_t cut = SIZE_MAX;
  for (const Change& c : plan) {
    const std::size_t n = records.size();
    switch (c.kind) {
      case 0:  // two records swap places
        if (n) std::swap(records[c.a % n], records[c.b % n]);
        break;
      case 1:  // a record is repeated
        if (n) records.insert(records.begin() + static_cast<std::ptrdiff_t>(c.a % n + 1), records[c.a % n]);
        break;
      case 2:  // a record is dropped
        if (n) records.erase(records.begin() + static_cast<std::ptrdiff_t>(c.a % n));
        break;
      case 3: {  // a length field says something else
        if (!n) break;
        Record& r = records[c.a % n];
        const std::uint32_t actual = static_cast<std::uint32_t>(r.bytes.size() - 4);
        const std::uint32_t lengths[] = {
            0, 15, 16, actual - 1, actual + 1, MAX_RECORD_CT_LEN, MAX_RECORD_CT_LEN + 1, c.value};
        const std::uint32_t v = lengths[c.b % 8];
        for (int i = 0; i < 4; ++i) r.bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
        r.intact = r.intact && v == actual;
        break;
      }
      case 4:  // a genuine record for the next position is added
        records.push_back(record(static_cast<std::uint32_t>(n), Bytes(c.a % 40, static_cast<std::uint8_t>(c.b))));
        break;
      case 5:  // an empty record (tag only) is put in
        records.insert(records.begin() + static_cast<std::ptrdiff_t>(n ? c.a % (n + 1) : 0),
                       record(static_cast<std::uint32_t>(c.b % (n + 1)), {}));
        break;
      case 6:  // one to three stray bytes follow the stream
        tail.assign(1 + c.a % 3, static_cast<std::uint8_t>(c.b));
        break;
      case 7:  // the stream is cut short
        cut = c.value;
        break;
    }
  }
  Bytes stream = join(records);
  stream.insert(stream.end(), tail.begin(), tail.end());
  if (cut < stream.size()) stream.resize(cut);

  std::string recorded;
  switch (mode) {
    case DigestMode::Sender:
      recorded = digest_hex(sent);
      break;
    case DigestMode::OfChangedStream:
      recorded = digest_hex(stream);
      break;
    case DigestMode::OneDigitChanged:
      recorded = digest_hex(sent);
      recorded[slice_size % recorded.size()] = recorded[slice_size % recorded.size()] == '0' ? '1' : '0';
      break;
    case DigestMode::Malformed:
      recorded = digest_hex(sent).substr(0, 127 - slice_size % 3) + (slice_size % 2 ? "g" : "");
      break;
  }

  Bytes output;
  auto result = decrypt_stream(fuzzing::memory_file(stream.data(), stream.size()), SecretBytes(fuzzing::kFileKey),
                               base_nonce(), recorded, [&](std::span<const std::uint8_t> piece) -> Result<void> {
                                 output.insert(output.end(), piece.begin(), piece.end());
                                 return {};
                               });

  // What a digest of the changed stream can let through: the leading records that are intact
  // and in the place their nonce was made for, ended at one of their boundaries.
  Bytes front;
  std::vector<std::size_t> boundaries = {0};
  for (std::size_t i = 0; i < records.size() && records[i].intact && records[i].counter == i; ++i) {
    front.insert(front.end(), records[i].slice.begin(), records[i].slice.end());
    boundaries.push_back(front.size());
  }

  // What each digest allows. The sender's: exactly the sent stream, with at most three stray
  // bytes after it, and then exactly the plaintext. A digest of the changed stream: at most
  // the front above. A changed or malformed digest: nothing.
  const bool sent_intact = stream.size() >= sent.size() && stream.size() - sent.size() <= 3 &&
                           std::equal(sent.begin(), sent.end(), stream.begin());
  switch (mode) {
    case DigestMode::Sender:
      if (result.ok() != sent_intact) __builtin_trap();
      if (result.ok() && output != plaintext) __builtin_trap();
      break;
    case DigestMode::OfChangedStream:
      if (stream == sent && !result.ok()) __builtin_trap();
      if (result.ok() && (std::find(boundaries.begin(), boundaries.end(), output.size()) == boundaries.end() ||
                          !std::equal(output.begin(), output.end(), front.begin())))
        __builtin_trap();
      break;
    case DigestMode::OneDigitChanged:
    case DigestMode::Malformed:
      if (result.ok()) __builtin_trap();
      break;
  }
  if (!result.ok() && error_code(result.error()) != 6 && error_code(result.error()) != 3 &&
      error_code(result.error()) != 9)
    __builtin_trap();
  return 0;
}
