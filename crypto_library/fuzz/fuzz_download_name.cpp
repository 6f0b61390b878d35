// The name a received file is saved under, from any name a sender can choose: one plain name,
// valid UTF-8, never hidden, with nothing in it that reorders or hides text, and a numbered
// candidate of it is one too; on Windows it is an ordinary file's name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/path.h"

using namespace vorn;

namespace {

void check(const std::string& saved) {
  if (saved.empty() || saved[0] == '.') __builtin_trap();
  for (std::size_t i = 0; i < saved.size();) {
    const unsigned char b = static_cast<unsigned char>(saved[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > saved.size()) __builtin_trap();
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char c = static_cast<unsigned char>(saved[i + k]);
      if ((c & 0xC0) != 0x80) __builtin_trap();
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
        (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || (cp >= 0xD800 && cp <= 0xDFFF))
      __builtin_trap();
    i += len;
  }
  auto plain = plain_file_name(saved);
  if (!plain.ok() || *plain != saved) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto plain = plain_file_name(std::string(reinterpret_cast<const char*>(data), size));
  if (!plain.ok()) return 0;
  const std::string saved = download_file_name(*plain);
  check(saved);
  check(numbered_file_name(saved, 1 + static_cast<unsigned>(size % 7)));
  // What Windows makes of a name: as it stands, and still so once numbered.
  const std::string windows = windows_file_name(saved);
  check(windows);
  if (windows.find_first_of("<>:\"|?*") != std::string::npos) __builtin_trap();
  if (windows.back() == '.' || windows.back() == ' ') __builtin_trap();
  if (windows_file_name(windows) != windows) __builtin_trap();
  const std::string numbered = numbered_file_name(windows, 1 + static_cast<unsigned>(size % 7));
  check(numbered);
  if (windows_file_name(numbered) != numbered) __builtin_trap();
  return 0;
}
