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

// Accepts `file_name` only as one plain name, joins it to `directory` with the native
// separator and creates the directory with its missing ancestors. `InvalidPath` or
// `PathTraversal` with the name as given, or `Io` when a folder cannot be made.
Result<std::string> resolve_output_path(std::string_view directory, std::string_view file_name);

}  // namespace vorn
