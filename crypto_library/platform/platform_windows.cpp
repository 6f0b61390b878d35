#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/system_pages.h"
#include "platform/windows_text.h"

namespace vorn::platform {

namespace {

// A process may lock only as many pages as its minimum working set holds, a few dozen by
// default; the set grows by what is asked for, and the lock is tried once more.
bool grow_working_set(std::size_t length) {
  SIZE_T minimum = 0, maximum = 0;
  HANDLE self = ::GetCurrentProcess();
  if (!::GetProcessWorkingSetSize(self, &minimum, &maximum)) return false;
  const SIZE_T more = length + 2 * system_pages::size();
  return ::SetProcessWorkingSetSize(self, minimum + more, maximum > minimum + more ? maximum : minimum + 2 * more) != 0;
}

// Windows Error Reporting's exclusion of memory blocks from its dumps. Kernel32 has it from
// Windows 10 1703 on (Wine's has not), so it is looked up when first needed: an import would stop
// the library from loading where it is missing, and the lock does not depend on it.
struct ErrorReportExclusion {
  using Exclude = HRESULT(WINAPI*)(const void* address, DWORD size);
  using Include = HRESULT(WINAPI*)(const void* address);
  Exclude exclude = nullptr;
  Include include = nullptr;
};

const ErrorReportExclusion& error_report_exclusion() {
  static const ErrorReportExclusion functions = [] {
    ErrorReportExclusion found;
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
      found.exclude = reinterpret_cast<ErrorReportExclusion::Exclude>(
          reinterpret_cast<void*>(::GetProcAddress(kernel, "WerRegisterExcludedMemoryBlock")));
      found.include = reinterpret_cast<ErrorReportExclusion::Include>(
          reinterpret_cast<void*>(::GetProcAddress(kernel, "WerUnregisterExcludedMemoryBlock")));
    }
    if (!found.exclude || !found.include) found = {};
    return found;
  }();
  return functions;
}

}  // namespace

std::uintptr_t system_pages::size() {
  static const std::uintptr_t size = [] {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return static_cast<std::uintptr_t>(info.dwPageSize);
  }();
  return size;
}

bool system_pages::lock(void* address, std::size_t length) {
  if (::VirtualLock(address, length)) return true;
  return ::GetLastError() == ERROR_WORKING_SET_QUOTA && grow_working_set(length) && ::VirtualLock(address, length);
}

void system_pages::unlock(void* page, std::size_t length) { (void)::VirtualUnlock(page, static_cast<SIZE_T>(length)); }

// Blocks are registered by their start, one per page, so that each page goes back on its own.
void system_pages::keep_out_of_dumps(void* page, std::size_t length) {
  if (const auto exclude = error_report_exclusion().exclude) (void)exclude(page, static_cast<DWORD>(length));
}

void system_pages::return_to_dumps(void* page, std::size_t) {
  if (const auto include = error_report_exclusion().include) (void)include(page);
}

bool os_random(void* buffer, std::size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const ULONG piece = length > 0x40000000u ? 0x40000000u : static_cast<ULONG>(length);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    out += piece;
    length -= piece;
  }
  return true;
}

std::string system_error_message(int code) {
  char buffer[256];
  if (::strerror_s(buffer, sizeof buffer, code) != 0) return "Unknown error " + std::to_string(code);
  return buffer;
}

bool is_not_found_error(int code) { return code == ENOENT || code == ENOTDIR; }

Publish publish_staged_file(const std::string& staged_path, const std::string& target) {
  using Outcome = Publish::Outcome;
  std::optional<std::wstring> from = to_utf16(staged_path);
  std::optional<std::wstring> to = to_utf16(target);
  if (!from || !to) return {Outcome::Failed, EINVAL};
  // Without MOVEFILE_REPLACE_EXISTING the move refuses a taken name, file or folder alike.
  if (::MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_WRITE_THROUGH)) {
    return {Outcome::Published};
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return {Outcome::NameTaken};
  return {Outcome::Failed, errno_of(error)};
}

std::optional<std::wstring> to_utf16(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr,
                          nullptr);
  return narrow;
}

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EIO;
  }
}

}  // namespace vorn::platform
