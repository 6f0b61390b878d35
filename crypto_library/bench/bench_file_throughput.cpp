// Throughput of encrypt_file and decrypt_file on one large file, against the single-thread
// bound of the same machine measured in the same run: AES-256-GCM and SHA-512 over 4 MiB blocks
// through OpenSSL, combined as 1 / (1/aes + 1/sha512), since every byte passes both once.
//
//   bench_file_throughput run [MiB]          ratios (default 1024 MiB)
//   bench_file_throughput input FILE MiB     writes an input file of that size
//   bench_file_throughput encrypt FILE DIR   one encryption, for peak-memory measurement
//   bench_file_throughput roundtrip FILE DIR one encryption and one decryption (into DIR/out)
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/hybrid/file_crypto.h"
#include "crypto/hybrid/hybrid_format.h"
#include "identity_registry/identity_registry.h"
#include "util/encoding.h"
#include "util/file.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_file_throughput: %s\n", what.c_str());
  std::exit(1);
}

void write_input(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) die("cannot create " + path);
  std::vector<std::uint8_t> block(vorn::CHUNK_SIZE);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : block) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  for (std::uint64_t done = 0; done < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    block[0] ^= static_cast<std::uint8_t>(done >> 22);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("short write to " + path);
    done += n;
  }
  ::close(fd);
}

// Writes back what earlier steps left dirty, so that no timed run is throttled for them.
void settle() { ::sync(); }

// Reads the file once so that the timed runs find it in the page cache.
void warm(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// Bytes per second of one OpenSSL primitive over 4 MiB blocks, best of three passes.
template <class Step>
double block_rate(std::uint64_t total, Step step) {
  std::vector<std::uint8_t> in(vorn::CHUNK_SIZE, 0xA5), out(vorn::CHUNK_SIZE + 16);
  step(in, out);  // first touch outside the clock
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    auto start = Clock::now();
    for (std::uint64_t done = 0; done < total; done += in.size()) step(in, out);
    best = std::max(best, static_cast<double>(total) / seconds_since(start));
  }
  return best;
}

double aes_gcm_rate(std::uint64_t total) {
  std::uint8_t key[32] = {1}, iv[12] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  double rate = block_rate(total, [&](std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size());
    ++iv[0];
  });
  EVP_CIPHER_CTX_free(ctx);
  return rate;
}

double sha512_rate(std::uint64_t total) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
  double rate = block_rate(total, [&](std::vector<std::uint8_t>& in, std::vector<std::uint8_t>&) {
    EVP_DigestUpdate(ctx, in.data(), in.size());
  });
  unsigned char digest[64];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return rate;
}

// Bytes per second of moving the file through the page cache in 256 KiB pieces, read from the
// warm input or written to a new file: the copies that every byte of a file operation also makes.
double page_cache_rate(const std::string& input, const std::string& scratch, bool writing) {
  std::vector<std::uint8_t> piece(256 * 1024, 0x5A);
  double best = 0;
  for (int pass = 0; pass < 2; ++pass) {
    int in = ::open(input.c_str(), O_RDONLY);
    int out = writing ? ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
    std::uint64_t total = 0;
    settle();
    auto start = Clock::now();
    for (ssize_t n; (n = ::read(in, piece.data(), piece.size())) > 0; total += static_cast<std::uint64_t>(n))
      if (writing && ::write(out, piece.data(), static_cast<std::size_t>(n)) != n) die("short write to " + scratch);
    best = std::max(best, static_cast<double>(total) / seconds_since(start));
    ::close(in);
    if (writing) {
      ::close(out);
      ::unlink(scratch.c_str());
    }
  }
  return best;
}

struct Identity {
  std::string id;
  std::vector<std::uint8_t> public_key;
};

Identity new_identity(int n) {
  Identity identity{"bench-" + std::to_string(::getpid()) + "-" + std::to_string(n), {}};
  auto key = vorn::create_identity(identity.id);
  if (!key.ok()) die("identity: " + key.error().message());
  identity.public_key = vorn::base64_decode(*key).value();
  return identity;
}

vorn::EncryptedPaths encrypt_once(const Identity& identity, const std::string& input, const std::string& dir) {
  auto paths = vorn::encrypt_file(identity.public_key, input, dir);
  if (!paths.ok()) die("encrypt_file: " + paths.error().message());
  return *paths;
}

std::string decrypt_once(const Identity& identity, const vorn::EncryptedPaths& paths, const std::string& dir) {
  auto out = vorn::decrypt_file(identity.id, paths.scrt, paths.hyb, dir);
  if (!out.ok()) die("decrypt_file: " + out.error().message());
  return *out;
}

int run(std::uint64_t mib) {
  const std::uint64_t size = mib << 20;
  std::string pattern = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("no temporary folder");
  const fs::path dir = pattern;
  const std::string input = (dir / "input.bin").string();
  write_input(input, size);
  warm(input);

  const double aes = aes_gcm_rate(size), sha = sha512_rate(size);
  const double bound = 1.0 / (1.0 / aes + 1.0 / sha);
  const double read_rate = page_cache_rate(input, "", false);
  const double copy_rate = page_cache_rate(input, (dir / "copy-probe.bin").string(), true);
  // read + write of a copy, less the read that is counted once already
  const double write_rate = 1.0 / (1.0 / copy_rate - 1.0 / read_rate);
  const double io_bound = 1.0 / (1.0 / aes + 1.0 / sha + 1.0 / read_rate + 1.0 / write_rate);

  double best_encrypt = 0, best_decrypt = 0, wipe_seconds = 0;
  for (int round = 0; round < 3; ++round) {
    Identity identity = new_identity(round);
    settle();
    auto start = Clock::now();
    vorn::EncryptedPaths paths = encrypt_once(identity, input, (dir / "enc").string());
    best_encrypt = std::max(best_encrypt, static_cast<double>(size) / seconds_since(start));
    if (round == 0) {
      // What the wipe of the inputs after a successful decryption costs by itself.
      std::string copy = (dir / "wipe-probe.bin").string();
      fs::copy_file(paths.scrt, copy);
      warm(copy);
      settle();
      start = Clock::now();
      (void)vorn::secure_delete(copy);
      wipe_seconds = seconds_since(start);
    }
    warm(paths.scrt);
    settle();
    start = Clock::now();
    std::string plain = decrypt_once(identity, paths, (dir / "out").string());
    best_decrypt = std::max(best_decrypt, static_cast<double>(size) / seconds_since(start));
    fs::remove(plain);
  }
  fs::remove_all(dir);

  auto mb = [](double rate) { return rate / 1e6; };
  std::printf("file size                  %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("AES-256-GCM, 4 MiB blocks  %8.1f MB/s\n", mb(aes));
  std::printf("SHA-512, 4 MiB blocks      %8.1f MB/s\n", mb(sha));
  std::printf("bound 1/(1/aes+1/sha512)   %8.1f MB/s\n", mb(bound));
  std::printf("page cache read, write      %8.1f, %.1f MB/s\n", mb(read_rate), mb(write_rate));
  std::printf("bound with those copies    %8.1f MB/s\n", mb(io_bound));
  std::printf("encrypt_file               %8.1f MB/s  ratio %.3f (target >= 0.85), %.3f of the bound with copies\n",
              mb(best_encrypt), best_encrypt / bound, best_encrypt / io_bound);
  std::printf("decrypt_file               %8.1f MB/s  ratio %.3f (target >= 0.85), %.3f of the bound with copies\n",
              mb(best_decrypt), best_decrypt / bound, best_decrypt / io_bound);
  std::printf("  of which wiping the inputs about %.0f%% (secure_delete of the .scrt alone: %.3f s)\n",
              100.0 * wipe_seconds / (static_cast<double>(size) / best_decrypt), wipe_seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "run";
  if (mode == "run") return run(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024);
  if (mode == "input" && argc == 4) {
    write_input(argv[2], std::strtoull(argv[3], nullptr, 10) << 20);
    return 0;
  }
  if ((mode == "encrypt" || mode == "roundtrip") && argc == 4) {
    Identity identity = new_identity(0);
    vorn::EncryptedPaths paths = encrypt_once(identity, argv[2], argv[3]);
    if (mode == "roundtrip")
      fs::remove(decrypt_once(identity, paths, (fs::path(argv[3]) / "out").string()));
    else
      (void)vorn::destroy_identity(identity.id);
    return 0;
  }
  std::fprintf(stderr, "usage: %s run [MiB] | input FILE MiB | encrypt FILE DIR | roundtrip FILE DIR\n", argv[0]);
  return 2;
}
