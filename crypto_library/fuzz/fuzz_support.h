#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/hybrid/file_io.h"

namespace vorn::fuzzing {

// The readers take open files; an in-memory one keeps the runs off the disk.
inline File memory_file(const std::uint8_t* data, std::size_t size) {
  File f(::memfd_create("fuzz", 0));
  if (!f.is_open() || !f.write_all(data, size).ok()) std::abort();
  ::lseek(f.fd(), 0, SEEK_SET);
  return f;
}

// Key material shared by the targets and by the seed corpora made for them.
inline constexpr std::uint8_t kSharedSecret[32] = {0x53, 0x45, 0x45, 0x44, 0x2d, 0x73, 0x68, 0x61, 0x72, 0x65, 0x64,
                                                   0x2d, 0x73, 0x65, 0x63, 0x72, 0x65, 0x74, 0x2d, 0x66, 0x6f, 0x72,
                                                   0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x69, 0x6e, 0x67, 0x21, 0x21};
inline constexpr std::uint8_t kFileKey[32] = {0x46, 0x49, 0x4c, 0x45, 0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x66, 0x6f,
                                              0x72, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x69, 0x6e, 0x67, 0x2d, 0x73,
                                              0x63, 0x72, 0x74, 0x2d, 0x72, 0x65, 0x63, 0x73, 0x21, 0x21};
inline constexpr std::uint8_t kBaseNonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

}  // namespace vorn::fuzzing
