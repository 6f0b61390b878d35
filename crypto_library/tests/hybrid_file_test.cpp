// File encryption and decryption through the C entry points, as the application calls them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#if !defined(_WIN32)
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#endif

#include "crypto/hybrid/file_crypto.h"
#include "hybrid_test_support.h"
#include "identity_registry/identity_registry.h"
#include "vault/vault.h"

namespace vorn {
namespace {

using namespace hybrid_testing;
namespace fs = std::filesystem;

// The process id keeps names apart across test processes running at once, and the counter keeps
// them apart within one process: the third call in process 4242 gives hybrid-transfer-4242-3.
std::string next_id() {
  static int n = 0;
  return "hybrid-transfer-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// Reads the metadata of a header the way the receiver does; consumes the identity.
FileMetadata read_metadata(const Identity& identity, const std::string& hyb_path) {
  File f = open_for_read(hyb_path).value();
  // Follows the receiver's order: the header first, then the identity is taken, its sealed secret
  // key unsealed, the ML-KEM-1024 ciphertext decapsulated into a shared secret, a wrap key derived
  // from it and the wrapped payload opened with AES-GCM; the metadata is the part split_payload
  // separates out.
  HybHeader header = read_hyb_header(f).value();
  auto entry = take_identity(identity.id());
  EXPECT_TRUE(entry.ok());
  LockedSecret sk = unseal_secret_key((*entry)->sealed_secret_key(), (*entry)->vault_password()).value();
  OQS_KEM* kem = OQS_KEM_new(OQS_KEM_alg_ml_kem_1024);
  // The shared-secret buffer takes its length from the algorithm object.
  Bytes ss(kem->length_shared_secret);
  EXPECT_EQ(OQS_KEM_decaps(kem, ss.data(), header.kem_ciphertext.data(), sk.bytes.data()), OQS_SUCCESS);
  OQS_KEM_free(kem);
  SecretBytes wrap_key = derive_wrap_key(ss).value();
  SecretBytes payload = aes_gcm_decrypt(wrap_key.span(), header.wrap_nonce, header.wrapped_payload).value();
  return split_payload(payload.span()).value().metadata;
}

// Hex text of the SHA-512 digest, in the form the metadata's scrt_hash_hex field is compared
// against.
std::string sha512_hex(const Bytes& bytes) {
  Sha512Digest d{};
  SHA512(bytes.data(), bytes.size(), d.data());
  return hex_encode(d);
}

// Starts from a default Recipe and lets the caller's lambda change only the fields a case needs.
Recipe recipe(const std::function<void(Recipe&)>& fill) {
  Recipe s;
  fill(s);
  return s;
}

// Takes the first argument by value so it can be appended to and returned without touching the
// caller's bytes.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each record is a 4-byte length, the chunk's ciphertext and a 16-byte tag, and only a non-empty
// remainder makes a last short record. For CHUNK_SIZE + 1 bytes this gives one full record of
// CHUNK_SIZE + 20 bytes plus 4 + 1 + 16 = 21; an empty input gives 0.
std::uint64_t scrt_size_for(std::uint64_t plain) {
  std::uint64_t full = plain / CHUNK_SIZE, rest = plain % CHUNK_SIZE;
  return full * (4 + CHUNK_SIZE + 16) + (rest ? 4 + rest + 16 : 0);
}

// A trailing '*' turns the expectation into a prefix: rfind(prefix, 0) is 0 only when actual
// starts with it. Anything else, an empty expectation included, must match exactly.
void expect_error(const std::string& actual, const std::string& expected) {
  if (!expected.empty() && expected.back() == '*')
    EXPECT_EQ(actual.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << actual;
  else
    EXPECT_EQ(actual, expected);
}

// ---------------------------------------------------------------------------------------------
// Round trips

class HybridRoundTrip : public ::testing::TestWithParam<std::size_t> {};

// A successful decryption deletes both inputs, leaves only the named plaintext in the output
// folder and unregisters the identity, so each identity decrypts once.
TEST_P(HybridRoundTrip, DecryptsWhatWasEncryptedAndWipesTheInputs) {
  TempDir dir;
  Identity identity(next_id());
  ASSERT_EQ(identity.code(), 0);
  const std::size_t size = GetParam();
  // Seeding the pattern with the size makes each parameter's contents differ.
  Bytes plain = pattern_bytes(size, static_cast<std::uint32_t>(size));
  fs::create_directory(dir / "in");
  write_bytes(dir / "in/data.bin", plain);

  EncryptResult enc = encrypt(identity.public_key(), dir / "in/data.bin", dir / "enc");
  ASSERT_EQ(enc.code, 0) << enc.error;
  EXPECT_EQ(fs::file_size(enc.scrt), scrt_size_for(size));

  DecryptResult dec = decrypt(enc.scrt, enc.hyb, identity.id(), dir / "out");
  ASSERT_EQ(dec.code, 0) << dec.error;
  EXPECT_EQ(dec.path, dir / "out/data.bin");
  EXPECT_EQ(read_bytes(dec.path), plain);
  EXPECT_FALSE(fs::exists(enc.scrt));
  EXPECT_FALSE(fs::exists(enc.hyb));
  EXPECT_EQ(entries(dir / "out"), std::set<std::string>{"data.bin"});
  EXPECT_FALSE(identity.registered());
}

// Sizes sit around the chunk boundary: no record at all, one byte short of a chunk, exactly one,
// one over, and several full chunks plus a remainder.
INSTANTIATE_TEST_SUITE_P(Sizes, HybridRoundTrip,
                         ::testing::Values(0, 1, CHUNK_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE + 1, 3 * CHUNK_SIZE + 5));

TEST(HybridFiles, RecordSizesFollowTheChunkSize) {
  TempDir dir;
  Identity identity(next_id());
  struct Case {
    std::size_t size;
    std::vector<std::uint32_t> ct_lens;
  };
  // The recorded length covers ciphertext and tag: a full chunk gives 4194320, that is CHUNK_SIZE
  // + 16, and one leftover byte gives 1 + 16 = 17.
  for (const Case& c : std::vector<Case>{{CHUNK_SIZE, {4194320}}, {CHUNK_SIZE + 1, {4194320, 17}}, {1, {17}}}) {
    SCOPED_TRACE(c.size);
    write_bytes(dir / "p", Bytes(c.size, 0x5A));
    EncryptResult enc = encrypt(identity.public_key(), dir / "p", dir.str());
    ASSERT_EQ(enc.code, 0) << enc.error;
    Bytes scrt = read_bytes(enc.scrt);
    std::vector<std::uint32_t> lens;
    // Walks the stream by reading each length and skipping 4 plus that many bytes, stopping when
    // fewer than four bytes remain; the step uses lens.back(), which the body has just pushed.
    for (std::size_t at = 0; at + 4 <= scrt.size(); at += 4 + lens.back()) lens.push_back(get_u32(scrt, at));
    EXPECT_EQ(lens, c.ct_lens);
  }
}

TEST(HybridFiles, NonAsciiFileNameSurvivesTheTrip) {
  TempDir dir;
  Identity identity(next_id());
  // Mixes two-, three- and four-byte UTF-8 characters and spaces in one name.
  const std::string name = "résumé 報告 📄.txt";
  write_bytes(dir / name, Bytes{'h', 'i'});
  EncryptResult enc = encrypt(identity.public_key(), dir / name, dir / "enc");
  ASSERT_EQ(enc.code, 0) << enc.error;
  DecryptResult dec = decrypt(enc.scrt, enc.hyb, identity.id(), dir / "out");
  ASSERT_EQ(dec.code, 0) << dec.error;
  EXPECT_EQ(dec.path, dir / ("out/" + name));
  EXPECT_EQ(read_bytes(dec.path), (Bytes{'h', 'i'}));
}

// ---------------------------------------------------------------------------------------------
// Encryption

TEST(HybridEncrypt, NamesBothFilesWithOneRandomNumberAndWritesTheHeaderLayout) {
  // An empty input gives an empty .scrt, which keeps this test to the naming and the header.
  TempDir dir;
  Identity identity(next_id());
  write_bytes(dir / "empty", {});
  EncryptResult enc = encrypt(identity.public_key(), dir / "empty", dir / "enc");
  ASSERT_EQ(enc.code, 0) << enc.error;

  std::string scrt_name = fs::path(enc.scrt).filename().string(), hyb_name = fs::path(enc.hyb).filename().string();
  ASSERT_EQ(scrt_name.rfind("encrypted_", 0), 0u);
  // Cuts the 10-character 'encrypted_' prefix and the 5-character '.scrt' suffix to leave the
  // number both names share.
  std::string n = scrt_name.substr(10, scrt_name.size() - 10 - 5);
  EXPECT_EQ(scrt_name, "encrypted_" + n + ".scrt");
  EXPECT_EQ(hyb_name, "encrypted_" + n + ".hyb");
  // At most 20 decimal digits, the width of the largest 64-bit unsigned value, and no leading zero
  // unless the number is 0.
  EXPECT_TRUE(!n.empty() && n.size() <= 20 && n.find_first_not_of("0123456789") == std::string::npos);
  EXPECT_TRUE(n == "0" || n[0] != '0');
  EXPECT_EQ(fs::path(enc.scrt).parent_path(), fs::path(dir / "enc"));
  EXPECT_EQ(fs::file_size(enc.scrt), 0u);

  Bytes hyb = read_bytes(enc.hyb);
  // The header is 24 fixed bytes, the KEM ciphertext whose 16-bit length sits at offset 22 (1568
  // bytes here), a 12-byte wrap nonce and a 32-bit payload length at 1604: 24 + 1568 + 12 + 4 =
  // 1608 bytes before the payload itself.
  ASSERT_GE(hyb.size(), 1608u);
  EXPECT_EQ(get_u16(hyb, 22), 1568);
  EXPECT_EQ(hyb.size(), 1608u + get_u32(hyb, 1604));

  // read_metadata takes the identity, so nothing later in this test can decrypt with it.
  FileMetadata m = read_metadata(identity, enc.hyb);
  EXPECT_EQ(m.filename, "empty");
  EXPECT_EQ(m.file_size, 0u);
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.scrt_hash_hex, sha512_hex({}));
  std::string json = metadata_to_json(m).value();
  // The wrapped payload is 32 bytes, then the JSON metadata, then the 16-byte GCM tag.
  EXPECT_EQ(get_u32(hyb, 1604), 32 + json.size() + 16);
}

TEST(HybridEncrypt, MetadataRecordsNameSizeAndStreamDigest) {
  TempDir dir;
  Identity identity(next_id());
  Bytes plain = pattern_bytes(5000);
  write_bytes(dir / "notes.txt", plain);
  EncryptResult enc = encrypt(identity.public_key(), dir / "notes.txt", dir.str());
  ASSERT_EQ(enc.code, 0) << enc.error;
  FileMetadata m = read_metadata(identity, enc.hyb);
  EXPECT_EQ(m.filename, "notes.txt");
  EXPECT_EQ(m.file_size, 5000u);
  // The recorded digest covers the whole .scrt exactly as written.
  EXPECT_EQ(m.scrt_hash_hex, sha512_hex(read_bytes(enc.scrt)));
}

TEST(HybridEncrypt, TwoEncryptionsOfOneFileDiffer) {
  TempDir dir;
  Identity identity(next_id());
  write_bytes(dir / "same", pattern_bytes(100));
  EncryptResult a = encrypt(identity.public_key(), dir / "same", dir / "enc");
  EncryptResult b = encrypt(identity.public_key(), dir / "same", dir / "enc");
  ASSERT_EQ(a.code, 0);
  ASSERT_EQ(b.code, 0);
  // Both runs use one input and one key, so differing names and bytes show fresh randomness in
  // each encryption.
  EXPECT_NE(a.scrt, b.scrt);
  EXPECT_NE(read_bytes(a.scrt), read_bytes(b.scrt));
  EXPECT_NE(read_bytes(a.hyb), read_bytes(b.hyb));
}

#if !defined(_WIN32)
// Windows names are UTF-16, and the library takes them as UTF-8, so every name it can open there
// is Unicode.
TEST(HybridEncrypt, FinalComponentThatIsNotUnicodeIsRecordedAsUnknown) {
  TempDir dir;
  Identity identity(next_id());
  // The lone byte is not valid UTF-8, so the name cannot be carried as Unicode and the receiver
  // gets the fixed name 'unknown'.
  std::string bad = dir / "caf\xe9.txt";
  write_bytes(bad, {1, 2, 3});
  // encrypt_file is called directly because the C entry point refuses a path that is not valid
  // UTF-8 before running.
  auto paths = encrypt_file(identity.public_key_bytes(), bad, dir / "enc");
  ASSERT_TRUE(paths.ok()) << paths.error().message();
  DecryptResult dec = decrypt(paths->scrt, paths->hyb, identity.id(), dir / "out");
  ASSERT_EQ(dec.code, 0) << dec.error;
  EXPECT_EQ(dec.path, dir / "out/unknown");
}
#endif

TEST(HybridEncrypt, Failures) {
  TempDir dir;
  Identity identity(next_id());
  Bytes key = identity.public_key_bytes();
  write_bytes(dir / "input", pattern_bytes(CHUNK_SIZE + 10));
  // Keys one byte shorter and one byte longer than the real one, each still valid base64.
  Bytes short_key(key.begin(), key.end() - 1), long_key = key;
  long_key.push_back(0);

  struct Case {
    const char* what;
    std::string key_text, input, folder;
    int code;
    std::string error;
    bool scrt_written;  // a complete `.scrt` file and no `.hyb` file
  };
  // Decoding failures and a missing input stop before anything is written. A key of the wrong
  // length is refused only at the KEM step, after the stream: the code is 7, the stored text is
  // masked, and a complete .scrt is left with no .hyb.
  const std::vector<Case> cases = {
      {"key text with a line break", identity.public_key().substr(0, 64) + "\n" + identity.public_key().substr(64),
       dir / "input", dir / "a", 9, "Internal error: invalid base64 character", false},
      {"key text in PEM armour", "-----BEGIN PUBLIC KEY-----\n" + identity.public_key(), dir / "input", dir / "b", 9,
       "Internal error: invalid base64 character", false},
      {"input missing", identity.public_key(), dir / "missing", dir / "c", 2,
       "I/O error: input file not found: " + (dir / "missing"), false},
      {"key one byte short", base64_encode(short_key), dir / "input", dir / "d", 7, "KEM operation failed", true},
      {"key one byte long", base64_encode(long_key), dir / "input", dir / "e", 7, "KEM operation failed", true},
      // POSIX reports the file in the way as not a folder (not found); Windows finds the name
      // taken when the walk up tries to create it.
      {"output folder below a plain file", identity.public_key(), dir / "input", dir / "input/sub",
       testing::kSeparator == "/" ? 2 : 9, "I/O error: *", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EncryptResult r = encrypt(c.key_text, c.input, c.folder);
    EXPECT_EQ(r.code, c.code);
    expect_error(r.error, c.error);
    // No output path is handed back on any failure.
    EXPECT_TRUE(r.scrt.empty() && r.hyb.empty());
    if (c.scrt_written) {
      std::set<std::string> names = entries(c.folder);
      // Exactly one entry: the finished stream, of the size the full input encrypts to.
      ASSERT_EQ(names.size(), 1u);
      std::string name = *names.begin();
      EXPECT_EQ(name.substr(name.size() - 5), ".scrt");
      EXPECT_EQ(fs::file_size(fs::path(c.folder) / name), scrt_size_for(CHUNK_SIZE + 10));
    } else {
      // When the failure comes before the stream, the output folder is not even created.
      EXPECT_FALSE(fs::exists(c.folder));
    }
  }
}

TEST(HybridEncrypt, KeyTextEndsAtItsPadding) {
  TempDir dir;
  Identity identity(next_id());
  write_bytes(dir / "x", {1});
  // The key's base64 ends in '=' padding; the PEM footer appended after it must be ignored, so
  // decoding stops at the padding rather than refusing the rest.
  ASSERT_EQ(identity.public_key().back(), '=');
  EncryptResult r = encrypt(identity.public_key() + "\n-----END PUBLIC KEY-----\n", dir / "x", dir / "out");
  EXPECT_EQ(r.code, 0) << r.error;
}

TEST(HybridEncrypt, CreatesAMissingOutputFolder) {
  TempDir dir;
  Identity identity(next_id());
  write_bytes(dir / "x", {1});
  EncryptResult r = encrypt(identity.public_key(), dir / "x", dir / "a/b/c");
  ASSERT_EQ(r.code, 0) << r.error;
  // Every missing level is created, and the innermost folder holds just the .scrt and .hyb pair.
  EXPECT_EQ(entries(dir / "a/b/c").size(), 2u);
}

TEST(HybridEncrypt, ArgumentsAreCheckedBeforeAnythingRuns) {
  TempDir dir;
  Identity identity(next_id());
  write_bytes(dir / "x", {1});
  const std::string k = identity.public_key(), in = dir / "x", out = dir / "out";
  char* scrt = nullptr;
  char* hyb = nullptr;
  // Each call breaks one argument while the others stay valid; every case gives 1 and the matching
  // last error.
  EXPECT_EQ(vorn_encrypt(nullptr, in.c_str(), out.c_str(), &scrt, &hyb), 1);
  EXPECT_EQ(last_error(), "FFI null pointer");
  EXPECT_EQ(vorn_encrypt(k.c_str(), "\xff", out.c_str(), nullptr, &hyb), 1);
  EXPECT_EQ(last_error(), "FFI invalid UTF8");
  EXPECT_EQ(vorn_encrypt(k.c_str(), in.c_str(), nullptr, &scrt, &hyb), 1);
  EXPECT_EQ(last_error(), "FFI null pointer");
  EXPECT_EQ(vorn_encrypt(k.c_str(), in.c_str(), out.c_str(), &scrt, nullptr), 1);
  EXPECT_EQ(last_error(), "FFI null pointer");
  // A bad out pointer is reported before the key text is decoded.
  EXPECT_EQ(vorn_encrypt("not base64!", in.c_str(), out.c_str(), nullptr, &hyb), 1);
  EXPECT_EQ(last_error(), "FFI null pointer");
  // Failed calls never write through the out pointers, and the output folder is not created.
  EXPECT_EQ(scrt, nullptr);
  EXPECT_EQ(hyb, nullptr);
  EXPECT_FALSE(fs::exists(out));
}

// ---------------------------------------------------------------------------------------------
// Decryption failures: result code, last error, the identity afterwards, the output folder.

struct DecryptCase {
  const char* what;
  // Prepares the inputs in dir for the identity; gives the `.scrt` and `.hyb` paths to decrypt.
  std::function<std::pair<std::string, std::string>(const TempDir& dir, const Identity& identity)> prepare;
  // Result code the C entry point must return.
  int code;
  std::string error;  // exact text, or a prefix when it ends in '*'
  // Whether the identity must still be registered afterwards: failures before the identity is
  // taken keep it, later ones spend it.
  bool identity_kept;
  // Output folder, relative to the case's TempDir.
  std::string output_folder = "out";
};

// Default size 3000 stays under one chunk, so the stream is a single record; the decrypted name is
// plain.txt.
std::pair<std::string, std::string> encrypted(const TempDir& dir, const Identity& identity, std::size_t size = 3000) {
  write_bytes(dir / "plain.txt", pattern_bytes(size));
  EncryptResult enc = encrypt(identity.public_key(), dir / "plain.txt", dir / "enc");
  EXPECT_EQ(enc.code, 0) << enc.error;
  return {enc.scrt, enc.hyb};
}

std::pair<std::string, std::string> edited_hyb(const TempDir& dir, const Identity& identity,
                                               const std::function<void(Bytes&)>& edit) {
  auto [scrt, hyb] = encrypted(dir, identity);
  Bytes h = read_bytes(hyb);
  edit(h);
  write_bytes(hyb, h);
  return {scrt, hyb};
}

std::pair<std::string, std::string> crafted(const TempDir& dir, const Identity& identity, Recipe recipe) {
  // An empty record list becomes two records of 100 and 50 bytes, so every crafted pair has a real
  // stream unless the recipe gives its own.
  if (recipe.records.empty()) recipe.records = {pattern_bytes(100), pattern_bytes(50, 2)};
  CraftedPair p = craft(identity.public_key_bytes(), dir.str(), recipe);
  return {p.scrt, p.hyb};
}

std::pair<std::string, std::string> edited_scrt(const TempDir& dir, const Identity& identity,
                                                const std::function<void(Bytes&)>& edit) {
  // The default crafted stream is 4 + 100 + 16 = 120 bytes for the first record and 4 + 50 + 16 =
  // 70 for the second, 190 in all.
  auto pair = crafted(dir, identity, {});
  Bytes s = read_bytes(pair.first);
  edit(s);
  write_bytes(pair.first, s);
  return pair;
}

// Each row runs in a fresh TempDir with a fresh identity. Missing files and header-format problems
// are caught before the identity is taken and keep it; every later failure spends it, whatever the
// stage.
TEST(HybridDecrypt, EveryFailureReportsItsCodeAndLeavesNoOutput) {
  const std::vector<DecryptCase> cases = {
      {".scrt missing",
       [](const TempDir& d, const Identity& i) {
         auto [s, h] = encrypted(d, i);
         // Only the stream is missing; the header stays.
         fs::remove(s);
         return std::pair{s, h};
       },
       2, "I/O error: .scrt file not found: *", true},
      {".hyb missing",
       [](const TempDir& d, const Identity& i) {
         auto [s, h] = encrypted(d, i);
         // Only the header is missing; the last check in the loop expects it gone for this row
         // alone.
         fs::remove(h);
         return std::pair{s, h};
       },
       2, "I/O error: .hyb file not found: *", true},
      {"wrong magic",
       [](const TempDir& d, const Identity& i) { return edited_hyb(d, i, [](Bytes& b) { b[0] = 'X'; }); }, 6,
       "Invalid magic number", true},
      {"unsupported version",
       [](const TempDir& d, const Identity& i) { return edited_hyb(d, i, [](Bytes& b) { put_u16(b, 8, 2); }); }, 6,
       "Unsupported version: 2", true},
      {"KEM length out of bounds",
       [](const TempDir& d, const Identity& i) { return edited_hyb(d, i, [](Bytes& b) { put_u16(b, 22, 3000); }); }, 7,
       "Invalid KEM ciphertext length: 3000", true},
      {"payload length out of bounds",
       [](const TempDir& d, const Identity& i) { return edited_hyb(d, i, [](Bytes& b) { put_u32(b, 1604, 5000); }); },
       6, "Malformed file: invalid payload length", true},
      {"header cut short",
       [](const TempDir& d, const Identity& i) { return edited_hyb(d, i, [](Bytes& b) { b.resize(1500); }); }, 9,
       "I/O error: failed to fill whole buffer", true},
      {"KEM ciphertext of 1000 bytes",
       [](const TempDir& d, const Identity& i) {
         // 1000 bytes passes the header's length bound of 16 to 2048, so the identity is taken
         // first and the decapsulation failure then spends it.
         return crafted(d, i, recipe([&](Recipe& s) { s.kem_ciphertext = Bytes(1000, 1); }));
       },
       7, "KEM operation failed", false},
      {"header for another recipient",
       [](const TempDir& d, const Identity&) {
         // Encrypting to a different identity leaves a well-formed header whose wrap key will not
         // match, so opening the payload fails with 3.
         Identity other(next_id());
         return encrypted(d, other);
       },
       3, "AES-GCM decrypt failed", false},
      {"payload too short",
       [](const TempDir& d, const Identity& i) {
         // Exactly 32 bytes leaves no room for metadata after the fixed part.
         return crafted(d, i, recipe([&](Recipe& s) { s.payload = pattern_bytes(32); }));
       },
       6, "Malformed file: payload too short", false},
      {"metadata not JSON",
       [](const TempDir& d, const Identity& i) {
         Bytes p = pattern_bytes(32);
         // The JSON stops after its first key, so parsing fails.
         for (char c : std::string("{\"filename\":")) p.push_back(static_cast<std::uint8_t>(c));
         return crafted(d, i, recipe([&](Recipe& s) { s.payload = p; }));
       },
       9, "JSON error: *", false},
      {"metadata followed by a NUL and more bytes",
       [](const TempDir& d, const Identity& i) {
         Bytes p = pattern_bytes(32);
         // Valid metadata followed by a NUL and more bytes must fail as a whole rather than being
         // read up to the NUL.
         std::string json =
             metadata_to_json({"x.txt", 0, 1, std::string(128, 'a')}).value() + std::string("\0GARBAGE", 8);
         p.insert(p.end(), json.begin(), json.end());
         return crafted(d, i, recipe([&](Recipe& s) { s.payload = p; }));
       },
       9, "JSON error: syntax error*", false},
      {"file name with a folder",
       [](const TempDir& d, const Identity& i) {
         // Either separator makes it a path traversal with code 1, while '..' and an empty name
         // count as invalid paths.
         return crafted(d, i, recipe([&](Recipe& s) { s.filename = "sub/evil.txt"; }));
       },
       1, "Path traversal detected: sub/evil.txt", false},
      {"file name with a backslash folder",
       [](const TempDir& d, const Identity& i) {
         return crafted(d, i, recipe([&](Recipe& s) { s.filename = "..\\evil.txt"; }));
       },
       1, "Path traversal detected: ..\\evil.txt", false},
      {"file name ..",
       [](const TempDir& d, const Identity& i) { return crafted(d, i, recipe([&](Recipe& s) { s.filename = ".."; })); },
       1, "Invalid path: ..", false},
      {"empty file name",
       [](const TempDir& d, const Identity& i) { return crafted(d, i, recipe([&](Recipe& s) { s.filename = ""; })); },
       1, "Invalid path: empty filename", false},
      {"file name with a NUL character",
       [](const TempDir& d, const Identity& i) {
         // A NUL inside the name is refused when the file is created, as an I/O error with code 9.
         return crafted(d, i, recipe([&](Recipe& s) { s.filename = std::string("a\0b", 3); }));
       },
       9, "I/O error: file name contained an unexpected NUL byte", false},
      {"output folder cannot be made",
       [](const TempDir& d, const Identity& i) {
         // A plain file named blocker stands where the output folder's parent should be, so the
         // folder cannot be made.
         write_bytes(d / "blocker", {1});
         return encrypted(d, i);
       },
       testing::kSeparator == "/" ? 2 : 9, "I/O error: *", false, "blocker/out"},
      {"output file cannot be created",
       [](const TempDir& d, const Identity& i) {
         // The output folder given is this plain file, so the plaintext cannot be created inside
         // it.
         write_bytes(d / "plainfile", {1});
         return encrypted(d, i);
       },
       2, "I/O error: *", false, "plainfile"},
      {".scrt unreadable",
       [](const TempDir& d, const Identity& i) {
         auto [s, h] = encrypted(d, i);
         fs::remove(s);
         // A directory under the stream's name makes reading it fail after the header has been
         // accepted.
         fs::create_directory(s);
         return std::pair{s, h};
       },
       9, "I/O error: *", false},
      {"record length 15",
       [](const TempDir& d, const Identity& i) { return edited_scrt(d, i, [](Bytes& b) { put_u32(b, 0, 15); }); }, 6,
       "Malformed file: invalid chunk size in .scrt", false},
      {"record cut short",
       [](const TempDir& d, const Identity& i) {
         // Removing the last five bytes leaves the final record shorter than its length field
         // says.
         return edited_scrt(d, i, [](Bytes& b) { b.erase(b.end() - 5, b.end()); });
       },
       9, "I/O error: failed to fill whole buffer", false},
      {"record altered",
       [](const TempDir& d, const Identity& i) { return edited_scrt(d, i, [](Bytes& b) { b[10] ^= 1; }); }, 3,
       "AES-GCM decrypt failed", false},
      {"stream cut at a record boundary",
       [](const TempDir& d, const Identity& i) { return edited_scrt(d, i, [](Bytes& b) { b.resize(4 + 116); }); }, 6,
       "SCRT hash mismatch", false},
      {"digest of 127 characters",
       [](const TempDir& d, const Identity& i) {
         // 127 hex characters is an odd length and cannot be decoded at all.
         return crafted(d, i, recipe([&](Recipe& s) { s.hash_hex = std::string(127, 'a'); }));
       },
       9, "Internal error: invalid hex string length", false},
      {"digest with a non-hexadecimal character",
       [](const TempDir& d, const Identity& i) {
         return crafted(d, i, recipe([&](Recipe& s) { s.hash_hex = std::string(127, 'a') + "g"; }));
       },
       9, "Internal error: invalid hex character", false},
      {"digest of 63 bytes",
       [](const TempDir& d, const Identity& i) {
         // 126 hex characters decode to 63 bytes, one short of a SHA-512 digest.
         return crafted(d, i, recipe([&](Recipe& s) { s.hash_hex = std::string(126, 'a'); }));
       },
       6, "Malformed file: invalid hash length", false},
      {"digest differs",
       [](const TempDir& d, const Identity& i) {
         // Right length, wrong value: caught only after the whole stream is read.
         return crafted(d, i, recipe([&](Recipe& s) { s.hash_hex = std::string(128, 'a'); }));
       },
       6, "SCRT hash mismatch", false},
  };
  for (const DecryptCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Identity identity(next_id());
    auto [scrt, hyb] = c.prepare(dir, identity);
    // The folder's entries before the attempt; afterwards they must be the same, so nothing new is
    // left even in a folder that already existed.
    std::set<std::string> before = entries(dir / c.output_folder);
    // The stream must come through a failed attempt unchanged.
    Bytes scrt_before = fs::is_regular_file(scrt) ? read_bytes(scrt) : Bytes{};
    DecryptResult r = decrypt(scrt, hyb, identity.id(), dir / c.output_folder);
    EXPECT_EQ(r.code, c.code);
    expect_error(r.error, c.error);
    EXPECT_TRUE(r.path.empty());
    EXPECT_EQ(identity.registered(), c.identity_kept);
    if (fs::is_directory(dir / c.output_folder)) {
      EXPECT_EQ(entries(dir / c.output_folder), before);
    }
    if (fs::is_regular_file(scrt)) {
      EXPECT_EQ(read_bytes(scrt), scrt_before);
    }
    // The header is never removed by a failure, so it is missing only in the row that deleted it.
    EXPECT_EQ(fs::exists(hyb), c.what != std::string(".hyb missing"));
  }
}

// Runs a decryption in a child process whose limits the caller sets there, so that the
// system itself refuses what the test needs refused. Gives what the parent can check.
#if !defined(_WIN32)
// Limits that only a POSIX child process can take on alone.
struct ChildOutcome {
  // code stays -1 when the child's report cannot be parsed, which fails every code check.
  int code = -1;
  bool identity_kept = true;
  std::string error;
};

// The child closes the read end, applies the limit, decrypts, writes 'code kept|gone error' to the
// pipe and leaves with _exit, which skips the exit handlers and static destructors inherited from
// the parent.
ChildOutcome decrypt_in_child(const std::function<void()>& limit, const std::string& scrt, const std::string& hyb,
                              const Identity& identity, const std::string& folder) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    limit();
    DecryptResult r = decrypt(scrt, hyb, identity.id(), folder);
    std::string report = std::to_string(r.code) + (identity.registered() ? " kept " : " gone ") + r.error;
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[512];
  // Reads until end of file, which comes only once every write end is closed: the parent closes
  // its own copy first, and the child's goes when it exits.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildOutcome out;
  // Splits at the first two spaces only, since the error text may contain spaces: '8 gone Platform
  // storage error: VirtualLock failed' gives code 8, not kept, and the rest as the error.
  std::size_t a = report.find(' '), b = report.find(' ', a + 1);
  if (a == std::string::npos || b == std::string::npos) return out;
  out.code = std::stoi(report.substr(0, a));
  out.identity_kept = report.substr(a + 1, b - a - 1) == "kept";
  out.error = report.substr(b + 1);
  return out;
}

TEST(HybridDecrypt, RefusedPageLockConsumesTheIdentityAndWritesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer turns mlock into a no-op";
#endif
  TempDir dir;
  Identity identity(next_id());
  auto [scrt, hyb] = encrypted(dir, identity);
  ChildOutcome r = decrypt_in_child(
      [] {
        // Without the capability to lock memory and with no allowance for it, mlock fails.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Drops CAP_IPC_LOCK from the effective set so the memory-lock limit applies, then sets
        // that limit to zero.
        __user_cap_data_struct data[2]{};
        ::syscall(SYS_capget, &header, data);
        data[0].effective &= ~(1u << CAP_IPC_LOCK);
        ::syscall(SYS_capset, &header, data);
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_MEMLOCK, &none);
      },
      scrt, hyb, identity, dir / "out");
  // The page lock is refused after the identity is taken: the identity is spent, no output folder
  // is made and both inputs stay.
  EXPECT_EQ(r.code, 8);
  EXPECT_EQ(r.error, "Platform storage error: VirtualLock failed");
  EXPECT_FALSE(r.identity_kept);
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_TRUE(fs::exists(scrt));
  EXPECT_TRUE(fs::exists(hyb));
}

TEST(HybridDecrypt, FailedPlaintextWriteWipesWhatWasWritten) {
  TempDir dir;
  Identity identity(next_id());
  // 300000 bytes of plaintext against a 100000-byte file-size limit in the child.
  auto [scrt, hyb] = encrypted(dir, identity, 300000);
  fs::create_directory(dir / "out");
  ChildOutcome r = decrypt_in_child(
      [] {
        // Ignoring SIGXFSZ turns the oversized write into an error return instead of ending the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit small{100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &small);
      },
      scrt, hyb, identity, dir / "out");
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.error, "I/O error: File too large (os error 27)");
  EXPECT_FALSE(r.identity_kept);
  // The partly written plaintext is removed, leaving the folder empty, while the stream stays.
  EXPECT_TRUE(entries(dir / "out").empty());
  EXPECT_TRUE(fs::exists(scrt));
}
#endif

TEST(HybridDecrypt, RecordOfSixteenBytesIsAnEmptySlice) {
  TempDir dir;
  Identity identity(next_id());
  // A record holding only its 16-byte tag decrypts to nothing, so records 'a', empty and 'b' join
  // to 'ab'.
  auto [scrt, hyb] = crafted(dir, identity, recipe([&](Recipe& s) { s.records = {Bytes{'a'}, Bytes{}, Bytes{'b'}}; }));
  DecryptResult r = decrypt(scrt, hyb, identity.id(), dir / "out");
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(read_bytes(r.path), (Bytes{'a', 'b'}));
}

TEST(HybridDecrypt, ArgumentErrorsConsumeNoIdentity) {
  TempDir dir;
  Identity identity(next_id());
  auto [scrt, hyb] = encrypted(dir, identity);
  const std::string out = dir / "out", id = identity.id();
  char* path = nullptr;
  // Each call breaks one argument; none reaches the registry, so the final decryption with every
  // argument valid still succeeds.
  EXPECT_EQ(vorn_decrypt(nullptr, hyb.c_str(), id.c_str(), out.c_str(), &path), 1);
  EXPECT_EQ(last_error(), "FFI null pointer");
  EXPECT_EQ(vorn_decrypt(scrt.c_str(), hyb.c_str(), "\xc3", out.c_str(), nullptr), 1);
  EXPECT_EQ(last_error(), "FFI invalid UTF8");
  EXPECT_EQ(vorn_decrypt(scrt.c_str(), hyb.c_str(), id.c_str(), nullptr, &path), 1);
  EXPECT_EQ(last_error(), "FFI null pointer");
  EXPECT_EQ(vorn_decrypt(scrt.c_str(), hyb.c_str(), id.c_str(), out.c_str(), nullptr), 1);
  EXPECT_EQ(last_error(), "FFI null pointer");
  EXPECT_EQ(path, nullptr);
  EXPECT_TRUE(identity.registered());
  EXPECT_EQ(decrypt(scrt, hyb, id, out).code, 0);
}

TEST(HybridDecrypt, UnregisteredIdentityChangesNothing) {
  TempDir dir;
  Identity identity(next_id());
  auto [scrt, hyb] = encrypted(dir, identity);
  // An unknown id gives 4 before anything is read or created, and the real identity stays.
  DecryptResult r = decrypt(scrt, hyb, "nobody", dir / "out");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.error, "Identity not found: nobody");
  EXPECT_TRUE(fs::exists(scrt));
  EXPECT_TRUE(fs::exists(hyb));
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_TRUE(identity.registered());
}

TEST(HybridDecrypt, HeaderRejectionKeepsTheIdentityForTheNextAttempt) {
  TempDir dir;
  Identity identity(next_id());
  auto [scrt, hyb] = encrypted(dir, identity);
  // 2000 bytes of 'Z' fail the magic check, a header-stage error that keeps the identity for the
  // real pair.
  write_bytes(dir / "bad.hyb", Bytes(2000, 'Z'));
  EXPECT_EQ(decrypt(scrt, dir / "bad.hyb", identity.id(), dir / "out").code, 6);
  DecryptResult r = decrypt(scrt, hyb, identity.id(), dir / "out");
  EXPECT_EQ(r.code, 0) << r.error;
}

TEST(HybridDecrypt, ConsumedIdentityIsGoneForDestroyToo) {
  TempDir dir;
  Identity identity(next_id());
  Identity other(next_id());
  auto [scrt, hyb] = encrypted(dir, other);
  // A header for another identity fails at AES-GCM after this identity was taken, so destroy then
  // finds nothing to remove.
  EXPECT_EQ(decrypt(scrt, hyb, identity.id(), dir / "out").code, 3);
  EXPECT_EQ(vorn_destroy_identity(identity.id().c_str()), 4);
  EXPECT_EQ(last_error(), "Identity not found: " + identity.id());
  // The inputs stay for a later attempt with the right identity.
  EXPECT_EQ(decrypt(scrt, hyb, other.id(), dir / "out").code, 0);
}

TEST(HybridDecrypt, ConcurrentAttemptsWithOneIdentityDecryptOnce) {
  TempDir dir;
  Identity identity(next_id());
  auto [scrt, hyb] = encrypted(dir, identity, 2 * CHUNK_SIZE);
  int codes[2] = {-1, -1};
  // Each thread decrypts the same pair into its own folder, so each outcome can be checked apart.
  auto run = [&](int k) {
    char* out = nullptr;
    std::string folder = dir / ("out" + std::to_string(k));
    codes[k] = vorn_decrypt(scrt.c_str(), hyb.c_str(), identity.id().c_str(), folder.c_str(), &out);
    vorn_free_string(out);
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  (void)last_error();
  // Adding the two comparisons counts successes: exactly one call may decrypt.
  EXPECT_EQ((codes[0] == 0) + (codes[1] == 0), 1) << codes[0] << " " << codes[1];
  for (int k = 0; k < 2; ++k) {
    std::set<std::string> names = entries(dir / ("out" + std::to_string(k)));
    // Only the winner's folder holds the plaintext; the loser's has no entries.
    EXPECT_EQ(names, codes[k] == 0 ? std::set<std::string>{"plain.txt"} : std::set<std::string>{});
  }
  EXPECT_FALSE(identity.registered());
}

// A name is refused when it is sent exactly when the receiver would refuse it, with the
// receiver's own error; every other name travels unchanged.
TEST(HybridEncrypt, RecordedNameIsCheckedAsTheReceiverChecksIt) {
  struct Case {
    std::string name;
    bool refused;
    std::string saved = {};  // the name it is saved under, when not its own
  };
  // Refused names start with one ASCII letter followed by a colon; a colon anywhere else, a digit
  // or non-ASCII letter before it, or a longer prefix does not refuse. Rows that set saved are
  // names the receiver stores changed.
  const std::vector<Case> cases = {
      {"C:notes.txt", true},
      {"c:notes.txt", true},
      {"Z:report.pdf", true},
      {"C:", true},
      {"z:", true},
      {"C:.", true},
      {"C:..", true},
      {"C:.hidden", true},
      {"a:b.txt", true},
      {"notes.txt", false},
      {"my notes.txt", false},
      {"a.b.c", false},
      {".hidden", false, "_hidden"},
      {"...", false, "download"},
      {"trailing dot.", false, "trailing dot"},
      {" leading space", false, "leading space"},
      {"notes:v2.txt", false},
      {"ab:c", false},
      {"notes.txt:", false},
      {"1:x", false},
      {"é:x", false},
      {"résumé 報告.txt", false},
      {"CON", false},
      {"x?*<>|\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input file must first exist under the name, so names the local system cannot hold are
    // skipped.
    if (!testing::system_can_hold_name(c.name)) continue;
    TempDir dir;
    Identity identity(next_id());
    fs::create_directory(dir / "in");
    write_bytes(dir / ("in/" + c.name), Bytes{'o', 'k'});
    EncryptResult enc = encrypt(identity.public_key(), dir / ("in/" + c.name), dir / "enc");
    if (c.refused) {
      // What the receiver says about the same name, after its identity is spent.
      Identity receiver(next_id());
      // A fresh receiver decrypts a crafted pair carrying the same name; the sender must fail with
      // the same code and text, which is 1.
      auto [scrt, hyb] = crafted(dir, receiver, recipe([&](Recipe& s) { s.filename = c.name; }));
      DecryptResult dec = decrypt(scrt, hyb, receiver.id(), dir / "out");
      ASSERT_NE(dec.code, 0);
      EXPECT_EQ(enc.code, dec.code);
      EXPECT_EQ(enc.error, dec.error);
      EXPECT_EQ(enc.code, 1);
      EXPECT_TRUE(enc.scrt.empty() && enc.hyb.empty());
      // Refusal comes before any output, and the sender's identity is untouched.
      EXPECT_FALSE(fs::exists(dir / "enc")) << "nothing is written for a refused name";
      EXPECT_TRUE(identity.registered());
    } else {
      ASSERT_EQ(enc.code, 0) << enc.error;
      DecryptResult dec = decrypt(enc.scrt, enc.hyb, identity.id(), dir / "out");
      ASSERT_EQ(dec.code, 0) << dec.error;
      // saved falls back to the name itself when the row gives none.
      const std::string saved = c.saved.empty() ? c.name : c.saved;
      EXPECT_EQ(dec.path, dir / ("out/" + saved));
      EXPECT_EQ(read_bytes(dec.path), (Bytes{'o', 'k'}));
      EXPECT_EQ(entries(dir / "out"), std::set<std::string>{saved});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Where the plaintext goes

TEST(HybridDecrypt, FailedAttemptLeavesAnExistingFileOfTheSameNameIntact) {
  TempDir dir;
  Identity identity(next_id());
  // The digest mismatch makes the attempt fail with 6 after decryption, by which point a
  // same-named file already sits in the folder.
  auto [scrt, hyb] = crafted(dir, identity, recipe([&](Recipe& s) {
                               s.filename = "keep.txt";
                               s.hash_hex = std::string(128, '0');
                             }));
  fs::create_directory(dir / "out");
  write_bytes(dir / "out/keep.txt", Bytes{'o', 'l', 'd'});
  DecryptResult r = decrypt(scrt, hyb, identity.id(), dir / "out");
  EXPECT_EQ(r.code, 6);
  // The old file keeps its contents and no other entry appears.
  EXPECT_EQ(read_bytes(dir / "out/keep.txt"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(entries(dir / "out"), std::set<std::string>{"keep.txt"});
}

#if !defined(_WIN32)
// n times "é", two bytes each.
std::string long_e(int n) {
  // Each 'é' is two bytes in UTF-8, so long_e(n) is 2n bytes.
  std::string out;
  for (int i = 0; i < n; ++i) out += "\u00E9";
  return out;
}
#endif

// The sender chooses the name, so whatever already has it stays: the plaintext takes the first
// free numbered name instead.
TEST(HybridDecrypt, SuccessNeverReplacesAnExistingFileAndTakesTheNextFreeName) {
  struct Case {
    std::string name;
    std::vector<std::string> existing;
    std::string saved;
  };
  // The number goes before the last extension and counts up from 1 to the first free name; a taken
  // numbered name alone does not move the plain name. Long row: 130 é plus '.txt' is 264 bytes,
  // cut to 125 é (254 bytes), which exists; with ' (1)' the stem is cut again to 123 é, 246 + 8 =
  // 254 bytes.
  const std::vector<Case> cases = {
    {"keep.txt", {"keep.txt"}, "keep (1).txt"},
    {"keep.txt", {"keep.txt", "keep (1).txt"}, "keep (2).txt"},
    {"keep.txt", {"keep (1).txt"}, "keep.txt"},
    {"notes", {"notes"}, "notes (1)"},
    {"a.tar.gz", {"a.tar.gz"}, "a.tar (1).gz"},
    {".bashrc", {".bashrc", "_bashrc"}, "_bashrc (1)"},
    // One name to the person, two to the file system: composed and decomposed accents.
    {"cafe\u0301.txt", {"caf\u00E9.txt"}, "cafe\u0301 (1).txt"},
    {"caf\u00E9.txt", {"cafe\u0301.txt"}, "caf\u00E9 (1).txt"},
#if !defined(_WIN32)
    // Longer than the 255 bytes a name may have here: cut in the stem, numbered as well.
    {long_e(130) + ".txt", {long_e(125) + ".txt"}, long_e(123) + " (1).txt"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Identity identity(next_id());
    auto [scrt, hyb] = crafted(dir, identity, recipe([&](Recipe& s) { s.filename = c.name; }));
    fs::create_directory(dir / "out");
    std::set<std::string> expected{c.saved};
    for (const std::string& name : c.existing) {
      write_bytes(dir / ("out/" + name), Bytes{'o', 'l', 'd'});
      expected.insert(name);
    }
    DecryptResult r = decrypt(scrt, hyb, identity.id(), dir / "out");
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.path, dir / ("out/" + c.saved));
    // The plaintext is the crafted default records, 100 and 50 bytes, joined.
    EXPECT_EQ(read_bytes(r.path), concat(pattern_bytes(100), pattern_bytes(50, 2)));
    for (const std::string& name : c.existing) EXPECT_EQ(read_bytes(dir / ("out/" + name)), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(entries(dir / "out"), expected);
    struct stat st {};
    ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
    // The saved file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A name someone else chose never makes a hidden file and never shows as something it is not.
TEST(HybridDecrypt, ReceivedNamesAreNeitherHiddenNorDisguised) {
  struct Case {
    std::string name;
    std::string saved;
  };
  // A leading dot becomes '_', and only the first one. Control characters, DEL, direction-changing
  // format characters and a two-byte UTF-8 control each become one '_'. Letters from any script,
  // spaces and emoji stay.
  const std::vector<Case> cases = {
      {".bashrc", "_bashrc"},
      {"..hidden", "_.hidden"},
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
      {"a\u200Fb\u2066c\u2069\u061Cd", "a_b_c__d"},
      {"line\nbreak\tand\x7F"
       "del\xC2\x85",
       "line_break_and_del_"},
      {"esc\x1B[31mred", "esc_[31mred"},
      {"r\u00E9sum\u00E9 \u5831\u544A.txt", "r\u00E9sum\u00E9 \u5831\u544A.txt"},
      {"\U0001F600.png", "\U0001F600.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    TempDir dir;
    Identity identity(next_id());
    auto [scrt, hyb] = crafted(dir, identity, recipe([&](Recipe& s) { s.filename = c.name; }));
    DecryptResult r = decrypt(scrt, hyb, identity.id(), dir / "out");
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.path, dir / ("out/" + c.saved));
    EXPECT_EQ(entries(dir / "out"), std::set<std::string>{c.saved});
  }
}

// A name that Windows would turn into a device, a stream of another file, a refusal or a
// shorter name is saved there as an ordinary file of a nearby name, next to what is already in
// the folder. Other systems store every such name as it is, so a receiver there keeps the name
// the sender chose.
TEST(HybridDecrypt, ReceivedNamesAreOrdinaryFilesOnWindows) {
  struct Case {
    std::string name;
    std::string on_windows;
    std::vector<std::string> existing = {};
    std::string elsewhere = {};  // empty: the name as given
  };
  // On Windows a reserved device name, alone or before an extension, gets a '_' in front, and a
  // colon or any character Windows forbids becomes '_'. Trailing dots and spaces are dropped on
  // every system, and a taken result is numbered, as with _NUL and notes. The 'ab' and
  // 'report.pdf' rows show a colon never writes into a stream of an existing file.
  const std::vector<Case> cases = {
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"COM1", "_COM1"},
      {"LPT9.log", "_LPT9.log"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"prn .txt", "_prn .txt"},
      {"COM\u00B2", "_COM\u00B2"},
      {"ab:c", "ab_c", {"ab"}},
      {"report.pdf:payload.exe", "report.pdf_payload.exe", {"report.pdf"}},
      {"what?<now>|\"*", "what__now____"},
      // Dropped by Windows and easy to miss anywhere: gone on every system.
      {"trailing dot.", "trailing dot", {}, "trailing dot"},
      {"trailing space ", "trailing space", {}, "trailing space"},
      {"NUL", "_NUL (1)", {"_NUL"}},
      {"notes.", "notes (1)", {"notes"}, "notes (1)"},
  };
  for (const Case& c : cases) {
#if defined(_WIN32)
    const std::string saved = c.on_windows;
#else
    const std::string saved = c.elsewhere.empty() ? c.name : c.elsewhere;
#endif
    SCOPED_TRACE(c.name);
    TempDir dir;
    Identity identity(next_id());
    auto [scrt, hyb] = crafted(dir, identity, recipe([&](Recipe& s) { s.filename = c.name; }));
    fs::create_directory(dir / "out");
    std::set<std::string> expected{saved};
    for (const std::string& name : c.existing) {
      write_bytes(dir / ("out/" + name), Bytes{'o', 'l', 'd'});
      expected.insert(name);
    }
    DecryptResult r = decrypt(scrt, hyb, identity.id(), dir / "out");
    EXPECT_EQ(r.code, 0) << r.error;
    // Stops this row after a failure, since its path checks would only repeat it.
    if (r.code != 0) continue;
    EXPECT_EQ(r.path, dir / ("out/" + saved));
    EXPECT_EQ(read_bytes(r.path), concat(pattern_bytes(100), pattern_bytes(50, 2)));
    for (const std::string& name : c.existing) EXPECT_EQ(read_bytes(dir / ("out/" + name)), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(entries(dir / "out"), expected);
  }
}

// The descriptors of another process that point into `folder`, with how far each is written.
#if !defined(_WIN32)
std::vector<std::uint64_t> write_positions_in(pid_t pid, const std::string& folder) {
  std::vector<std::uint64_t> out;
  // On Linux each descriptor of pid is a symbolic link under this folder, and its fdinfo entry
  // holds the file position in a 'pos:' line.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (auto& e : fs::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    fs::path target = fs::read_symlink(e.path(), link_ec);
    // Only descriptors whose target lies inside folder count; links that cannot be read are
    // skipped.
    if (link_ec || target.string().rfind(folder + "/", 0) != 0) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.rfind("pos:", 0) == 0) out.push_back(std::stoull(line.substr(4)));
  }
  return out;
}

TEST(HybridDecrypt, KilledDecryptionLeavesNothingInTheFolder) {
  TempDir dir;
  Identity identity(next_id());
  auto [scrt, hyb] = encrypted(dir, identity, 3 * CHUNK_SIZE);
  const std::string out = dir / "out";
  fs::create_directory(out);
  // A probe O_TMPFILE open shows whether the folder can hold an unnamed file; the probe is closed
  // at once.
  int probe = ::open(out.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (probe < 0) GTEST_SKIP() << "this file system makes no unnamed files";
  ::close(probe);

  // The stream arrives through a pipe that the test feeds, so the child stops in the middle of
  // the stream, with plaintext written, for as long as the test needs.
  const Bytes stream = read_bytes(scrt);
  const std::string fifo = dir / "stream.scrt";
  // Reading from a FIFO blocks until the test writes, which holds the child in the middle of the
  // stream.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char* path = nullptr;
    ::_exit(vorn_decrypt(fifo.c_str(), hyb.c_str(), identity.id().c_str(), out.c_str(), &path) == 0 ? 0 : 1);
  }
  // waitpid with WNOHANG returns 0 while the child is still running.
  auto child_running = [&] { return ::waitpid(pid, nullptr, WNOHANG) == 0; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int writer = -1;
  while (writer < 0 && child_running() && std::chrono::steady_clock::now() < deadline) {
    // A nonblocking write-only open of a FIFO fails until some process has it open for reading, so
    // this loop waits for the child to start reading.
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(writer, 0) << "the child never opened the stream";
  ::fcntl(writer, F_SETFL, 0);
  // The first record and a part of the second one.
  const std::size_t fed = 4 + CHUNK_SIZE + 16 + 1000;
  // With SIGPIPE ignored, a child that stops reading makes write fail, which the assertion
  // reports, instead of ending the test process.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  // The descriptor is blocking again, so each write waits for the child; the loop runs until the
  // first record and 1000 bytes of the second are in the pipe.
  for (std::size_t done = 0; done < fed;) {
    ssize_t n = ::write(writer, stream.data() + done, fed - done);
    ASSERT_GT(n, 0) << "the child stopped reading";
    done += static_cast<std::size_t>(n);
  }
  std::signal(SIGPIPE, previous);

  bool first_record_written = false;
  while (!first_record_written && child_running() && std::chrono::steady_clock::now() < deadline) {
    // A descriptor in the folder positioned at exactly CHUNK_SIZE means the first record's
    // plaintext has been written.
    for (std::uint64_t pos : write_positions_in(pid, out)) first_record_written |= pos == CHUNK_SIZE;
    if (!first_record_written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(first_record_written) << "the child never wrote the first record's plaintext";
  // The plaintext so far sits in an unnamed file, so the folder shows no entry while it is
  // written.
  EXPECT_TRUE(entries(out).empty()) << "unverified plaintext is visible while it is written";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(writer);
  // After SIGKILL no cleanup code runs, so an empty folder shows the unnamed file went with the
  // process.
  EXPECT_TRUE(entries(out).empty()) << "the killed decryption left a file behind";
}
#endif

TEST(HybridDecrypt, PlaintextNamedLikeAnInputBesideItTakesAFreeName) {
  TempDir dir;
  Identity identity(next_id());
  CraftedPair p = craft(identity.public_key_bytes(), dir.str(), recipe([&](Recipe& s) {
                          s.records = {Bytes{'x'}};
                          s.filename = "crafted.scrt";
                        }));
  // The output folder is the one holding the inputs, and crafted.scrt is still taken by the stream
  // itself, so the plaintext takes the first numbered name; the inputs are removed afterwards.
  DecryptResult r = decrypt(p.scrt, p.hyb, identity.id(), dir.str());
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.path, dir / "crafted (1).scrt");
  EXPECT_EQ(read_bytes(r.path), Bytes{'x'});
  EXPECT_FALSE(fs::exists(p.scrt));
  EXPECT_FALSE(fs::exists(p.hyb));
}

// ---------------------------------------------------------------------------------------------
// Tampering

struct Attempt {
  // Result code, whether the output folder has any entry afterwards, and whether the identity is
  // still registered.
  int code;
  bool output_left;
  bool identity_kept;
};

Attempt attempt(const TempDir& dir, const Identity& identity, const std::string& scrt, const std::string& hyb) {
  DecryptResult r = decrypt(scrt, hyb, identity.id(), dir / "out");
  // A missing folder counts as no output.
  bool left = fs::exists(dir / "out") && !entries(dir / "out").empty();
  // A success's output is removed so the next iteration sees an empty folder again.
  if (r.code == 0) fs::remove_all(dir / "out");
  return {r.code, left, identity.registered()};
}

// What reading a header with this length field gives: the code of the header stage (which
// keeps the identity) or 0 when the header is well-formed.
int header_stage_code(const Bytes& h) {
  // Mirrors the header bounds the tests expect: a KEM length outside 16 to 2048 gives 7; a header
  // too short for the 12-byte nonce and 4-byte payload length after the ciphertext, or for the
  // payload it announces, gives 9; a payload length outside 48 to 4144 gives 6.
  std::size_t kem_len = get_u16(h, 22);
  if (kem_len < 16 || kem_len > 2048) return 7;
  std::size_t at = 24 + kem_len + 12;
  if (h.size() < at + 4) return 9;
  std::uint32_t wrapped = get_u32(h, at);
  if (wrapped < 48 || wrapped > 4144) return 6;
  if (h.size() < at + 4 + wrapped) return 9;
  return 0;
}

TEST(HybridTamper, AnyChangedHeaderByteFailsWithItsCode) {
  TempDir dir;
  Identity probe(next_id());
  // The probe identity only measures the header length; each position then gets its own identity.
  const std::size_t header_len = read_bytes(encrypted(dir, probe, 100).second).size();
  // Every byte of the small fields, and a stride through the KEM ciphertext and the payload
  // (each position there ends the same way; the exhaustive run is the integration variant).
  const bool exhaustive = std::getenv("VORN_EXHAUSTIVE_TAMPER") != nullptr;
  for (std::size_t pos = 0; pos < header_len; ++pos) {
    // Offsets 1592 to 1607 are the wrap nonce and payload length, since 24 + 1568 = 1592.
    bool small_field = pos < 24 || (pos >= 1592 && pos < 1608);
    // Besides the small fields, only every 97th position, the last KEM ciphertext byte and the
    // header's last byte are tried unless VORN_EXHAUSTIVE_TAMPER is set.
    if (!exhaustive && !small_field && pos % 97 != 0 && pos != 1591 && pos != header_len - 1) continue;
    SCOPED_TRACE(pos);
    Identity identity(next_id());
    auto [scrt, hyb] = encrypted(dir, identity, 100);
    Bytes h = read_bytes(hyb);
    // XOR with 0xFF flips every bit, so the byte always changes.
    h[pos] ^= 0xFF;
    write_bytes(hyb, h);
    int expected;
    // The first ten bytes hold the magic and, from offset 8, the version; a change to either gives
    // 6 at the header stage.
    if (pos < 8)
      expected = 6;
    else if (pos < 10)
      expected = 6;
    else if ((pos == 22 || pos == 23 || (pos >= 1604 && pos < 1608)) && header_stage_code(h) != 0)
      expected = header_stage_code(h);
    else if (pos == 22 || pos == 23)
      expected = 7;  // well-formed, but not an ML-KEM-1024 ciphertext
    else
      expected = 3;  // base nonce, KEM ciphertext, wrap nonce, shorter payload, payload
    Attempt a = attempt(dir, identity, scrt, hyb);
    EXPECT_EQ(a.code, expected);
    EXPECT_FALSE(a.output_left);
    // The identity survives only when the header stage rejects the change: the first ten bytes, or
    // a length field that header_stage_code refuses.
    bool header_stage = pos < 10 || ((pos == 22 || pos == 23 || (pos >= 1604 && pos < 1608)) && header_stage_code(h));
    EXPECT_EQ(a.identity_kept, header_stage);
    // Each iteration encrypts into enc afresh, so the previous pair is cleared.
    fs::remove_all(dir / "enc");
  }
}

TEST(HybridTamper, AnyChangedStreamByteFailsWithItsCode) {
  TempDir dir;
  const std::vector<Bytes> records = {pattern_bytes(40, 1), pattern_bytes(40, 2), pattern_bytes(25, 3)};
  // Three records of 4 + len + 16 bytes, that is 60, 60 and 45, 165 in all, with length fields at
  // 0, 60 and 120.
  const std::size_t scrt_len = 3 * 20 + 40 + 40 + 25;
  const std::set<std::size_t> length_fields_start = {0, 60, 120};
  for (std::size_t pos = 0; pos < scrt_len; ++pos) {
    SCOPED_TRACE(pos);
    Identity identity(next_id());
    CraftedPair p = craft(identity.public_key_bytes(), dir.str(), recipe([&](Recipe& s) { s.records = records; }));
    Bytes s = read_bytes(p.scrt);
    ASSERT_EQ(s.size(), scrt_len);
    s[pos] ^= 0xFF;
    write_bytes(p.scrt, s);
    // A changed ciphertext or tag byte, or a length that still fits, fails authentication with 3.
    int expected = 3;
    for (std::size_t start : length_fields_start) {
      if (pos >= start && pos < start + 4) {
        std::uint32_t len = get_u32(s, start);
        // A flipped length outside 16 to MAX_RECORD_CT_LEN is malformed (6); one in range that
        // runs past the end of the stream hits an early end of file (9).
        if (len < 16 || len > MAX_RECORD_CT_LEN)
          expected = 6;
        else if (start + 4 + len > scrt_len)
          expected = 9;
      }
    }
    Attempt a = attempt(dir, identity, p.scrt, p.hyb);
    EXPECT_EQ(a.code, expected);
    EXPECT_FALSE(a.output_left);
    // The header is intact, so every stream failure comes after the identity was taken.
    EXPECT_FALSE(a.identity_kept);
  }
}

TEST(HybridTamper, TruncatedStreamsFailAndStrayTailBytesDoNot) {
  TempDir dir;
  const std::vector<Bytes> records = {pattern_bytes(40, 1), pattern_bytes(40, 2), pattern_bytes(25, 3)};
  struct Case {
    std::size_t keep;  // bytes of the 165-byte stream kept, or more with stray bytes
    int code;
  };
  // Cutting at a record boundary (0, 60, 120) or leaving a partial length field (2, 63, 121) gives
  // 6; cutting inside a record gives 9. One to three stray bytes after the last record are
  // ignored, but four form a length field, which gives 6.
  for (const Case& c : std::vector<Case>{{0, 6},
                                         {60, 6},
                                         {120, 6},
                                         {2, 6},
                                         {63, 6},
                                         {121, 6},
                                         {10, 9},
                                         {59, 9},
                                         {100, 9},
                                         {164, 9},
                                         {166, 0},
                                         {167, 0},
                                         {168, 0},
                                         {169, 6}}) {
    SCOPED_TRACE(c.keep);
    Identity identity(next_id());
    CraftedPair p = craft(identity.public_key_bytes(), dir.str(), recipe([&](Recipe& s) { s.records = records; }));
    Bytes s = read_bytes(p.scrt);
    // Growing the stream pads it with 0xAB, so four stray bytes read as the length 0xABABABAB.
    s.resize(c.keep, 0xAB);
    write_bytes(p.scrt, s);
    Attempt a = attempt(dir, identity, p.scrt, p.hyb);
    EXPECT_EQ(a.code, c.code);
    if (c.code != 0) {
      // Output is checked only for failures; a success's output was already removed by attempt.
      EXPECT_FALSE(a.output_left);
    }
  }
}

}  // namespace
}  // namespace vorn
