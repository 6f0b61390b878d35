#pragma once

// Incremental reader of the encrypted package: takes the downloaded bytes block by block and
// writes the .scrt and .hyb entries into a folder as they arrive. Plain C++ on purpose, so the
// fuzzer can drive it without Qt.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace palvex {

// A package that cannot be the one a sender made; its text says what is wrong.
class PackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ZipStreamExtractor {
 public:
  // outDir is a UTF-8 path; entry files are created directly inside it.
  explicit ZipStreamExtractor(std::string outDir);
  ~ZipStreamExtractor();
  ZipStreamExtractor(const ZipStreamExtractor&) = delete;
  ZipStreamExtractor& operator=(const ZipStreamExtractor&) = delete;

  void append(const void* data, std::size_t size);

  // One step of the state machine; false when it needs more bytes than are buffered.
  // Opening or writing an entry file throws std::system_error; a second entry of a kind that
  // was already kept throws PackageError.
  bool advance();

  void closeOutput();

  const std::string& outDir() const { return outDir_; }
  const std::optional<std::string>& scrtPath() const { return scrtPath_; }
  const std::optional<std::string>& hybPath() const { return hybPath_; }
  int state() const { return state_; }
  std::uint64_t needed() const { return needed_; }
  // Each byte of the stored name is one character (Latin-1).
  const std::string& entryName() const { return entryName_; }
  std::size_t buffered() const { return buffer_.size() - consumed_; }
  bool hasOpenOutput() const { return output_ != nullptr; }

  // A name that may be used as a file inside outDir: no separator of either kind, no "..".
  static bool isPlainFileName(const std::string& name);
  // The UTF-8 path outDir/name for a Latin-1 entry name.
  std::string entryPath(const std::string& name) const;

 private:
  void beginEntry();
  const std::uint8_t* front() const { return buffer_.data() + consumed_; }
  void consume(std::size_t n);

  std::string outDir_;
  std::optional<std::string> scrtPath_;
  std::optional<std::string> hybPath_;
  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;
  int state_ = 0;
  std::uint64_t needed_ = 4;
  std::uint32_t nameLength_ = 0;
  std::uint32_t extraLength_ = 0;
  std::uint64_t dataSize_ = 0;
  std::string entryName_;
  std::FILE* output_ = nullptr;
  std::string outputPath_;
};

}  // namespace palvex
