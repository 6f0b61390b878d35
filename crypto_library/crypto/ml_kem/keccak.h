#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::mlkem {

// The Keccak-f[1600] permutation on 25 little-endian lanes, lane (x, y) at index x + 5y.
void keccak_f1600(uint64_t lanes[25]);

// A Keccak sponge that absorbs and squeezes in pieces of any size, so a reader of SHAKE output
// can keep asking for more (rejection sampling has no upper bound on what it consumes).
class Sponge {
 public:
  static constexpr size_t kShake128Rate = 168;
  static constexpr size_t kShake256Rate = 136;
  static constexpr size_t kSha3_256Rate = 136;
  static constexpr size_t kSha3_512Rate = 72;
  static constexpr uint8_t kShakePad = 0x1f;
  static constexpr uint8_t kSha3Pad = 0x06;

  Sponge(size_t rate, uint8_t pad) : rate_(rate), pad_(pad) {}
  ~Sponge();
  Sponge(const Sponge&) = delete;
  Sponge& operator=(const Sponge&) = delete;

  void absorb(const uint8_t* data, size_t len);
  void squeeze(uint8_t* out, size_t len);

  static Sponge shake128() { return Sponge(kShake128Rate, kShakePad); }
  static Sponge shake256() { return Sponge(kShake256Rate, kShakePad); }

 private:
  void finish_absorbing();

  uint64_t lanes_[25] = {};
  size_t rate_;
  size_t pos_ = 0;
  uint8_t pad_;
  bool squeezing_ = false;
};

// Four Keccak-f[1600] states side by side: lane i of state k is lanes[4 * i + k]. Uses AVX2
// when the processor has it.
void keccak_f1600_x4(uint64_t lanes[100]);

// Four sponges run in step, for the many short independent inputs of sampling.
class SpongeX4 {
 public:
  SpongeX4(size_t rate, uint8_t pad) : rate_(rate), pad_(pad) {}
  ~SpongeX4();
  SpongeX4(const SpongeX4&) = delete;
  SpongeX4& operator=(const SpongeX4&) = delete;

  // One message of len < rate bytes per sponge, padded; then output can be squeezed.
  void absorb_once(const uint8_t* const in[4], size_t len);
  void squeeze_blocks(uint8_t* const out[4], size_t blocks);

 private:
  alignas(32) uint64_t lanes_[100] = {};
  size_t rate_;
  uint8_t pad_;
  bool fresh_ = false;  // the state holds a block not squeezed yet
};

// Four one-shot hashes of up to 2048 bytes each, with the same rate, computed in step: output k
// (out_len <= rate bytes) is the sponge with padding byte pad[k] over in[k]. All four inputs
// must span the same number of blocks (len / rate equal).
void hash_x4(uint8_t* const out[4], size_t out_len, const uint8_t* const in[4], const size_t len[4],
             const uint8_t pad[4], size_t rate);

void sha3_256(uint8_t out[32], const uint8_t* in, size_t len);
void sha3_512(uint8_t out[64], const uint8_t* in, size_t len);

}  // namespace vorn::mlkem
