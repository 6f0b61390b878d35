/*
 * Carries out the file-system calls on Windows by turning UTF-8 paths into UTF-16 for CreateFileW
 * and related Win32 calls. Handles are then wrapped in CRT descriptors, so reads, writes and
 * closes go through _read, _write and _close. Win32 errors become errno values through errno_of,
 * and a path that is not valid UTF-8 gives EINVAL. Each read or write moves at most 1 GiB, so
 * callers loop on the counts returned.
 */
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/file_system.h"
#include "platform/windows_text.h"

namespace vorn::platform {
namespace {

// The CRT's read and write take an unsigned int count.
constexpr std::size_t kLargestTransfer = 1u << 30;

// FileDispositionInfoEx (Windows 10 1709), named only for newer targets by the headers.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Every CreateFileW in this file shares all three rights, so these handles do not stop others from
// reading, writing or deleting the same file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Turns the thread's last Win32 error into errno; every caller here ignores the false it returns.
bool set_errno_from_last_error() {
  errno = errno_of(::GetLastError());
  return false;
}

}  // namespace

int open_file(const std::string& path, int flags, int mode) {
  std::optional<std::wstring> wide = to_utf16(path);
  if (!wide) {
    errno = EINVAL;
    return -1;
  }
  DWORD access = 0;
  // O_RDONLY is 0 in the CRT, so any value other than write-only or read-write falls through to
  // read access.
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY:
      access = GENERIC_WRITE;
      break;
    case O_RDWR:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      access = GENERIC_READ;
      break;
  }
  DWORD disposition = OPEN_EXISTING;
  // Exclusive creation is checked first, so O_CREAT|O_EXCL|O_TRUNC gives CREATE_NEW; O_TRUNC
  // without O_CREAT truncates only a file that already exists.
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    disposition = CREATE_NEW;
  } else if ((flags & O_CREAT) && (flags & O_TRUNC)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & O_CREAT) {
    disposition = OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  // A new file's access follows its folder's; only a mode without any write bit is kept, as
  // the read-only attribute.
  DWORD attributes = (flags & O_CREAT) && (mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  // Other handles may read, write and delete meanwhile, as on POSIX.
  HANDLE handle = ::CreateFileW(wide->c_str(), access, kShareAll, nullptr, disposition, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    set_errno_from_last_error();
    return -1;
  }
  // The CRT descriptor gets the same access bits and takes over the handle, so close_file closes
  // both; _O_BINARY stops newline translation.
  int crt_flags = _O_BINARY | _O_NOINHERIT | (flags & (O_RDONLY | O_WRONLY | O_RDWR));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), crt_flags);
  // When the CRT has no free descriptor, nothing else holds the handle, so it is closed here and
  // EMFILE is reported.
  if (fd < 0) {
    ::CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

std::optional<FileStatus> file_status(const std::string& path) {
  std::optional<std::wstring> wide = to_utf16(path);
  if (!wide) {
    errno = EINVAL;
    return std::nullopt;
  }
  // Opening for attributes only works on folders too and on files others hold open.
  HANDLE handle = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = ::GetFileInformationByHandle(handle, &info) != 0;
    // The error is read before CloseHandle, which could overwrite the thread's last error.
    DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (!ok) {
      errno = errno_of(error);
      return std::nullopt;
    }
    // Each 64-bit value joins two halves; for example nFileSizeHigh 1 and nFileSizeLow 16 give
    // 4294967312 bytes.
    return FileStatus{(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  }
  // This route by path gives only the size and the folder flag; volume and index stay 0.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
    set_errno_from_last_error();
    return std::nullopt;
  }
  return FileStatus{(static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                    (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, 0, 0};
}

std::optional<std::uint64_t> open_file_size(int fd) {
  // _get_osfhandle gives INVALID_HANDLE_VALUE for a descriptor that is not open.
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  LARGE_INTEGER size{};
  if (handle == INVALID_HANDLE_VALUE || !::GetFileSizeEx(handle, &size)) {
    set_errno_from_last_error();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

long long read_some(int fd, void* out, std::size_t length) {
  // A request for 3 GiB reads at most 1073741824 bytes; the caller loops on the count returned.
  return ::_read(fd, out, static_cast<unsigned>(std::min(length, kLargestTransfer)));
}

long long write_some(int fd, const void* data, std::size_t length) {
  return ::_write(fd, data, static_cast<unsigned>(std::min(length, kLargestTransfer)));
}

long long write_some_at(int fd, const void* data, std::size_t length, std::uint64_t offset) {
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  // The 64-bit offset is split into halves; for example, offset 4294967306 gives Offset 10 and
  // OffsetHigh 1.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  if (handle == INVALID_HANDLE_VALUE ||
      !::WriteFile(handle, data, static_cast<DWORD>(std::min(length, kLargestTransfer)), &written, &at)) {
    set_errno_from_last_error();
    return -1;
  }
  return written;
}

void close_file(int fd) { ::_close(fd); }

int make_directory(const std::string& path) {
  std::optional<std::wstring> wide = to_utf16(path);
  if (!wide) return EINVAL;
  // The failure goes through errno_of, so an existing folder gives EEXIST and a missing parent
  // gives ENOENT.
  return ::CreateDirectoryW(wide->c_str(), nullptr) ? 0 : errno_of(::GetLastError());
}

void delete_file(const std::string& path) {
  std::optional<std::wstring> wide = to_utf16(path);
  // Only ERROR_ACCESS_DENIED takes the handle route; success, a path that is not UTF-8 or any
  // other error returns at once.
  if (!wide || ::DeleteFileW(wide->c_str()) || ::GetLastError() != ERROR_ACCESS_DENIED) return;
  HANDLE handle = ::CreateFileW(wide->c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  FILE_DISPOSITION_INFO_EX disposition{};
  // With POSIX semantics the name goes away when this handle closes, even while other handles keep
  // the file open; the last flag deletes without changing the attribute.
  disposition.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                      FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
  if (!::SetFileInformationByHandle(handle, kFileDispositionInfoEx, &disposition, sizeof disposition)) {
    // Systems before Windows 10 1809 (and Wine) lack that disposition: the same handle takes
    // the attribute away first, then deletes.
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
      basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      // SetFileInformationByHandle reads an attribute value of zero as "leave unchanged", so a
      // file whose only attribute was read-only gets FILE_ATTRIBUTE_NORMAL instead.
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      FILE_DISPOSITION_INFO plain{TRUE};
      // The delete is asked for only once the attribute is cleared, because the plain disposition
      // refuses a read-only file.
      if (::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic))
        (void)::SetFileInformationByHandle(handle, FileDispositionInfo, &plain, sizeof plain);
    }
  }
  ::CloseHandle(handle);
}

}  // namespace vorn::platform
