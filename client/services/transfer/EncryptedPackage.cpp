/*
 * Builds the stored ZIP package in an ArchiveBuffer as a stream. describeSource measures both
 * files, checkPackageLimits rejects a pair that would overflow a 32-bit or 16-bit field before
 * anything is written, and writeEncryptedPackage then writes each local header and file body, both
 * central entries and the end record. Every offset is computed up front from the measured sizes,
 * so the headers and offsets assume each file yields exactly the length it had when measured.
 * flushPoint lets the caller drain the front of the buffer between steps.
 */
#include "transfer/EncryptedPackage.h"

#include <QFile>
#include <QFileInfo>
#include <array>

namespace palvex {

QString packageEntryName(const QString& path) {
  // lastIndexOf gives -1 for a missing separator, so the later of the two wins: "a/b\c.scrt" gives
  // "c.scrt", and a path with neither keeps cut at -1 and is returned whole.
  const qsizetype cut = std::max(path.lastIndexOf(u'\\'), path.lastIndexOf(u'/'));
  return cut < 0 ? path : path.mid(cut + 1);
}

PackageEntry describeSource(const QString& path) {
  QFileInfo info(path);
  if (!info.exists() || !info.isFile()) {
    throw std::runtime_error(("Cannot read " + path).toStdString());
  }
  return PackageEntry{path, packageEntryName(path), info.size()};
}

qint64 packageSize(const PackageEntry& scrt, const PackageEntry& hyb) {
  // Each name is written twice, in its local header and in its central entry. For example,
  // 100-byte files named "a.scrt" (6) and "a.hyb" (5) give 200 + 12 + 10 + 174 = 396 bytes.
  return scrt.size + hyb.size + 2 * qint64(scrt.name.size()) + 2 * qint64(hyb.name.size()) + packageFixedOverhead;
}

void checkPackageLimits(const PackageEntry& scrt, const PackageEntry& hyb) {
  // Name lengths go into 16-bit fields; appendName writes one byte per UTF-16 unit, so name.size()
  // is the exact byte count.
  if (scrt.name.size() > packageNameLimit || hyb.name.size() > packageNameLimit) {
    throw PackageTooLargeError("File name too long for the encrypted package");
  }
  // The central directory's offset is the largest offset written; when it fits, every
  // size and offset before it fits too.
  const qint64 centralDirectoryOffset = packageLocalHeaderSize + qint64(scrt.name.size()) + scrt.size +
                                        packageLocalHeaderSize + qint64(hyb.name.size()) + hyb.size;
  if (centralDirectoryOffset > packageFieldLimit) {
    throw PackageTooLargeError("File too large: the encrypted package must stay below 4 GiB (4294967295 bytes)");
  }
}

// Rounds up: with chunkSize 10, size 20 gives 29 / 10 = 2, size 21 gives 30 / 10 = 3, and size 0
// gives 0.
qint64 packageChunkCount(qint64 size, qint64 chunkSize) { return (size + chunkSize - 1) / chunkSize; }

void ArchiveBuffer::appendUint32Le(quint64 value) {
  // Least significant byte first: 0x01020304 is written as 04 03 02 01. Only the low 32 bits
  // survive, which is why the limits are checked before writing.
  const std::array<char, 4> bytes{char(value & 0xFF), char((value >> 8) & 0xFF), char((value >> 16) & 0xFF),
                                  char((value >> 24) & 0xFF)};
  bytes_.append(bytes.data(), 4);
}

void ArchiveBuffer::appendUint16Le(quint64 value) {
  const std::array<char, 2> bytes{char(value & 0xFF), char((value >> 8) & 0xFF)};
  bytes_.append(bytes.data(), 2);
}

void ArchiveBuffer::appendName(const QString& name) {
  QByteArray bytes(name.size(), Qt::Uninitialized);
  for (qsizetype i = 0; i < name.size(); ++i) bytes[i] = char(name.at(i).unicode() & 0xFF);
  bytes_.append(bytes);
}

qint64 ArchiveBuffer::appendFrom(QIODevice& file, qint64 maxSize) {
  const qsizetype before = bytes_.size();
  // Exactly what the read needs: growing by the usual factor would add most of a piece.
  if (bytes_.capacity() < before + maxSize) bytes_.reserve(before + maxSize);
  // The read goes straight into the grown buffer, and the size is then cut back to what was
  // actually read. A failed read (-1) counts as 0, so no unread bytes are ever left in the buffer.
  bytes_.resize(before + maxSize);
  const qint64 got = file.read(bytes_.data() + before, maxSize);
  bytes_.resize(before + std::max<qint64>(got, 0));
  return got;
}

QByteArray ArchiveBuffer::takeFront(qsizetype n) {
  // A piece is nearly the whole buffer: hand over the buffer itself and keep the short rest,
  // instead of copying a whole piece out of it.
  if (bytes_.size() - n < n) {
    // For example, with 12 bytes held and n = 10, only the 2-byte rest is copied, and the front
    // keeps the original storage.
    QByteArray rest = bytes_.sliced(n);
    QByteArray front = std::move(bytes_);
    front.truncate(n);
    bytes_ = std::move(rest);
    return front;
  }
  // Here the front is the smaller part, so it is the part that gets copied.
  QByteArray front = bytes_.left(n);
  bytes_.remove(0, n);
  return front;
}

namespace {

// What a central entry repeats of its entry's local header: version 2.0 needed, no flags, stored,
// no time and date, no CRC-32, both sizes (the same when stored), the name's length, no extra field.
void appendEntryFields(ArchiveBuffer& buffer, const PackageEntry& entry) {
  buffer.appendUint16Le(20);
  buffer.appendUint16Le(0);
  buffer.appendUint16Le(0);
  buffer.appendUint16Le(0);
  buffer.appendUint16Le(0);
  buffer.appendUint32Le(0);
  buffer.appendUint32Le(quint64(entry.size));
  buffer.appendUint32Le(quint64(entry.size));
  buffer.appendUint16Le(quint64(entry.name.size()));
  buffer.appendUint16Le(0);
}

}  // namespace

void appendLocalHeader(ArchiveBuffer& buffer, const PackageEntry& entry) {
  // Signature (4) plus the shared fields (26) makes the 30 bytes of packageLocalHeaderSize.
  buffer.appendBytes("\x50\x4B\x03\x04", 4);
  appendEntryFields(buffer, entry);
  buffer.appendName(entry.name);
}

void appendCentralEntry(ArchiveBuffer& buffer, const PackageEntry& entry, qint64 localHeaderOffset) {
  // Signature (4), made-by (2), shared fields (26), then comment length, disk, internal and
  // external attributes and offset (14) make the 46 bytes of packageCentralEntrySize.
  buffer.appendBytes("\x50\x4B\x01\x02", 4);
  // Made by version 2.0; then, after the shared fields, no comment, disk 0, no attributes.
  buffer.appendUint16Le(20);
  appendEntryFields(buffer, entry);
  buffer.appendUint16Le(0);
  buffer.appendUint16Le(0);
  buffer.appendUint16Le(0);
  buffer.appendUint32Le(0);
  // Where this entry's local header starts, as computed before anything was written.
  buffer.appendUint32Le(quint64(localHeaderOffset));
  buffer.appendName(entry.name);
}

void appendEndRecord(ArchiveBuffer& buffer, qint64 centralDirectorySize, qint64 centralDirectoryOffset) {
  // 4 + 2 + 2 + 2 + 2 + 4 + 4 + 2 = 22 bytes, the packageEndRecordSize: disk 0 and start disk 0,
  // two entries on this disk and two in all, then the directory's size and offset, and no comment.
  buffer.appendBytes("\x50\x4B\x05\x06", 4);
  buffer.appendUint16Le(0);
  buffer.appendUint16Le(0);
  buffer.appendUint16Le(2);
  buffer.appendUint16Le(2);
  buffer.appendUint32Le(quint64(centralDirectorySize));
  buffer.appendUint32Le(quint64(centralDirectoryOffset));
  buffer.appendUint16Le(0);
}

void writeEncryptedPackage(const QStringList& sources, ArchiveBuffer& buffer, qint64 blockSize,
                           const std::function<void()>& flushPoint) {
  // The order matters: the first path becomes the first entry.
  if (sources.size() != 2) throw std::runtime_error("The package needs a .scrt and a .hyb file");
  const std::array<PackageEntry, 2> entries{describeSource(sources[0]), describeSource(sources[1])};
  // A too-large pair throws PackageTooLargeError here, before the first byte reaches the buffer.
  checkPackageLimits(entries[0], entries[1]);

  std::array<qint64, 2> offsets{};
  qint64 offset = 0;
  // For example, "x.scrt" of 100 bytes starts at 0 and "x.hyb" of 50 bytes at 30 + 6 + 100 = 136;
  // the central directory then starts at 136 + 30 + 5 + 50 = 221.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    offsets[i] = offset;
    offset += packageLocalHeaderSize + entries[i].name.size() + entries[i].size;
  }
  const qint64 centralDirectoryOffset = offset;

  for (const PackageEntry& entry : entries) {
    appendLocalHeader(buffer, entry);
    // The header is offered for sending before the file's body is read.
    flushPoint();
    QFile file(entry.path);
    if (!file.open(QIODevice::ReadOnly)) {
      throw std::runtime_error(("Cannot open " + entry.path + ": " + file.errorString()).toStdString());
    }
    for (;;) {
      // Reads until a read gives 0 bytes, so blocks are never longer than blockSize. A failed read
      // (-1) throws.
      const qint64 got = buffer.appendFrom(file, blockSize);
      if (got < 0) {
        throw std::runtime_error(("Cannot read " + entry.path + ": " + file.errorString()).toStdString());
      }
      if (got == 0) break;
      flushPoint();
    }
    file.close();
  }

  qint64 centralDirectorySize = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    appendCentralEntry(buffer, entries[i], offsets[i]);
    // Each central entry is 46 bytes plus its name, matching what appendCentralEntry wrote.
    centralDirectorySize += packageCentralEntrySize + entries[i].name.size();
    flushPoint();
  }
  appendEndRecord(buffer, centralDirectorySize, centralDirectoryOffset);
  flushPoint();
}

}  // namespace palvex
