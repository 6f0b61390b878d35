#pragma once

#include <cstddef>
#include <cstdint>

// What each system's side gives the page-lock bookkeeping that both share (page_locks.cpp).
namespace vorn::platform::system_pages {

std::uintptr_t size();
// The system's own lock and unlock of whole pages; the bookkeeping holds its mutex meanwhile.
bool lock(void* address, std::size_t length);
void unlock(void* page, std::size_t length);

}  // namespace vorn::platform::system_pages
