#include "util/path.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/file_system.h"
#include "util/unicode.h"

namespace vorn {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
}

// The part of `s` up to the next separator (backslash only in verbatim forms).
std::size_t component_end(std::string_view s, std::size_t from, bool verbatim) {
  std::size_t i = from;
  while (i < s.size() && !(verbatim ? s[i] == '\\' : is_separator(s[i]))) ++i;
  return i;
}

struct Prefix {
  std::size_t length = 0;  // 0: no prefix
  bool implies_root = false;
  bool verbatim = false;
};

Prefix parse_prefix(std::string_view path) {
  Prefix p;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    if (path.starts_with("\\\\?\\")) {
      p.verbatim = true;
      std::size_t start = 4;
      std::string_view rest = path.substr(start);
      if (rest.starts_with("UNC\\")) {
        std::size_t server_end = component_end(path, start + 4, true);
        std::size_t share_end = server_end < path.size() ? component_end(path, server_end + 1, true) : server_end;
        p.length = share_end;
      } else if (is_drive(rest) && (rest.size() == 2 || rest[2] == '\\')) {
        p.length = start + 2;
      } else {
        p.length = component_end(path, start, true);
      }
      return p;
    }
    if (path.size() >= 4 && path[2] == '.' && is_separator(path[3])) {
      p.length = component_end(path, 4, false);
      p.implies_root = true;
      return p;
    }
    std::size_t server_end = component_end(path, 2, false);
    if (server_end == 2 || server_end >= path.size()) return p;
    std::size_t share_end = component_end(path, server_end + 1, false);
    if (share_end == server_end + 1) return p;
    p.length = share_end;
    p.implies_root = true;
    return p;
  }
  if (is_drive(path)) p.length = 2;
  return p;
}

bool is_root_path(const std::filesystem::path& p) { return !p.empty() && p == p.root_path(); }

// Paths are UTF-8 text; std::filesystem would read a narrow text in the ANSI code page on Windows.
std::filesystem::path fs_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_of(const std::filesystem::path& p) {
  std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

bool is_existing_directory(const std::filesystem::path& p) {
  auto status = platform::file_status(utf8_of(p));
  return status && status->is_directory;
}

bool entry_exists(const std::filesystem::path& p) { return platform::file_status(utf8_of(p)).has_value(); }

Result<void> create_missing_directories(const std::filesystem::path& parent) {
  if (parent.empty() || is_root_path(parent) || entry_exists(parent)) return {};
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = parent;
  while (!current.empty() && !is_root_path(current)) {
    int err = platform::make_directory(utf8_of(current));
    if (err == 0) break;
    if (err == ENOENT) {
      missing.push_back(current);
      current = current.parent_path();
      continue;
    }
    if (err == EEXIST && is_existing_directory(current)) break;
    return CryptoError::Io(IoError::from_os(err));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int err = platform::make_directory(utf8_of(*it));
    if (err == 0) continue;
    if (err == EEXIST && is_existing_directory(*it)) continue;
    return CryptoError::Io(IoError::from_os(err));
  }
  return {};
}

}  // namespace

std::vector<PathComponent> windows_path_components(std::string_view path) {
  std::vector<PathComponent> out;
  Prefix prefix = parse_prefix(path);
  std::size_t pos = prefix.length;
  bool has_root = prefix.implies_root;
  if (prefix.length > 0) out.push_back({PathComponent::Kind::Prefix, std::string(path.substr(0, prefix.length))});
  if (pos < path.size() && is_separator(path[pos])) {
    has_root = true;
    ++pos;
  }
  if (has_root) out.push_back({PathComponent::Kind::Root, std::string(1, '\\')});
  bool first = true;
  while (pos <= path.size()) {
    std::size_t end = component_end(path, pos, prefix.verbatim);
    std::string_view part = path.substr(pos, end - pos);
    if (part == ".") {
      if (first && !has_root) out.push_back({PathComponent::Kind::CurrentDir, "."});
    } else if (part == "..") {
      out.push_back({PathComponent::Kind::ParentDir, ".."});
    } else if (!part.empty()) {
      out.push_back({PathComponent::Kind::Normal, std::string(part)});
    }
    first = false;
    if (end >= path.size()) break;
    pos = end + 1;
  }
  return out;
}

Result<std::string> plain_file_name(std::string_view file_name) {
  if (file_name.empty()) return CryptoError::InvalidPath("empty filename");
  std::vector<PathComponent> components = windows_path_components(file_name);
  if (components.size() >= 2) return CryptoError::PathTraversal(std::string(file_name));
  if (components.empty() || components[0].kind != PathComponent::Kind::Normal) {
    return CryptoError::InvalidPath(std::string(file_name));
  }
  std::string name = std::move(components[0].text);
  if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
    return CryptoError::PathTraversal(std::string(file_name));
  }
  return name;
}

namespace {

// Characters that change how the text around them is shown or read rather than showing
// themselves: C0 and C1 controls, DEL, and the bidirectional marks, embeddings, overrides and
// isolates.
bool is_disguising(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Characters drawn as a slash or a backslash, which a person reads as a folder in the name.
bool is_separator_look_alike(char32_t cp) {
  switch (cp) {
    case 0x0337:  // combining short solidus overlay
    case 0x0338:  // combining long solidus overlay
    case 0x1735:  // Philippine single punctuation
    case 0x2044:  // fraction slash
    case 0x2215:  // division slash
    case 0x2216:  // set minus
    case 0x2571:  // box drawings light diagonal upper right to lower left
    case 0x2572:  // box drawings light diagonal upper left to lower right
    case 0x29F5:  // reverse solidus operator
    case 0x29F8:  // big solidus
    case 0x29F9:  // big reverse solidus
    case 0x2AFB:  // triple solidus binary relation
    case 0x2AFD:  // double solidus operator
    case 0x3033:  // vertical kana repeat mark upper half
    case 0xFE68:  // small reverse solidus
    case 0xFF0F:  // fullwidth solidus
    case 0xFF3C:  // fullwidth reverse solidus
      return true;
    default:
      return false;
  }
}

// Characters that show as empty space (the control ones among them are disguising instead).
bool is_blank(char32_t cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x2800 || cp == 0x3000 || cp == 0x3164 || cp == 0xFEFF || cp == 0xFFA0;
}

// The length of the blank at `s[i]`, 0 when there is none.
std::size_t blank_length(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  const std::size_t len = decode_utf8(s, i, cp);
  return len != 0 && is_blank(cp) ? len : 0;
}

// The start of the last code point of a non-empty UTF-8 text.
std::size_t last_code_point(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
  return i;
}

void trim_trailing_blanks_and_dots(std::string& s) {
  while (!s.empty()) {
    const std::size_t last = last_code_point(s);
    if (s[last] != '.' && blank_length(s, last) != s.size() - last) break;
    s.erase(last);
  }
}

}  // namespace

std::string download_file_name(std::string_view plain_name) {
  std::string out;
  out.reserve(plain_name.size());
  bool in_blanks = false;
  for (std::size_t i = 0; i < plain_name.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(plain_name, i, cp);
    const std::string_view piece = plain_name.substr(i, len == 0 ? 1 : len);
    i += piece.size();
    if (len != 0 && is_blank(cp)) {
      if (!in_blanks) out.append(piece);
      in_blanks = true;
      continue;
    }
    in_blanks = false;
    if (len == 0 || is_disguising(cp) || is_separator_look_alike(cp)) {
      out += '_';
    } else {
      out.append(piece);
    }
  }
  // Blanks at either end hide where the name starts or ends, and trailing dots are dropped by
  // Windows; a leading dot would hide the file.
  std::size_t first = 0;
  while (first < out.size() && blank_length(out, first) > 0) first += blank_length(out, first);
  out.erase(0, first);
  trim_trailing_blanks_and_dots(out);
  if (out.empty()) return std::string(kPlainFileName);
  if (out[0] == '.') out[0] = '_';
  // With its leading blanks gone, " C:x" reads as a path on drive C, which no folder joins.
  if (is_drive(out)) out[1] = '_';
#if defined(_WIN32)
  out = windows_file_name(out);
#endif
  return out;
}

namespace {

// Whether Windows opens a device for a name with this stem (the name up to its first dot):
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, and COM or LPT with one digit or superscript digit, in
// any case and with trailing spaces.
bool is_device_stem(std::string_view stem) {
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == device) return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

std::string windows_file_name(std::string_view plain_name) {
  std::string out(plain_name);
  for (char& c : out)
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
  for (auto it = out.rbegin(); it != out.rend() && (*it == '.' || *it == ' '); ++it) *it = '_';
  if (is_device_stem(std::string_view(out).substr(0, out.find('.')))) out.insert(0, 1, '_');
  return out;
}

std::size_t file_name_length(std::string_view name) {
#if defined(_WIN32)
  std::size_t units = 0;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(name, i, cp);
    units += len != 0 && cp >= 0x10000 ? 2 : 1;
    i += len == 0 ? 1 : len;
  }
  return units;
#else
  return name.size();
#endif
}

std::size_t max_file_name_length(std::string_view directory) {
  constexpr std::size_t kUsual = 255;
#if defined(_WIN32)
  // The program is not long-path aware, so the whole path stays within MAX_PATH (259 units and
  // the NUL): the folder, a separator and the name. A name is never cut below kLeast, where a
  // folder that deep fails on its own.
  constexpr std::size_t kWholePath = 259;
  constexpr std::size_t kLeast = 32;
  const std::size_t used = file_name_length(directory) + 1;
  return std::clamp(kWholePath > used ? kWholePath - used : 0, kLeast, kUsual);
#else
  // Some file systems take less (eCryptfs 143 bytes); none that we write to takes more than 255.
  const std::string folder = directory.empty() ? std::string(".") : std::string(directory);
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0) return kUsual;
  return std::min<std::size_t>(static_cast<std::size_t>(limit), kUsual);
#endif
}

std::string numbered_file_name(std::string_view name, unsigned n, std::size_t max_length) {
  const std::string number = n == 0 ? std::string() : " (" + std::to_string(n) + ")";
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string_view stem = name.substr(0, dot);
  std::string_view extension = name.substr(dot);
  const std::size_t tail = file_name_length(number) + file_name_length(extension);
  if (file_name_length(stem) + tail <= max_length) return std::string(stem) + number + std::string(extension);
  // Too long: the stem gives way, so the extension that says what the file is stays. An
  // "extension" that leaves the stem almost nothing is no extension and is cut like the rest.
  constexpr std::size_t kLeastStem = 8;
  if (tail + kLeastStem > max_length) {
    stem = name;
    extension = {};
  }
  const std::size_t room = max_length - std::min(max_length, file_name_length(number) + file_name_length(extension));
  // The longest run of whole characters from the start that fits, found in one pass: a name
  // may be 65535 bytes long and is cut once for every candidate.
  std::size_t cut = 0;
  for (std::size_t i = 0, used = 0; i < stem.size();) {
    char32_t cp = 0;
    const std::size_t len = std::max<std::size_t>(1, decode_utf8(stem, i, cp));
    used += file_name_length(stem.substr(i, len));
    if (used > room) break;
    i += len;
    cut = i;
  }
  std::string kept(stem.substr(0, cut));
  trim_trailing_blanks_and_dots(kept);
  if (kept.empty()) kept.push_back('_');
  return kept + number + std::string(extension);
}

Result<std::string> resolve_output_path(std::string_view directory, std::string_view file_name) {
  VORN_TRY_ASSIGN(std::string name, plain_file_name(file_name));
  std::string joined(directory);
#if defined(_WIN32)
  if (!joined.empty() && !is_separator(joined.back()) && !(joined.size() == 2 && is_drive(joined))) joined += '\\';
#else
  if (!joined.empty() && joined.back() != '/') joined += '/';
#endif
  joined += name;

  VORN_TRY(create_missing_directories(fs_path(joined).parent_path()));
  return joined;
}

}  // namespace vorn
