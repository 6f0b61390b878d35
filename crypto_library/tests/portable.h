#pragma once

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

// What the tests need from the system where POSIX and Windows differ.
namespace vorn::testing {

// The separator the library joins paths with.
#if defined(_WIN32)
inline const std::string kSeparator = "\\";
#else
inline const std::string kSeparator = "/";
#endif

// A path from UTF-8 text, as the library reads its paths; a narrow text would be read in the
// ANSI code page on Windows.
inline std::filesystem::path fs_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A second name for the file, so its contents stay reachable after the first is deleted.
inline bool hard_link(const std::string& existing, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_hard_link(fs_path(existing), fs_path(link), ec);
  return !ec;
}

// Takes away every write permission (the read-only attribute on Windows).
inline void make_read_only(const std::string& path) {
  std::filesystem::permissions(fs_path(path), std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::replace);
}

// Whether Windows can keep a file under this name: not a device name, no character that it
// refuses or reads as a stream separator, no trailing dot or space. Everything is on POSIX.
inline bool system_can_hold_name(const std::string& name) {
#if defined(_WIN32)
  if (name.find_first_of("<>:\"|?*") != std::string::npos) return false;
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return false;
  std::string stem = name.substr(0, name.find('.'));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* device : {"CON", "PRN", "AUX", "NUL"})
    if (stem == device) return false;
  return !((stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem.size() == 4 && std::isdigit(stem[3]));
#else
  (void)name;
  return true;
#endif
}

// A new folder named from `stem` and a random suffix under the system's temporary folder.
inline std::filesystem::path make_temp_folder(const std::string& stem) {
#if defined(_WIN32)
  std::random_device source;
  for (;;) {
    std::filesystem::path candidate =
        std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(source()) + std::to_string(source()));
    if (std::filesystem::create_directory(candidate)) return candidate;
  }
#else
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data());
#endif
}

// Wine's own builds of the Windows libraries accept calls that they cannot honour (TPM key
// storage) or answer some questions otherwise than Windows (which pages are locked); its ntdll
// exports this function, Windows' does not.
inline bool running_under_wine() {
#if defined(_WIN32)
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace vorn::testing
