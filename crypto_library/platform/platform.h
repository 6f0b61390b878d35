#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The operating-system services the library needs, behind names of its own: on Windows
// VirtualLock with WerRegisterExcludedMemoryBlock, BCryptGenRandom and MoveFileExW; on POSIX
// mlock with madvise(MADV_DONTDUMP), getrandom and renameat2 stand in for them. Error codes are
// errno values on both.
namespace vorn::platform {

// Keeps the pages of [address, address + length) in memory and out of crash dumps. False when
// the system refuses the lock; a system that cannot leave pages out of its dumps does not make
// it fail. Locks nest per page: a page stays locked and out of dumps while any locked range
// still covers it.
bool lock_pages(void* address, std::size_t length);
// Undoes one lock_pages of the same range; a refusal is ignored by design.
void unlock_pages(void* address, std::size_t length);

// Fills the buffer from the operating system's cryptographic random source.
bool os_random(void* buffer, std::size_t length);

// The system's message for an error code, without the code.
std::string system_error_message(int code);
// Whether an error code means that a file, folder or volume was not found.
bool is_not_found_error(int code);

// What publish_staged_file did with the name.
struct Publish {
  enum class Outcome { Published, NameTaken, Failed } outcome;
  int error = 0;  // the system's error code when Failed
};

// Gives the closed file at `staged_path` the name `target`, but only while no entry of that
// name exists: an existing file is never replaced, whoever chose the name. NameTaken and Failed
// leave the staged file where it was.
Publish publish_staged_file(const std::string& staged_path, const std::string& target);

}  // namespace vorn::platform
