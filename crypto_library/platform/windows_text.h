#pragma once

#include <windows.h>

#include <optional>
#include <string>

// Text and error conversions shared by the Windows side of the platform layer.
namespace vorn::platform {

// UTF-8 to the UTF-16 the system's W calls take; nothing for text that is not UTF-8.
std::optional<std::wstring> to_utf16(const std::string& text);
std::string to_utf8(const std::wstring& text);
// The errno value that stands for a system error code, so I/O errors keep one code space.
int errno_of(DWORD error);

}  // namespace vorn::platform
