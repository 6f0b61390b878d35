#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "portable.h"

namespace vorn::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() : path_(make_temp_folder("vorn-test")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return utf8_of(path_); }
  // UTF-8, with the separators the library writes, so its paths compare equal on every platform.
  std::string operator/(const std::string& name) const { return utf8_of((path_ / fs_path(name)).make_preferred()); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(fs_path(path), std::ios::binary);
  out << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(fs_path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vorn::testing
