#pragma once

#include <string>

namespace vorn::platform {

// Whether the CNG key storage provider of that name opens and creates a persisted RSA machine
// key (never finalised, so nothing is stored). Every failure gives false.
bool can_create_persisted_key(const std::string& provider_name);

}  // namespace vorn::platform
