#pragma once

#include <cstddef>
#include <cstdint>

// What each system's side gives the page-lock bookkeeping that both share (page_locks.cpp).
namespace vorn::platform::system_pages {

std::uintptr_t size();
// The system's own lock and unlock of whole pages; the bookkeeping holds its mutex meanwhile.
bool lock(void* address, std::size_t length);
void unlock(void* page, std::size_t length);
// Leaves whole pages out of the process's crash dumps (core files, error reports) and puts them
// back. Where the system cannot, the pages stay in the dumps: the lock alone still holds.
void keep_out_of_dumps(void* page, std::size_t length);
void return_to_dumps(void* page, std::size_t length);

}  // namespace vorn::platform::system_pages
