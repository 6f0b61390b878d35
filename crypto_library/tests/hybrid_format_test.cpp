// The two file layouts and the metadata JSON, read and written without the C ABI.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#if defined(_WIN32)
#include <io.h>

#include <random>

#include "platform/file_system.h"
#else
#include <sys/mman.h>
#endif

#include "crypto/hybrid/hybrid_format.h"
#include "hybrid_test_support.h"
#include "util/debug_assert.h"

namespace vorn {
namespace {

using namespace hybrid_testing;

// An empty scratch file that vanishes when closed: in memory on Linux, a temporary file whose
// name is gone at once on Windows.
File scratch_file() {
#if defined(_WIN32)
  // Windows has no anonymous in-memory file, so a name is built under the temp directory from a
  // random number. O_EXCL makes the open fail rather than reuse a file that already has that name.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("hybrid-test-" + std::to_string(std::random_device{}()))).string();
  File f(platform::open_file(path, O_RDWR | O_CREAT | O_EXCL, 0600));
  platform::delete_file(path);
  return f;
#else
  return File(::memfd_create("hybrid-test", 0));
#endif
}

// Writing leaves the descriptor's offset at the end, and the readers under test are handed the
// descriptor as it is, so every file written for reading back is rewound first.
void rewind(File& f) {
#if defined(_WIN32)
  ::_lseeki64(f.fd(), 0, SEEK_SET);
#else
  ::lseek(f.fd(), 0, SEEK_SET);
#endif
}

// An in-memory file holding the bytes, positioned at the start.
File memory_file(const Bytes& bytes) {
  File f = scratch_file();
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
  // failed write is recorded and the test goes on with a short file.
  EXPECT_TRUE(f.write_all(bytes.data(), bytes.size()).ok());
  rewind(f);
  return f;
}

// Counter 0x04030201 puts its lowest byte 0x01 into byte 8 and its highest byte 0x04 into byte 11,
// leaving bytes 0 to 7 untouched. Counter 1 flips byte 8 while 256 flips byte 9, so those two
// nonces differ.
TEST(ChunkNonce, XorsTheCounterIntoTheLastFourBytesLeastSignificantFirst) {
  Nonce base{};
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(0xA0 + i);
  // XOR with counter zero changes nothing, so record 0 is sealed under the base nonce itself.
  EXPECT_EQ(chunk_nonce(base, 0), base);
  Nonce n = chunk_nonce(base, 0x04030201);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(n[i], base[i]);
  EXPECT_EQ(n[8], base[8] ^ 0x01);
  EXPECT_EQ(n[9], base[9] ^ 0x02);
  EXPECT_EQ(n[10], base[10] ^ 0x03);
  EXPECT_EQ(n[11], base[11] ^ 0x04);
  EXPECT_NE(chunk_nonce(base, 1), chunk_nonce(base, 256));
}

TEST(AesGcm, RoundTripsAndRefusesAnyChange) {
  Bytes key = pattern_bytes(32), plain = pattern_bytes(100, 2);
  Nonce nonce = random_nonce().value();
  Bytes ct = aes_gcm_encrypt(key, nonce, plain).value();
  // Ciphertext is the plaintext plus the tag: 100 bytes in, 100 + AES_GCM_TAG_LEN out.
  ASSERT_EQ(ct.size(), plain.size() + AES_GCM_TAG_LEN);
  auto back = aes_gcm_decrypt(key, nonce, ct);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(Bytes(back->span().begin(), back->span().end()), plain);

  // Three one-bit changes (last ciphertext byte, first nonce byte, one key byte) must each be
  // refused, and all report the same error kind.
  Bytes altered = ct;
  altered.back() ^= 1;
  Nonce other = nonce;
  other[0] ^= 1;
  Bytes wrong_key = key;
  wrong_key[5] ^= 1;
  EXPECT_EQ(aes_gcm_decrypt(key, nonce, altered).error().kind(), CryptoError::Kind::AesGcmDecrypt);
  EXPECT_EQ(aes_gcm_decrypt(key, other, ct).error().kind(), CryptoError::Kind::AesGcmDecrypt);
  EXPECT_EQ(aes_gcm_decrypt(wrong_key, nonce, ct).error().kind(), CryptoError::Kind::AesGcmDecrypt);
  // Fifteen bytes is shorter than a tag, and that input also reports the decrypt error kind rather
  // than a separate length error.
  EXPECT_EQ(aes_gcm_decrypt(key, nonce, Bytes(15)).error().kind(), CryptoError::Kind::AesGcmDecrypt);
}

// The same secret twice must give the same 32 bytes, a different secret must give different bytes,
// and the result must not be all zeros.
TEST(WrapKey, IsDeterministicAndDependsOnTheSecret) {
  Bytes a = pattern_bytes(32, 1), b = pattern_bytes(32, 2);
  SecretBytes ka = derive_wrap_key(a).value(), ka2 = derive_wrap_key(a).value(), kb = derive_wrap_key(b).value();
  ASSERT_EQ(ka.size(), 32u);
  EXPECT_TRUE(std::equal(ka.data(), ka.data() + 32, ka2.data()));
  EXPECT_FALSE(std::equal(ka.data(), ka.data() + 32, kb.data()));
  EXPECT_FALSE(std::all_of(ka.data(), ka.data() + 32, [](std::uint8_t x) { return x == 0; }));
}

// ---------------------------------------------------------------------------------------------

Bytes header_bytes(std::size_t kem_len = KEM_CIPHERTEXT_LEN, std::size_t wrapped_len = 100) {
  // Fields are filled with recognisable values so the layout test can find each one by its bytes:
  // base nonce 1s, wrap nonce 2s, KEM ciphertext 3s, wrapped payload 4s.
  File f = scratch_file();
  Nonce base{}, wrap{};
  base.fill(1);
  wrap.fill(2);
  EXPECT_TRUE(write_hyb_header(f, base, Bytes(kem_len, 3), wrap, Bytes(wrapped_len, 4)).ok());
  rewind(f);
  // After the rewind the file size is the whole header, so the whole header is read back.
  Bytes out(f.size().value());
  EXPECT_TRUE(f.read_exact(out.data(), out.size()).ok());
  return out;
}

TEST(HybHeader, WritesTheDocumentedLayout) {
  Bytes h = header_bytes();
  // Worked layout for the default arguments: magic at 0..7, version at 8, base nonce at 10..21,
  // KEM length at 22, 1568 KEM bytes at 24..1591, wrap nonce at 1592..1603, wrapped length at
  // 1604, payload from 1608. That gives 1608 fixed bytes plus 100.
  ASSERT_EQ(h.size(), 1608u + 100u);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "VORNHYB1");
  EXPECT_EQ(get_u16(h, 8), 1);
  EXPECT_EQ(h[10], 1);
  EXPECT_EQ(h[21], 1);
  EXPECT_EQ(get_u16(h, 22), 1568);
  EXPECT_EQ(h[24], 3);
  EXPECT_EQ(h[1591], 3);
  EXPECT_EQ(h[1592], 2);
  EXPECT_EQ(h[1603], 2);
  EXPECT_EQ(get_u32(h, 1604), 100u);
  EXPECT_EQ(h[1608], 4);

  // Reading the same bytes back must recover every field exactly.
  File f = memory_file(h);
  auto read = read_hyb_header(f);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->kem_ciphertext, Bytes(1568, 3));
  EXPECT_EQ(read->wrapped_payload, Bytes(100, 4));
  EXPECT_EQ(read->base_nonce[0], 1);
  EXPECT_EQ(read->wrap_nonce[11], 2);
}

// Each case edits a valid header, and the reader must report the first bad field it meets, so a
// header wrong in several places gives the earliest check's error.
TEST(HybHeader, ReaderChecksEachFieldInOrder) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    CryptoError::Kind kind;
    const char* message;
  };
  // KEM length 15 and 2049 are refused while 16 and 1000 pass in the next test. Wrapped length 47
  // and 4145 are refused while 48 and 4144 pass. A cut anywhere, even an empty file, is an I/O
  // error rather than a format error.
  const std::vector<Case> cases = {
      {"wrong magic", [](Bytes& b) { b[7] = 'X'; }, CryptoError::Kind::InvalidMagic, "Invalid magic number"},
      {"wrong magic beats wrong version",
       [](Bytes& b) {
         // Magic and version are both broken here; the magic error must win because magic is
         // checked before version.
         b[0] = 'v';
         put_u16(b, 8, 9);
       },
       CryptoError::Kind::InvalidMagic, "Invalid magic number"},
      {"version 2", [](Bytes& b) { put_u16(b, 8, 2); }, CryptoError::Kind::UnsupportedVersion,
       "Unsupported version: 2"},
      {"version 0", [](Bytes& b) { put_u16(b, 8, 0); }, CryptoError::Kind::UnsupportedVersion,
       "Unsupported version: 0"},
      {"kem length 15", [](Bytes& b) { put_u16(b, 22, 15); }, CryptoError::Kind::InvalidKemCiphertextLength,
       "Invalid KEM ciphertext length: 15"},
      {"kem length 2049", [](Bytes& b) { put_u16(b, 22, 2049); }, CryptoError::Kind::InvalidKemCiphertextLength,
       "Invalid KEM ciphertext length: 2049"},
      {"wrapped length 47", [](Bytes& b) { put_u32(b, 1604, 47); }, CryptoError::Kind::MalformedFile,
       "Malformed file: invalid payload length"},
      {"wrapped length 4145", [](Bytes& b) { put_u32(b, 1604, 4145); }, CryptoError::Kind::MalformedFile,
       "Malformed file: invalid payload length"},
      {"cut inside the magic", [](Bytes& b) { b.resize(5); }, CryptoError::Kind::Io,
       "I/O error: failed to fill whole buffer"},
      {"cut inside the KEM ciphertext", [](Bytes& b) { b.resize(1000); }, CryptoError::Kind::Io,
       "I/O error: failed to fill whole buffer"},
      {"cut inside the payload", [](Bytes& b) { b.pop_back(); }, CryptoError::Kind::Io,
       "I/O error: failed to fill whole buffer"},
      {"empty file", [](Bytes& b) { b.clear(); }, CryptoError::Kind::Io, "I/O error: failed to fill whole buffer"},
  };
  // Each case starts from a fresh header, so edits never pile up across cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes h = header_bytes();
    c.edit(h);
    File f = memory_file(h);
    auto read = read_hyb_header(f);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), c.kind);
    EXPECT_EQ(read.error().message(), c.message);
  }
}

TEST(HybHeader, ReaderTakesLengthsFromTheFileAndIgnoresTrailingBytes) {
  // A KEM ciphertext of another length within bounds passes here; decapsulation refuses it.
  Bytes h = header_bytes(1000, 48);
  // Three trailing bytes after the payload are left unread; the reader stops once it has the
  // payload length it was given.
  h.insert(h.end(), {9, 9, 9});
  File f = memory_file(h);
  auto read = read_hyb_header(f);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->kem_ciphertext.size(), 1000u);
  EXPECT_EQ(read->wrapped_payload, Bytes(48, 4));

  // KEM length 16 and wrapped length 4144 are the smallest KEM length and largest payload length
  // the reader accepts.
  Bytes big = header_bytes(16, 4144);
  File g = memory_file(big);
  EXPECT_TRUE(read_hyb_header(g).ok());
}

// ---------------------------------------------------------------------------------------------

TEST(ScrtStream, RecordsCarryTheirLengthAndTheDigestCoversTheWholeFile) {
  TempDir dir;
  Bytes key = pattern_bytes(32);
  Nonce base = random_nonce().value();
  std::string path = dir / "s.scrt";
  // On disk each record is a four-byte length followed by that many ciphertext bytes.
  ScrtWriter writer(create_or_truncate(path).value(), key, base);
  Bytes a = pattern_bytes(10, 3), b = pattern_bytes(1, 4);
  ASSERT_TRUE(writer.write_record(a).ok());
  ASSERT_TRUE(writer.write_record(b).ok());
  Sha512Digest digest = writer.finish();

  Bytes file = read_bytes(path);
  // Ten plaintext bytes seal to 26 and one byte seals to 17, giving 4 + 26 + 4 + 17 = 51. The
  // second length prefix sits at offset 30 and its ciphertext starts at 34.
  ASSERT_EQ(file.size(), 4u + 26 + 4 + 17);
  EXPECT_EQ(get_u32(file, 0), 26u);
  EXPECT_EQ(get_u32(file, 30), 17u);
  // The digest from finish must equal SHA-512 of every byte on disk, length prefixes included.
  Sha512Digest expected{};
  SHA512(file.data(), file.size(), expected.data());
  EXPECT_EQ(digest, expected);
  // Record i is sealed under chunk_nonce(base, i).
  auto first = aes_gcm_decrypt(key, chunk_nonce(base, 0), Bytes(file.begin() + 4, file.begin() + 30));
  auto second = aes_gcm_decrypt(key, chunk_nonce(base, 1), Bytes(file.begin() + 34, file.end()));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Bytes(first->span().begin(), first->span().end()), a);

  // next_record passes plaintext to the callback and returns the plaintext length, or nullopt when
  // the stream ends cleanly.
  ScrtReader reader(open_for_read(path).value(), key, base);
  Bytes out;
  auto collect = [&](std::span<const std::uint8_t> piece) -> Result<void> {
    out.insert(out.end(), piece.begin(), piece.end());
    return {};
  };
  EXPECT_EQ(reader.next_record(collect).value(), std::optional<std::size_t>(10));
  EXPECT_EQ(out, a);
  EXPECT_EQ(reader.next_record(collect).value(), std::optional<std::size_t>(1));
  // The third call meets end of file at a record boundary, which is nullopt rather than an error.
  EXPECT_EQ(reader.next_record(collect).value(), std::nullopt);
  // The reader's digest over the bytes it consumed must match the writer's.
  EXPECT_EQ(reader.finish(), expected);
}

TEST(ScrtStream, RecordsLargerThanOnePieceAndFailingSources) {
  TempDir dir;
  // A full CHUNK_SIZE record may reach the sink in more than one call, so the callback appends
  // each piece and the joined output is compared.
  Bytes key = pattern_bytes(32), big = pattern_bytes(CHUNK_SIZE, 9);
  Nonce base = random_nonce().value();
  std::string path = dir / "big.scrt";
  ScrtWriter writer(create_or_truncate(path).value(), key, base);
  ASSERT_TRUE(writer.write_record(big).ok());
  // This overload takes a length and a fill callback. The source fails at once, and its error
  // comes back from write_record with the same message.
  auto short_source = writer.write_record(
      10, [](std::uint8_t*, std::size_t) -> Result<void> { return CryptoError::Io(IoError::unexpected_eof()); });
  ASSERT_FALSE(short_source.ok());
  EXPECT_EQ(short_source.error().message(), "I/O error: failed to fill whole buffer");
  // finish is still called after the failed record; its digest is not needed here.
  writer.finish();

  Bytes file = read_bytes(path);
  file.resize(4 + CHUNK_SIZE + 16);  // what the failed record left behind
  // Reading the cut-down stream must still recover the first record whole.
  ScrtReader reader(memory_file(file), key, base);
  Bytes out;
  auto next = reader.next_record([&](std::span<const std::uint8_t> piece) -> Result<void> {
    out.insert(out.end(), piece.begin(), piece.end());
    return {};
  });
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(out, big);
  // A sink that cannot take a piece ends the record with its error.
  ScrtReader refusing(memory_file(file), key, base);
  auto refused = refusing.next_record(
      [](std::span<const std::uint8_t>) -> Result<void> { return CryptoError::Io(IoError::write_zero()); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "I/O error: failed to write whole buffer");
}

// A caller that reads on after a failed record would get more plaintext of a stream known bad.
TEST(ScrtStreamDeathTest, ReadingOnAfterAFailedRecordStopsADebugBuild) {
  // With assertions compiled out the reader would not die, so the test has nothing to check.
  if (!VORN_ASSERTIONS_ON) GTEST_SKIP() << "assertions are compiled out of this build";
  // The threadsafe style re-executes the test binary to run the death statement instead of forking
  // the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes key = pattern_bytes(32);
  Nonce base = random_nonce().value();
  // A hand-built one-record stream whose last ciphertext byte is flipped, so the first next_record
  // fails authentication.
  Bytes ct = aes_gcm_encrypt(key, chunk_nonce(base, 0), pattern_bytes(20)).value();
  ct.back() ^= 1;
  Bytes file(4 + ct.size());
  put_u32(file, 0, static_cast<std::uint32_t>(ct.size()));
  std::copy(ct.begin(), ct.end(), file.begin() + 4);
  ScrtReader reader(memory_file(file), key, base);
  auto ignore = [](std::span<const std::uint8_t>) -> Result<void> { return {}; };
  ASSERT_FALSE(reader.next_record(ignore).ok());
  // The second call must stop on the debug assertion over the reader's failure flag rather than
  // read further.
  EXPECT_DEATH((void)reader.next_record(ignore), "assertion failed: !failed_");
}

// Reads a whole stream; gives the error of the first record that fails, if any.
struct ReadOutcome {
  std::optional<CryptoError> error;
  std::size_t records = 0;
  Sha512Digest digest{};
};

// The loop counts records until nullopt. On the first error it returns at once without calling
// finish, so digest keeps its initial value in that case.
ReadOutcome read_stream(const Bytes& file, const Bytes& key, const Nonce& base) {
  ReadOutcome out;
  ScrtReader reader(memory_file(file), key, base);
  for (;;) {
    // The sink throws the plaintext away; only success, record count and digest matter here.
    auto next = reader.next_record([](std::span<const std::uint8_t>) -> Result<void> { return {}; });
    if (!next.ok()) {
      out.error = next.error();
      return out;
    }
    if (!next.value()) break;
    ++out.records;
  }
  out.digest = reader.finish();
  return out;
}

TEST(ScrtStream, ReaderBoundsAndEnds) {
  Bytes key = pattern_bytes(32);
  Nonce base = random_nonce().value();
  // Builds one record by hand: seal under chunk_nonce(base, counter), then prefix the u32
  // ciphertext length. The counter fixes the only position at which the record decrypts.
  auto record = [&](const Bytes& plain, std::uint32_t counter) {
    Bytes ct = aes_gcm_encrypt(key, chunk_nonce(base, counter), plain).value();
    Bytes r(4 + ct.size());
    put_u32(r, 0, static_cast<std::uint32_t>(ct.size()));
    std::copy(ct.begin(), ct.end(), r.begin() + 4);
    return r;
  };
  Bytes one = record(pattern_bytes(20), 0);
  Sha512Digest one_digest{};
  SHA512(one.data(), one.size(), one_digest.data());

  // One to three stray bytes are too few for a length prefix, and the reader treats them as the
  // end of the stream. The digest equals that of the record alone, so the stray bytes are not
  // hashed.
  for (int stray = 1; stray <= 3; ++stray) {
    SCOPED_TRACE(stray);
    Bytes f = one;
    f.insert(f.end(), static_cast<std::size_t>(stray), 0xEE);
    ReadOutcome r = read_stream(f, key, base);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.records, 1u);
    EXPECT_EQ(r.digest, one_digest);
  }

  // An empty file gives zero records and no error, and its digest is SHA-512 of empty input.
  ReadOutcome empty = read_stream({}, key, base);
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.records, 0u);
  Sha512Digest empty_digest{};
  SHA512(nullptr, 0, empty_digest.data());
  EXPECT_EQ(empty.digest, empty_digest);

  // A record of 16 bytes is a tag alone: an empty slice.
  ReadOutcome tag_only = read_stream(record({}, 0), key, base);
  EXPECT_FALSE(tag_only.error);
  EXPECT_EQ(tag_only.records, 1u);

  struct Bad {
    const char* what;
    Bytes file;
    const char* message;
  };
  // Length 15 is below one tag and is refused as malformed even though 15 bytes follow. A length
  // above MAX_RECORD_CT_LEN is refused from the prefix alone. MAX_RECORD_CT_LEN itself passes the
  // bound and then fails on the read because no bytes follow.
  Bytes len15(4), too_long(4), cut = one;
  put_u32(len15, 0, 15);
  len15.resize(4 + 15);
  put_u32(too_long, 0, MAX_RECORD_CT_LEN + 1);
  // Dropping the last byte leaves a prefix promising one byte more than the file holds.
  cut.pop_back();
  Bytes swapped = record(pattern_bytes(20), 1);  // sealed for position 1, found at 0
  Bytes max_len(4);
  put_u32(max_len, 0, MAX_RECORD_CT_LEN);
  for (const Bad& c : std::vector<Bad>{
           {"length 15", len15, "Malformed file: invalid chunk size in .scrt"},
           {"length above the largest record", too_long, "Malformed file: invalid chunk size in .scrt"},
           {"record cut short", cut, "I/O error: failed to fill whole buffer"},
           {"largest length, no bytes", max_len, "I/O error: failed to fill whole buffer"},
           {"record out of order", swapped, "AES-GCM decrypt failed"},
       }) {
    SCOPED_TRACE(c.what);
    ReadOutcome r = read_stream(c.file, key, base);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.message);
  }
}

// ---------------------------------------------------------------------------------------------

const std::string HASH(128, 'a');

TEST(FileMetadataJson, WritesCompactJsonInKeyOrderWithEscapes) {
  struct Case {
    std::string filename, expected_name_json;
  };
  for (const Case& c : std::vector<Case>{
           {"report.pdf", "\"report.pdf\""},
           {"quote\"back\\slash", "\"quote\\\"back\\\\slash\""},
           {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
           {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
           {std::string("nul\0x", 5), "\"nul\\u0000x\""},
           {"\x7f/ü€😀", "\"\x7f/ü€😀\""},
       }) {
    SCOPED_TRACE(c.filename);
    // 18446744073709551615 is the largest unsigned 64-bit value, so no precision may be lost on
    // writing or on reading back.
    FileMetadata m{c.filename, 18446744073709551615ull, 1, HASH};
    EXPECT_EQ(metadata_to_json(m).value(), "{\"filename\":" + c.expected_name_json +
                                               ",\"file_size\":18446744073709551615,\"version\":1,"
                                               "\"scrt_hash_hex\":\"" +
                                               HASH + "\"}");
    FileMetadata back = metadata_from_json(metadata_to_json(m).value()).value();
    EXPECT_EQ(back.filename, c.filename);
    EXPECT_EQ(back.file_size, m.file_size);
  }
}

TEST(FileMetadataJson, WriterLimitIs4096Bytes) {
  // The overhead is the length of the document with an empty filename. 'n' needs no escaping, so a
  // filename of 4096 - overhead letters makes the document exactly 4096 bytes.
  std::size_t overhead = metadata_to_json({"", 0, 1, HASH}).value().size();
  FileMetadata at_limit{std::string(4096 - overhead, 'n'), 0, 1, HASH};
  auto json = metadata_to_json(at_limit);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->size(), 4096u);
  EXPECT_EQ(metadata_from_json(*json).value().filename, at_limit.filename);

  // One more letter makes 4097 bytes, which is refused, and the message names both sizes.
  at_limit.filename.push_back('n');
  auto over = metadata_to_json(at_limit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), CryptoError::Kind::MetadataOversized);
  EXPECT_EQ(over.error().message(), "Metadata oversized: 4097 > 4096");
}

// Keys are matched by name at the top level only. The nested filename and version inside extra are
// neither read nor counted as duplicates, and unknown keys holding any type are skipped.
TEST(FileMetadataJson, ReaderAcceptsAnyKeyOrderExtraKeysAndWhiteSpace) {
  const std::string h = "\"" + HASH + "\"";
  for (const std::string& json : std::vector<std::string>{
           "{\"scrt_hash_hex\":" + h + ",\"version\":7,\"file_size\":12,\"filename\":\"x\"}",
           " \n{ \"filename\" : \"x\" ,\t\"file_size\":12,\"version\":7,\"scrt_hash_hex\":" + h + "}\r\n ",
           "{\"extra\":{\"filename\":[1,{\"a\":null}],\"version\":\"no\"},\"filename\":\"x\",\"more\":[true,-1,2.5],"
           "\"file_size\":12,\"z\":null,\"version\":7,\"scrt_hash_hex\":" +
               h + ",\"last\":\"\"}",
       }) {
    SCOPED_TRACE(json);
    auto m = metadata_from_json(json);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->filename, "x");
    EXPECT_EQ(m->file_size, 12u);
    // Version 7 is accepted; reading the JSON does not compare the version against a supported
    // value.
    EXPECT_EQ(m->version, 7);
    EXPECT_EQ(m->scrt_hash_hex, HASH);
  }
}

// Each argument is raw JSON text for one value, so a case can put a value of any type in any
// field.
TEST(FileMetadataJson, ReaderRefusesWithTheReasonAndPosition) {
  auto doc = [](const std::string& filename, const std::string& size, const std::string& version,
                const std::string& hash) {
    return "{\"filename\":" + filename + ",\"file_size\":" + size + ",\"version\":" + version +
           ",\"scrt_hash_hex\":" + hash + "}";
  };
  const std::string h = "\"" + HASH + "\"";
  struct Case {
    std::string json, reason;
  };
  // For the duplicate case in `{"filename":"x","filename"`, the second key's closing quote is
  // character 26, hence column 26. A wrong-typed first filename is reported before its duplicate
  // is seen.
  for (const Case& c : std::vector<Case>{
           {"{\"filename\":\"x\",\"filename\":\"y\",\"file_size\":1,\"version\":1,\"scrt_hash_hex\":" + h + "}",
            "duplicate field `filename` at line 1 column 26"},
           {"{\"file_size\":1,\"version\":1,\"scrt_hash_hex\":" + h + "}", "missing field `filename`"},
           {"{\"filename\":\"x\",\"version\":1,\"scrt_hash_hex\":" + h + "}", "missing field `file_size`"},
           {"{\"filename\":\"x\",\"file_size\":1,\"scrt_hash_hex\":" + h + "}", "missing field `version`"},
           {"{\"filename\":\"x\",\"file_size\":1,\"version\":1}", "missing field `scrt_hash_hex`"},
           {doc("5", "1", "1", h), "invalid type for `filename`"},
           {doc("-5", "1", "1", h), "invalid type for `filename`"},
           {doc("\"x\"", "1", "1", "-5"), "invalid type for `scrt_hash_hex`"},
           {"{\"filename\":-1,\"filename\":\"x\",\"file_size\":1,\"version\":1,\"scrt_hash_hex\":" + h + "}",
            "invalid type for `filename`"},
           {doc("null", "1", "1", h), "invalid type for `filename`"},
           {doc("[\"x\"]", "1", "1", h), "invalid type for `filename`"},
           {doc("\"x\"", "\"1\"", "1", h), "invalid type for `file_size`"},
           {doc("\"x\"", "1.0", "1", h), "invalid type for `file_size`"},
           {doc("\"x\"", "1e3", "1", h), "invalid type for `file_size`"},
           {doc("\"x\"", "18446744073709551616", "1", h), "invalid type for `file_size`"},
           {doc("\"x\"", "-1", "1", h), "invalid value for `file_size`"},
           {doc("\"x\"", "1", "65536", h), "invalid value for `version`"},
           {doc("\"x\"", "1", "-1", h), "invalid value for `version`"},
           {doc("\"x\"", "1", "true", h), "invalid type for `version`"},
           {doc("\"x\"", "1", "1", "{}"), "invalid type for `scrt_hash_hex`"},
           {doc("\"x\"", "1", "1", h) + "x", "syntax error"},
           {doc("\"x\"", "1", "1", h) + "{}", "syntax error"},
           {doc("\"x\"", "1", "1", h) + std::string("\0GARBAGE", 8), "syntax error"},
           {doc("\"x\"", "1", "1", h) + std::string("  \0", 3), "syntax error"},
           {doc("\"x\"", "1", "1", h) + std::string("\0", 1), "syntax error"},
           {doc("\"x\"", "1", "1", h).substr(0, 30), "syntax error"},
           {"", "syntax error"},
           {"[\"x\",1,1," + h + "]", "invalid type: expected a FileMetadata object"},
           {"\"x\"", "invalid type: expected a FileMetadata object"},
           {"{\"filename\":\"\xff\",\"file_size\":1,\"version\":1,\"scrt_hash_hex\":" + h + "}", "syntax error"},
       }) {
    // A non-number, 1.0, 1e3 or a value past the u64 range are type errors for file_size. A
    // negative file_size, or a version outside 0..65535, is a value error. Trailing bytes, a cut
    // document, empty input and invalid UTF-8 are syntax errors, and a top-level array or string
    // is not an object.
    SCOPED_TRACE(c.json);
    auto m = metadata_from_json(c.json);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), CryptoError::Kind::Json);
    std::string message = m.error().message();
    // Every message must begin with "JSON error: ", carry a line and column, and never contain the
    // text json.exception.
    EXPECT_EQ(message.rfind("JSON error: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
    EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
  }
}

TEST(FileMetadataJson, NulAfterTheObjectIsRefusedLikeAnyOtherTrailingByte) {
  const std::string json = metadata_to_json({"a.txt", 3, 1, HASH}).value();
  auto with_nul = metadata_from_json(json + std::string("\0GARBAGE", 8));
  auto with_letter = metadata_from_json(json + "GARBAGE");
  ASSERT_FALSE(with_nul.ok());
  ASSERT_FALSE(with_letter.ok());
  // The column is json.size() + 1 because the NUL is the first byte past the object and columns
  // count from 1. The NUL is shown as <U+0000> in the message.
  EXPECT_EQ(with_nul.error().message(),
            "JSON error: syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of "
            "input at line 1 column " +
                std::to_string(json.size() + 1));
  // A trailing NUL and a trailing letter must map to the same error code.
  EXPECT_EQ(error_code(with_nul.error()), error_code(with_letter.error()));
}

TEST(FileMetadataJson, PositionCountsLines) {
  // The bad value sits after a newline, so the reported line must be 2.
  auto m = metadata_from_json("{\n\"filename\": 1}");
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message().find(" at line 2 column "), std::string::npos) << m.error().message();
}

// The payload is a 32-byte file key followed directly by the metadata JSON.
TEST(Payload, SplitsKeyAndMetadata) {
  std::string json = metadata_to_json({"a.txt", 3, 1, HASH}).value();
  Bytes payload = pattern_bytes(32);
  payload.insert(payload.end(), json.begin(), json.end());
  auto split = split_payload(payload);
  ASSERT_TRUE(split.ok());
  EXPECT_TRUE(std::equal(split->file_key.data(), split->file_key.data() + 32, payload.begin()));
  EXPECT_EQ(split->metadata.filename, "a.txt");

  // Exactly 32 bytes is a key with no metadata, and it is refused as malformed before any JSON
  // parsing.
  auto too_short = split_payload(Bytes(32));
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error().message(), "Malformed file: payload too short");
  // Thirty-three spaces give a 32-space key and a JSON text of one space, which holds no value.
  // The error is of Json kind, so 33 bytes already passes the length check.
  Bytes one_more(33, ' ');
  EXPECT_EQ(split_payload(one_more).error().kind(), CryptoError::Kind::Json);
}

}  // namespace
}  // namespace vorn
