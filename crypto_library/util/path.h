#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"

namespace vorn {

// One component of a path under the Windows rules: both separators, drive, UNC, device and
// verbatim prefixes. Names come from other machines, so they are judged by these rules on
// every platform.
struct PathComponent {
  enum class Kind { Prefix, Root, CurrentDir, ParentDir, Normal };
  Kind kind;
  std::string text;
};

std::vector<PathComponent> windows_path_components(std::string_view path);

// The one plain file name that `file_name` stands for (trailing separators and "." parts
// dropped), or `InvalidPath` / `PathTraversal` with the name as given. Decides on the text
// alone; nothing on disk is looked at.
Result<std::string> plain_file_name(std::string_view file_name);

// The name a received file is saved under, from a plain name (plain_file_name) that someone
// else chose: never hidden (a leading "." becomes "_"), and every control character,
// bidirectional formatting character, character drawn as a slash or backslash and byte that is
// not UTF-8 becomes "_", so the name shows as what it is. Runs of blanks become one, blanks at
// either end and trailing dots go, and a name left blank becomes kPlainFileName. On Windows it
// is also a name that the file system keeps as given (windows_file_name).
std::string download_file_name(std::string_view plain_name);

// A name that Windows stores as an ordinary file of that name, as browsers save downloads: each
// of <>:"|?* becomes "_" (":" would name an alternate data stream), trailing dots and spaces,
// which Windows drops, become "_", and a device stem (CON, nul.txt, COM1, LPT9.log, ...) gets "_"
// in front. Other names pass unchanged; the result maps to itself.
std::string windows_file_name(std::string_view plain_name);

// The name given to a received file whose own name is blank.
inline constexpr std::string_view kPlainFileName = "download";

// How long a file name is as the platform's file systems count it: UTF-16 units on Windows,
// bytes elsewhere.
std::size_t file_name_length(std::string_view name);

// The longest file name (file_name_length) that can be made in `directory`: on Windows 255
// units, less where the whole path would pass MAX_PATH; elsewhere the folder's own limit (at
// most 255 bytes).
std::size_t max_file_name_length(std::string_view directory);

// The n-th free-name candidate for `name`: the name itself for 0, else the number in brackets
// before the extension ("report (1).pdf", "notes (2)"), no longer than `max_length`: a longer
// one loses the end of its stem, whole characters at a time, and keeps its extension.
std::string numbered_file_name(std::string_view name, unsigned n, std::size_t max_length = std::string_view::npos);

// Accepts `file_name` only as one plain name (plain_file_name), joins it to `directory` with the native
// separator and creates the directory with its missing ancestors. `InvalidPath` or
// `PathTraversal` with the name as given, or `Io` when a folder cannot be made.
Result<std::string> resolve_output_path(std::string_view directory, std::string_view file_name);

}  // namespace vorn
