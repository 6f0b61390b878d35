#pragma once

// The stored ZIP that carries a transfer's .scrt and .hyb files from sender to receiver: two
// stored entries, a central directory and the end record, no CRC-32 and no ZIP64.

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <functional>
#include <stdexcept>

namespace palvex {

inline constexpr qint64 uploadChunkSize = 10485760;
// The fixed part of each record, before its name: a local header, a central entry, the end record.
inline constexpr qint64 packageLocalHeaderSize = 30;
inline constexpr qint64 packageCentralEntrySize = 46;
inline constexpr qint64 packageEndRecordSize = 22;
inline constexpr qint64 packageFixedOverhead =
    2 * packageLocalHeaderSize + 2 * packageCentralEntrySize + packageEndRecordSize;
// The largest value a 32-bit size or offset field holds.
inline constexpr qint64 packageFieldLimit = 0xFFFFFFFFLL;
inline constexpr qint64 packageNameLimit = 0xFFFF;
// The most bytes a package can hold: two entries of the largest size with the longest names.
inline constexpr qint64 packageSizeLimit = 2 * packageFieldLimit + 4 * packageNameLimit + packageFixedOverhead;

struct PackageEntry {
  QString path;
  QString name;
  qint64 size = 0;
};

// Raised before anything is written when the two files do not fit the 32-bit fields.
class PackageTooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text after the last separator of either kind (the whole path when it has none).
QString packageEntryName(const QString& path);

// Name and current length of a file; throws std::runtime_error when it cannot be measured.
PackageEntry describeSource(const QString& path);

qint64 packageSize(const PackageEntry& scrt, const PackageEntry& hyb);

// Throws PackageTooLargeError when a size, offset or name length would not fit its field.
void checkPackageLimits(const PackageEntry& scrt, const PackageEntry& hyb);

// Number of upload pieces: a package of exactly k pieces' worth of bytes has k pieces.
qint64 packageChunkCount(qint64 packageSize, qint64 chunkSize = uploadChunkSize);

class ArchiveBuffer {
 public:
  void appendBytes(const QByteArray& bytes) { bytes_.append(bytes); }
  void appendBytes(const char* data, qsizetype size) { bytes_.append(data, size); }
  void appendUint32Le(quint64 value);
  void appendUint16Le(quint64 value);
  // One byte per UTF-16 code unit, its low 8 bits.
  void appendName(const QString& name);
  // Reads at most maxSize bytes of file straight onto the end; returns the count, -1 on failure.
  qint64 appendFrom(QIODevice& file, qint64 maxSize);

  qsizetype size() const { return bytes_.size(); }
  bool isEmpty() const { return bytes_.isEmpty(); }
  const QByteArray& bytes() const { return bytes_; }
  // Removes and returns the first n bytes.
  QByteArray takeFront(qsizetype n);

 private:
  QByteArray bytes_;
};

void appendLocalHeader(ArchiveBuffer& buffer, const PackageEntry& entry);
void appendCentralEntry(ArchiveBuffer& buffer, const PackageEntry& entry, qint64 localHeaderOffset);
void appendEndRecord(ArchiveBuffer& buffer, qint64 centralDirectorySize, qint64 centralDirectoryOffset);

// Writes the package of the two files (the .scrt path, then the .hyb path) into buffer, reading
// each file in blocks of at most blockSize bytes. flushPoint runs after each local header with
// its name, after each block read, after each central entry with its name and after the end
// record; it may take bytes from the front of the buffer. Read failures throw std::runtime_error.
void writeEncryptedPackage(const QStringList& sources, ArchiveBuffer& buffer, qint64 blockSize,
                           const std::function<void()>& flushPoint);

}  // namespace palvex
