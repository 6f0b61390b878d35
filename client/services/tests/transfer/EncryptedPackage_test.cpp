/*
 * Tests the package writer and the streaming extractor against each other and against hand-built
 * bytes. The writer stores two source files as uncompressed ZIP entries with zero CRC into an
 * ArchiveBuffer and calls a flush callback at set points. The extractor is fed arbitrary byte
 * blocks through append, and advance is then called until it returns false. Helpers make
 * deterministic content, temporary folders and local headers the writer never emits, so the tests
 * can pin exact offsets, size arithmetic, 32-bit limits, name handling and the extractor's refusal
 * of unexpected, duplicate or broken entries.
 */
#include "transfer/EncryptedPackage.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <random>

#include "transfer/ZipStreamExtractor.h"

namespace palvex {
namespace {

// Each byte is the low 8 bits of one mt19937 draw, so the same seed always yields the same content
// and a test can rebuild what it expects.
QByteArray patternBytes(qsizetype size, int seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = char(random() & 0xFF);
  return bytes;
}

// The path is returned so a call can sit inside a source list; a failed open only records a test
// failure, and the path still comes back.
QString writeFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
  return path;
}

// A failed open is reported with the path, so a missing extracted file shows its name in the test
// output.
QByteArray readFile(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return file.readAll();
}

// Little-endian read, as ZIP fields are stored; each char goes through quint8 first so a negative
// char cannot sign-extend into the higher bits. Bytes 50 4B 03 04 read as 0x04034B50.
quint32 u32At(const QByteArray& b, qsizetype at) {
  return quint32(quint8(b[at])) | quint32(quint8(b[at + 1])) << 8 | quint32(quint8(b[at + 2])) << 16 |
         quint32(quint8(b[at + 3])) << 24;
}

// Returns quint32 like u32At, so both can share the conditional used to check the layout table.
quint32 u16At(const QByteArray& b, qsizetype at) { return quint32(quint8(b[at])) | quint32(quint8(b[at + 1])) << 8; }

// Counts each call of the flush callback and hands the count back only when a pointer is given;
// the block size is the writer's read size, defaulting to uploadChunkSize.
QByteArray writePackage(const QStringList& sources, qint64 blockSize = uploadChunkSize, int* flushes = nullptr) {
  ArchiveBuffer buffer;
  int count = 0;
  writeEncryptedPackage(sources, buffer, blockSize, [&] { ++count; });
  if (flushes) *flushes = count;
  return buffer.bytes();
}

// Hand-made local header, for entries the writer never produces.
QByteArray localEntry(const QByteArray& name, const QByteArray& data, const QByteArray& extra = {},
                      qint64 declaredSize = -1) {
  // Builds the 30-byte local header field by field: signature, version 20, four zero 16-bit fields
  // (flags, method, time, date), CRC 0, compressed and uncompressed size, name length and extra
  // length, then name, extra and data. With declaredSize the header can claim a size that differs
  // from the data actually appended.
  ArchiveBuffer b;
  b.appendBytes("\x50\x4B\x03\x04", 4);
  for (int v : {20, 0, 0, 0, 0}) b.appendUint16Le(v);
  b.appendUint32Le(0);
  const quint64 size = declaredSize < 0 ? quint64(data.size()) : quint64(declaredSize);
  b.appendUint32Le(size);
  b.appendUint32Le(size);
  b.appendUint16Le(name.size());
  b.appendUint16Le(extra.size());
  b.appendBytes(name);
  b.appendBytes(extra);
  b.appendBytes(data);
  return b.bytes();
}

// Each test gets a fresh temporary folder with "in" for sources and "out" for extraction; outFiles
// also lists hidden files, so a stray dot-file written by the extractor is still seen.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QDir(dir.path()).mkdir("in");
    QDir(dir.path()).mkdir("out");
  }
  QString in(const QString& name) const { return dir.path() + "/in/" + name; }
  QString outDir() const { return dir.path() + "/out"; }
  QStringList outFiles() const { return QDir(outDir()).entryList(QDir::Files | QDir::Hidden); }

  // Feeds the stream in blocks of the given sizes (cycled), advancing after each block.
  void feed(ZipStreamExtractor& x, const QByteArray& stream, const std::vector<qsizetype>& blocks) {
    // Blocks are taken in turn and the last one is cut to what remains; for a 100-byte stream and
    // {29, 31} that gives 29, 31, 29 and 11. After each block, advance runs until it makes no more
    // progress.
    qsizetype at = 0;
    std::size_t i = 0;
    while (at < stream.size()) {
      const qsizetype n = std::min(blocks[i++ % blocks.size()], stream.size() - at);
      x.append(stream.constData() + at, std::size_t(n));
      at += n;
      while (x.advance()) {
      }
    }
  }

  QTemporaryDir dir;
};

TEST_F(PackageTest, LayoutOfTheTwoEntryPackageIsByteExact) {
  const QByteArray scrt = patternBytes(1000, 1), hyb = patternBytes(300, 2);
  const QByteArray pkg = writePackage({writeFile(in("encrypted_7.scrt"), scrt), writeFile(in("encrypted_7.hyb"), hyb)});

  // 1536 = first entry 30 + 16 + 1000 = 1046, second 30 + 15 + 300 = 345 (ending at 1391), central
  // entries 46 + 16 and 46 + 15 = 123, and a 22-byte end record.
  ASSERT_EQ(pkg.size(), 1536);
  EXPECT_EQ(packageSize(describeSource(in("encrypted_7.scrt")), describeSource(in("encrypted_7.hyb"))), 1536);

  struct Field {
    const char* what;
    qsizetype at;
    int width;
    quint32 value;
  };
  // Offsets follow the ZIP local header, central header and end record; the central offset field
  // at +42 holds where each local header starts, 0 and 1046.
  const Field fields[] = {
      {"local 1 signature", 0, 4, 0x04034B50},
      {"local 1 version", 4, 2, 20},
      {"local 1 flags", 6, 2, 0},
      {"local 1 method", 8, 2, 0},
      {"local 1 time", 10, 2, 0},
      {"local 1 date", 12, 2, 0},
      {"local 1 crc", 14, 4, 0},
      {"local 1 compressed", 18, 4, 1000},
      {"local 1 uncompressed", 22, 4, 1000},
      {"local 1 name length", 26, 2, 16},
      {"local 1 extra", 28, 2, 0},
      {"local 2 signature", 1046, 4, 0x04034B50},
      {"local 2 compressed", 1046 + 18, 4, 300},
      {"local 2 uncompressed", 1046 + 22, 4, 300},
      {"local 2 name length", 1046 + 26, 2, 15},
      {"central 1 signature", 1391, 4, 0x02014B50},
      {"central 1 made by", 1391 + 4, 2, 20},
      {"central 1 needed", 1391 + 6, 2, 20},
      {"central 1 flags", 1391 + 8, 2, 0},
      {"central 1 method", 1391 + 10, 2, 0},
      {"central 1 crc", 1391 + 16, 4, 0},
      {"central 1 compressed", 1391 + 20, 4, 1000},
      {"central 1 uncompressed", 1391 + 24, 4, 1000},
      {"central 1 name length", 1391 + 28, 2, 16},
      {"central 1 extra", 1391 + 30, 2, 0},
      {"central 1 comment", 1391 + 32, 2, 0},
      {"central 1 disk", 1391 + 34, 2, 0},
      {"central 1 internal", 1391 + 36, 2, 0},
      {"central 1 external", 1391 + 38, 4, 0},
      {"central 1 offset", 1391 + 42, 4, 0},
      {"central 2 signature", 1391 + 62, 4, 0x02014B50},
      {"central 2 compressed", 1391 + 62 + 20, 4, 300},
      {"central 2 name length", 1391 + 62 + 28, 2, 15},
      {"central 2 offset", 1391 + 62 + 42, 4, 1046},
      {"end signature", 1514, 4, 0x06054B50},
      {"end disk", 1514 + 4, 2, 0},
      {"end cd disk", 1514 + 6, 2, 0},
      {"end entries here", 1514 + 8, 2, 2},
      {"end entries", 1514 + 10, 2, 2},
      {"end cd size", 1514 + 12, 4, 123},
      {"end cd offset", 1514 + 16, 4, 1391},
      {"end comment", 1514 + 20, 2, 0},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(f.width == 4 ? u32At(pkg, f.at) : u16At(pkg, f.at), f.value) << f.what;
  }
  // The name follows the 30-byte local header and the data follows the name, so the first entry's
  // data starts at 30 + 16 = 46.
  EXPECT_EQ(pkg.mid(30, 16), "encrypted_7.scrt");
  EXPECT_EQ(pkg.mid(46, 1000), scrt);
  EXPECT_EQ(pkg.mid(1046 + 30, 15), "encrypted_7.hyb");
  EXPECT_EQ(pkg.mid(1046 + 45, 300), hyb);
  EXPECT_EQ(pkg.mid(1391 + 46, 16), "encrypted_7.scrt");
  EXPECT_EQ(pkg.mid(1391 + 62 + 46, 15), "encrypted_7.hyb");
}

TEST_F(PackageTest, WrittenSizeMatchesTheDeclaredSizeForAnyFileLengths) {
  // Empty files, a single byte, sizes either side of a multiple of the 1024-byte read block, and
  // one entry much larger than the other.
  const std::pair<qsizetype, qsizetype> cases[] = {{0, 0}, {1, 0}, {0, 1}, {4095, 4097}, {70000, 3}};
  for (auto [scrtSize, hybSize] : cases) {
    const QStringList sources{writeFile(in("encrypted_123.scrt"), patternBytes(scrtSize, 3)),
                              writeFile(in("encrypted_123.hyb"), patternBytes(hybSize, 4))};
    // Small read blocks exercise the multi-read path.
    const QByteArray pkg = writePackage(sources, 1024);
    EXPECT_EQ(pkg.size(), packageSize(describeSource(sources[0]), describeSource(sources[1])))
        << scrtSize << "/" << hybSize;
  }
}

TEST_F(PackageTest, FlushPointsFollowHeadersBlocksCentralEntriesAndEndRecord) {
  const QStringList sources{writeFile(in("a.scrt"), patternBytes(2500, 5)),
                            writeFile(in("a.hyb"), patternBytes(1000, 6))};
  // With 1000-byte reads, 2500 bytes take three reads (1000, 1000, 500) and 1000 bytes take one,
  // which gives the 3 + 1 blocks counted below.
  int flushes = 0;
  writePackage(sources, 1000, &flushes);
  // 2 local headers + 3 + 1 blocks + 2 central entries + end record
  EXPECT_EQ(flushes, 2 + 4 + 2 + 1);
}

TEST(PackageNames, EntryNameIsTheLastComponentOfEitherSeparator) {
  // Both backslash and slash end a folder part, even mixed in one path, and a bare name passes
  // through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Temp\\palvex_upload_x\\encrypted_1.scrt", "encrypted_1.scrt"},
      {"/tmp/palvex_upload_x/encrypted_1.hyb", "encrypted_1.hyb"},
      {"encrypted_2.hyb", "encrypted_2.hyb"},
      {"mixed/dir\\name.scrt", "name.scrt"},
  };
  for (auto [path, name] : cases) EXPECT_EQ(packageEntryName(path), QString(name)) << path;
}

TEST(PackageNames, NameIsOneByteOfLowBitsPerCodeUnit) {
  ArchiveBuffer b;
  // Each UTF-16 code unit keeps only its low byte: U+00E9 becomes E9, and U+0141 becomes 41, which
  // is 'A'.
  b.appendName(QString::fromUtf8("\xC3\xA9t\xC5\x81"));  // é t Ł(U+0141)
  EXPECT_EQ(b.bytes(), QByteArray("\xE9t\x41"));
}

TEST(ArchiveBufferTest, TakeFrontSplitsAtNWhateverTheRestsLength) {
  // Both the short rest (the buffer itself handed over) and the long rest (the front copied).
  const QByteArray bytes = patternBytes(100, 3);
  // Split points below, at and above half of the 100 bytes; appending afterwards shows that the
  // taken front and the remaining buffer no longer affect each other.
  for (const qsizetype n : {qsizetype(1), qsizetype(40), qsizetype(50), qsizetype(60), qsizetype(100)}) {
    ArchiveBuffer buffer;
    buffer.appendBytes(bytes);
    const QByteArray front = buffer.takeFront(n);
    EXPECT_EQ(front, bytes.left(n)) << n;
    EXPECT_EQ(buffer.bytes(), bytes.sliced(n)) << n;
    buffer.appendBytes("xy", 2);
    EXPECT_EQ(front, bytes.left(n)) << n;
    EXPECT_EQ(buffer.bytes(), bytes.sliced(n) + "xy") << n;
  }
}

TEST(PackageChunks, CountIsTheCeilingOfSizeOverTenMiB) {
  // A size exactly at uploadChunkSize is one chunk, while a single byte more makes two.
  const std::pair<qint64, qint64> cases[] = {{1536, 1},
                                             {uploadChunkSize, 1},
                                             {uploadChunkSize + 1, 2},
                                             {3 * uploadChunkSize, 3},
                                             {2 * uploadChunkSize + 5, 3},
                                             {2 * uploadChunkSize + 30, 3}};
  for (auto [size, chunks] : cases) EXPECT_EQ(packageChunkCount(size), chunks) << size;
}

TEST(PackageLimits, PackagesThatOverflowThe32BitFieldsAreRefused) {
  const auto entry = [](qint64 size, int nameLength = 16) { return PackageEntry{"", QString(nameLength, u'x'), size}; };
  // Largest fit: the central directory starts exactly at the last 32-bit value.
  const qint64 fitting = packageFieldLimit - (30 + 16) - (30 + 15) - 10;
  EXPECT_NO_THROW(checkPackageLimits(entry(fitting), entry(10, 15)));
  EXPECT_THROW(checkPackageLimits(entry(fitting), entry(11, 15)), PackageTooLargeError);
  EXPECT_THROW(checkPackageLimits(entry(qint64(4) << 30), entry(10)), PackageTooLargeError);
  // A name of 65536 characters does not fit the 16-bit name length field.
  EXPECT_THROW(checkPackageLimits(entry(10, 65536), entry(10)), PackageTooLargeError);
  try {
    // A 5 GiB entry must be refused with a message that names the 4 GiB limit.
    checkPackageLimits(entry(qint64(5) << 30), entry(10));
  } catch (const PackageTooLargeError& e) {
    EXPECT_NE(std::string(e.what()).find("4 GiB"), std::string::npos);
  }
}

TEST_F(PackageTest, ExtractorRecoversBothFilesWhateverTheBlockSplit) {
  const QByteArray scrt = patternBytes(70001, 7), hyb = patternBytes(1234, 8);
  const QByteArray pkg = writePackage({writeFile(in("encrypted_9.scrt"), scrt), writeFile(in("encrypted_9.hyb"), hyb)});
  // The splits are the whole package at once, one byte at a time, an irregular mix, and two small
  // odd sizes that never line up with headers.
  const std::vector<std::vector<qsizetype>> splits = {{pkg.size()}, {1}, {7, 1, 4096, 3}, {29, 31}};
  for (const auto& split : splits) {
    QDir(outDir()).removeRecursively();
    QDir().mkpath(outDir());
    ZipStreamExtractor x(outDir().toStdString());
    feed(x, pkg, split);
    ASSERT_TRUE(x.scrtPath() && x.hybPath()) << split.front();
    EXPECT_EQ(*x.scrtPath(), (outDir() + "/encrypted_9.scrt").toStdString());
    EXPECT_EQ(*x.hybPath(), (outDir() + "/encrypted_9.hyb").toStdString());
    EXPECT_EQ(readFile(QString::fromStdString(*x.scrtPath())), scrt);
    EXPECT_EQ(readFile(QString::fromStdString(*x.hybPath())), hyb);
    // After a complete package no output file is left open.
    EXPECT_FALSE(x.hasOpenOutput());
  }
}

TEST_F(PackageTest, StrayBytesBeforeALocalHeaderAreSteppedOverOneByOne) {
  ZipStreamExtractor x(outDir().toStdString());
  // Three stray bytes, the last two of which begin a signature, come before a valid entry.
  const QByteArray stream = QByteArray("\x01\x50\x4B", 3) + localEntry("e.hyb", "hyb!");
  x.append(stream.constData(), std::size_t(stream.size()));
  // While searching for a signature, each advance drops exactly one byte, so the buffered count
  // shrinks by one per step.
  for (int step = 0; step < 3; ++step) {
    ASSERT_TRUE(x.advance());
    EXPECT_EQ(x.state(), 0) << step;
    EXPECT_EQ(x.buffered(), std::size_t(stream.size() - step - 1));
  }
  ASSERT_TRUE(x.advance());
  EXPECT_EQ(x.state(), 1);
  // After the 4-byte signature the extractor waits for the other 26 bytes of the 30-byte local
  // header.
  EXPECT_EQ(x.needed(), 26u);
  while (x.advance()) {
  }
  ASSERT_TRUE(x.hybPath());
  EXPECT_EQ(readFile(QString::fromStdString(*x.hybPath())), "hyb!");
}

TEST_F(PackageTest, EntriesThatAreNotPlainScrtOrHybNamesAreNeverWritten) {
  // Names with folder parts in either separator form, wrong letter case, or no stem before the
  // extension; out/sub is created so that a write into a subfolder would show, and the parent
  // folder is checked for a file that escaped "out".
  const char* names[] = {"notes.txt", "../evil.scrt", "sub/evil.scrt", "sub\\evil.hyb", "..hyb", "E.SCRT", "x.HYB",
                         "scrt",      "hyb"};
  for (const char* name : names) {
    QDir(dir.path()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(outDir()));
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/out/sub"));
    // A valid entry follows each refused one, showing that the extractor skips the refused data
    // and goes on.
    const QByteArray stream = localEntry(name, "payload-bytes") + localEntry("ok.hyb", "h");
    ZipStreamExtractor x(outDir().toStdString());
    feed(x, stream, {stream.size()});
    EXPECT_FALSE(x.scrtPath()) << name;
    ASSERT_TRUE(x.hybPath()) << name;
    EXPECT_EQ(*x.hybPath(), (outDir() + "/ok.hyb").toStdString()) << name;
    EXPECT_EQ(outFiles(), QStringList{"ok.hyb"}) << name;
    EXPECT_TRUE(QDir(dir.path() + "/out/sub").isEmpty()) << name;
    EXPECT_FALSE(QFile::exists(dir.path() + "/evil.scrt")) << name;
  }
}

// One file of each kind is all a package holds; a second one is refused before it is written,
// so a service cannot fill the disk with entries that are never used.
TEST_F(PackageTest, ASecondEntryOfAKindFailsBeforeItIsWritten) {
  struct Case {
    const char* what;
    QByteArray stream;
    const char* error;
  };
  // The same name repeated counts as a second entry, and an empty .hyb still counts as the first
  // one.
  const Case cases[] = {
      {"two .scrt", localEntry("0.scrt", "first") + localEntry("1.scrt", "second") + localEntry("e.hyb", "h"),
       "The package holds more than one .scrt file"},
      {"the same .scrt again", localEntry("0.scrt", "first") + localEntry("0.scrt", "again"),
       "The package holds more than one .scrt file"},
      {"two .hyb", localEntry("a.hyb", "h") + localEntry("b.hyb", "second"),
       "The package holds more than one .hyb file"},
      {"an empty .hyb, then another", localEntry("a.hyb", {}) + localEntry("b.hyb", "h"),
       "The package holds more than one .hyb file"},
  };
  for (const Case& c : cases) {
    QDir(outDir()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(outDir()));
    ZipStreamExtractor x(outDir().toStdString());
    try {
      feed(x, c.stream, {7});
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const PackageError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
    // Closes whatever the failure left open before the folder is listed; at most the first entry
    // may exist, and the second never does.
    x.closeOutput();
    EXPECT_LE(outFiles().size(), 1) << c.what;
    EXPECT_FALSE(outFiles().contains("1.scrt") || outFiles().contains("b.hyb")) << c.what;
  }
}

TEST_F(PackageTest, ANameWithANulByteIsNotAPlainName) {
  // Nine bytes with a NUL in the middle: cutting at the NUL would leave a name that is not a plain
  // .scrt name.
  const QByteArray stream = localEntry(QByteArray("cut\0.scrt", 9), "data");
  ZipStreamExtractor x(outDir().toStdString());
  feed(x, stream, {stream.size()});
  EXPECT_FALSE(x.scrtPath());
  EXPECT_TRUE(outFiles().isEmpty());
}

TEST_F(PackageTest, EmptyEntryRecordsItsPathWithoutCreatingAFile) {
  const QByteArray stream = localEntry("encrypted_1.hyb", {}) + localEntry("encrypted_1.scrt", "s");
  ZipStreamExtractor x(outDir().toStdString());
  feed(x, stream, {stream.size()});
  ASSERT_TRUE(x.hybPath());
  EXPECT_EQ(*x.hybPath(), (outDir() + "/encrypted_1.hyb").toStdString());
  // The empty .hyb has its path recorded but no file on disk; only the .scrt file appears.
  EXPECT_EQ(outFiles(), QStringList{"encrypted_1.scrt"});
}

TEST_F(PackageTest, ExtraFieldIsSkippedBeforeTheData) {
  const QByteArray stream = localEntry("a.scrt", "scrt-data", "EXTRA-FIELD");
  ZipStreamExtractor x(outDir().toStdString());
  // Three-byte blocks make the extra field arrive across several appends before the data starts.
  feed(x, stream, {3});
  ASSERT_TRUE(x.scrtPath());
  EXPECT_EQ(readFile(QString::fromStdString(*x.scrtPath())), "scrt-data");
}

TEST_F(PackageTest, TruncatedEntryLeavesItsPathUnsetAndCloseOutputClosesIt) {
  const QByteArray stream = localEntry("a.scrt", "complete") + localEntry("a.hyb", "0123456789");
  ZipStreamExtractor x(outDir().toStdString());
  // The last 4 of the .hyb entry's 10 data bytes are cut off, so 6 are written and 4 are still
  // needed.
  feed(x, stream.left(stream.size() - 4), {stream.size()});
  EXPECT_TRUE(x.scrtPath());
  EXPECT_FALSE(x.hybPath());
  EXPECT_EQ(x.state(), 4);
  EXPECT_EQ(x.needed(), 4u);
  EXPECT_TRUE(x.hasOpenOutput());
  x.closeOutput();
  EXPECT_FALSE(x.hasOpenOutput());
  EXPECT_EQ(readFile(outDir() + "/a.hyb"), "012345");
  // A second closeOutput, with nothing left open, is called as well.
  x.closeOutput();
}

TEST_F(PackageTest, StreamWithoutLocalHeaderNeverSetsThePaths) {
  // Replacing every "PK" leaves no signature anywhere, so the extractor never leaves its search.
  const QByteArray junk = patternBytes(5000, 11).replace("PK", "pk");
  ZipStreamExtractor x(outDir().toStdString());
  feed(x, junk, {100});
  EXPECT_FALSE(x.scrtPath());
  EXPECT_FALSE(x.hybPath());
  EXPECT_EQ(x.state(), 0);
  // While searching, fewer than 4 bytes stay buffered, at most a possible partial signature.
  EXPECT_LT(x.buffered(), 4u);
}

TEST_F(PackageTest, LatinOneNamesRoundTripAndWideCharactersLoseTheirHighBits) {
  const QString name = QString::fromUtf8("caf\xC3\xA9_\xC5\x81.hyb");  // café_Ł.hyb
  const QStringList sources{writeFile(in("x.scrt"), "s"), writeFile(in(name), "h")};
  const QByteArray pkg = writePackage(sources);
  ZipStreamExtractor x(outDir().toStdString());
  feed(x, pkg, {pkg.size()});
  ASSERT_TRUE(x.hybPath());
  // é is Latin-1 and survives the round trip; Ł keeps only its low byte and comes back as 'A'.
  EXPECT_EQ(QString::fromStdString(*x.hybPath()), outDir() + "/" + QString::fromUtf8("caf\xC3\xA9_A.hyb"));
  EXPECT_EQ(readFile(QString::fromStdString(*x.hybPath())), "h");
}

TEST_F(PackageTest, UnwritableOutputFolderRaisesASystemError) {
  const QByteArray stream = localEntry("a.scrt", "data");
  // The output folder does not exist, so creating the first output file fails.
  ZipStreamExtractor x((dir.path() + "/missing").toStdString());
  x.append(stream.constData(), std::size_t(stream.size()));
  EXPECT_THROW(
      {
        while (x.advance()) {
        }
      },
      std::system_error);
}

TEST_F(PackageTest, MissingSourceFailsTheWriter) {
  ArchiveBuffer buffer;
  // Neither source file exists, and the writer refuses with a runtime_error.
  EXPECT_THROW(writeEncryptedPackage({in("none.scrt"), in("none.hyb")}, buffer, 1024, [] {}), std::runtime_error);
}

}  // namespace
}  // namespace palvex
