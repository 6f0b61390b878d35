#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Data protection bound to the calling user (the stand-in for DPAPI): AES-256-GCM under a
// per-user 32-byte key kept in a key folder of that user (folder 0700, key file 0600).
namespace vorn::platform {

// The key folder of the calling user: $XDG_DATA_HOME/vorn, else ~/.local/share/vorn.
std::string default_user_key_folder();

// The key file of the folder when something is there that is not a usable key (a file of the
// wrong length, or one that cannot be read), so that a person can be told what to remove;
// nothing when the key is usable or absent.
std::optional<std::string> damaged_user_key_file(const std::string& key_folder);

// Seals the data under the user's key, creating the key on first use. Nothing when the key
// cannot be created or read.
std::optional<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> data,
                                                          const std::string& key_folder);
// Opens a blob from protect_for_user. Nothing when the key cannot be read or the blob does
// not open under it.
std::optional<std::vector<std::uint8_t>> unprotect_for_user(std::span<const std::uint8_t> blob,
                                                            const std::string& key_folder);

}  // namespace vorn::platform
