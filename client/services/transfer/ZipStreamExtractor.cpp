/*
 * Extracts a ZIP stream that arrives in arbitrary slices: append buffers the bytes, and each
 * advance call moves a state machine one step through local file headers, returning false when it
 * needs more bytes. Only entries with a plain name ending in .scrt or .hyb are written; their data
 * bytes are copied unchanged into outDir_, and each path is recorded once its file is closed.
 * Other entries are skipped by the size in their header. Sizes come from the local header alone.
 */
#include "transfer/ZipStreamExtractor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace palvex {

namespace {
// Entry paths are UTF-8; Windows reads a narrow name in its ANSI code page, so it gets the wide one.
FILE* createForWriting(const std::string& path) {
#if defined(_WIN32)
  const std::filesystem::path native(std::u8string(path.begin(), path.end()));
  return ::_wfopen(native.c_str(), L"wb");
#else
  return std::fopen(path.c_str(), "wb");
#endif
}

constexpr std::uint8_t localHeaderSignature[4] = {0x50, 0x4B, 0x03, 0x04};

// Little-endian: the bytes 0x34 0x12 give 0x1234.
std::uint32_t readUint16Le(const std::uint8_t* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8); }

std::uint32_t readUint32Le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

bool endsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Entry names are read as Latin-1 and widened. ASCII passes through unchanged; a byte such as 0xE9
// becomes 0xC3 0xA9.
std::string latin1ToUtf8(const std::string& latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

ZipStreamExtractor::ZipStreamExtractor(std::string outDir) : outDir_(std::move(outDir)) {}

ZipStreamExtractor::~ZipStreamExtractor() { closeOutput(); }

void ZipStreamExtractor::append(const void* data, std::size_t size) {
  if (size == 0) return;
  // Consumed bytes are dropped lazily, so a long run of one-byte steps stays linear.
  if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(consumed_));
    consumed_ = 0;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  buffer_.insert(buffer_.end(), bytes, bytes + size);
}

void ZipStreamExtractor::consume(std::size_t n) {
  consumed_ += n;
  // Once everything is consumed, the buffer is emptied without any copy.
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
}

bool ZipStreamExtractor::isPlainFileName(const std::string& name) {
  // A NUL would cut the name short when it reaches the file system.
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

std::string ZipStreamExtractor::entryPath(const std::string& name) const { return outDir_ + "/" + latin1ToUtf8(name); }

bool ZipStreamExtractor::advance() {
  const std::size_t available = buffered();
  switch (state_) {
    case 0:
      if (available < 4) return false;
      // On a mismatch the scan advances one byte, so bytes that do not start a local header are
      // passed over one at a time.
      if (std::memcmp(front(), localHeaderSignature, 4) == 0) {
        consume(4);
        state_ = 1;
        needed_ = 26;
      } else {
        consume(1);
      }
      return true;
    case 1: {
      if (available < needed_) return false;
      const std::uint8_t* header = front();
      // Offsets count from just after the signature: 14 is the compressed size, 22 the name length
      // and 24 the extra field length. Returning true tells the caller to call again.
      nameLength_ = readUint16Le(header + 22);
      extraLength_ = readUint16Le(header + 24);
      dataSize_ = readUint32Le(header + 14);
      consume(26);
      state_ = 2;
      needed_ = nameLength_;
      return true;
    }
    case 2:
      if (available < needed_) return false;
      entryName_.assign(reinterpret_cast<const char*>(front()), std::size_t(needed_));
      consume(std::size_t(needed_));
      // With no extra field the entry begins at once; for example, a name length of 6 with an
      // extra length of 0 goes from the name straight to beginEntry.
      if (extraLength_ < 1) {
        beginEntry();
      } else {
        state_ = 3;
        needed_ = extraLength_;
      }
      return true;
    case 3:
      if (available < needed_) return false;
      consume(std::size_t(needed_));
      beginEntry();
      return true;
    case 4: {
      if (available == 0) return false;
      // This writes as many bytes as are buffered, up to what the entry still needs. Returning
      // false after a partial write means the buffer is spent.
      const std::size_t n = std::size_t(std::min<std::uint64_t>(available, needed_));
      if (std::fwrite(front(), 1, n, output_) != n) {
        // errno is read at once, before anything can change it; EIO is used when the failed call
        // left errno at zero.
        const int error = errno;
        throw std::system_error(error ? error : EIO, std::generic_category(), "Cannot write " + outputPath_);
      }
      consume(n);
      needed_ -= n;
      if (needed_ != 0) return false;
      const bool closed = std::fclose(output_) == 0;
      const int error = errno;
      output_ = nullptr;
      if (!closed) {
        throw std::system_error(error ? error : EIO, std::generic_category(), "Cannot write " + outputPath_);
      }
      // A path is recorded only after a successful close, so no partly written file is ever
      // reported as complete.
      if (endsWith(entryName_, ".scrt")) scrtPath_ = entryPath(entryName_);
      if (endsWith(entryName_, ".hyb")) hybPath_ = entryPath(entryName_);
      state_ = 0;
      needed_ = 4;
      return true;
    }
    case 5: {
      if (available == 0) return false;
      const std::size_t n = std::size_t(std::min<std::uint64_t>(available, needed_));
      consume(n);
      needed_ -= n;
      if (needed_ != 0) return false;
      state_ = 0;
      needed_ = 4;
      return true;
    }
  }
  return false;
}

void ZipStreamExtractor::beginEntry() {
  const bool isScrt = endsWith(entryName_, ".scrt");
  const bool isHyb = endsWith(entryName_, ".hyb");
  // Names holding a separator, '..' or a NUL, and entries of any other kind, are skipped without
  // being written.
  if (!isPlainFileName(entryName_) || (!isScrt && !isHyb)) {
    state_ = 5;
    needed_ = dataSize_;
    return;
  }
  // A package holds one file of each kind; a second one is not kept next to the first, so the
  // service cannot fill the disk with entries that are never used.
  if ((isScrt && scrtPath_) || (isHyb && hybPath_)) {
    throw PackageError(isScrt ? "The package holds more than one .scrt file"
                              : "The package holds more than one .hyb file");
  }
  const std::string path = entryPath(entryName_);
  // An empty entry records its path without creating any file.
  if (dataSize_ < 1) {
    (isScrt ? scrtPath_ : hybPath_) = path;
    state_ = 0;
    needed_ = 4;
    return;
  }
  closeOutput();
  output_ = createForWriting(path);
  if (!output_) {
    const int error = errno;
    throw std::system_error(error ? error : EIO, std::generic_category(), "Cannot create " + path);
  }
  outputPath_ = path;
  state_ = 4;
  needed_ = dataSize_;
}

void ZipStreamExtractor::closeOutput() {
  if (output_) {
    // Errors from this close are ignored; it ends a file left open when extraction fails or is
    // abandoned.
    std::fclose(output_);
    output_ = nullptr;
  }
}

}  // namespace palvex
