/*
 * Seals data for the calling user with AES-256-GCM under a 32-byte key read from a file in the
 * user's key folder. protect_for_user reads the key, or on first use creates the folder and then
 * the key, while unprotect_for_user and damaged_user_key_file only ever read it. A sealed blob is
 * a fresh 12-byte nonce, then ciphertext as long as the data, then a 16-byte tag. Each key copy
 * sits in a KeyHolder on the stack and is wiped when the call returns.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/platform.h"
#include "platform/user_protection.h"
#include "vault/secret.h"

namespace vorn::platform {
namespace {

// A blob is nonce, ciphertext and tag, so 6 bytes of data seal into 12 + 6 + 16 = 34 bytes.
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;
constexpr const char* kKeyFileName = "user-protection.key";

using UserKey = std::array<std::uint8_t, kKeyLength>;

// Wipes the key when it goes out of scope.
struct KeyHolder {
  UserKey key{};
  ~KeyHolder() { secure_zero(key.data(), key.size()); }
};

// Creates the path with the given mode. When a parent is missing (ENOENT), it makes that parent
// first with 0755, recursing up to an existing folder, then tries again. A path that already
// exists counts only if it is a folder. A path without a slash, or with only a leading one, gives
// false.
bool make_folder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  if (errno == EEXIST) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  if (errno != ENOENT) return false;
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return false;
  // Ancestors are ordinary folders; only the key folder itself is private.
  if (!make_folder(path.substr(0, slash), 0755)) return false;
  // EEXIST is accepted here so that a concurrent creator acting between the two mkdir calls does
  // not make this one fail.
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

bool read_key(const std::string& file, UserKey& key) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The buffer is one byte larger than a key, so a longer file is seen: reading 33 bytes means the
  // length is wrong.
  std::array<std::uint8_t, kKeyLength + 1> buffer{};
  std::size_t total = 0;
  while (total < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + total, buffer.size() - total);
    // An interrupted read is retried; an error or end of file ends the loop, and the byte count
    // then decides.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bool ok = total == kKeyLength;
  if (ok) std::copy_n(buffer.begin(), kKeyLength, key.begin());
  secure_zero(buffer.data(), buffer.size());
  return ok;
}

// The key appears under its name only when complete: it is written to a private temporary
// file and linked into place, so a concurrent first use reads either nothing or the whole key.
bool create_key(const std::string& folder, const std::string& file, UserKey& key) {
  if (!make_folder(folder, 0700)) return false;
  // The folder is made 0700 before any key bytes exist.
  if (!os_random(key.data(), key.size())) return false;
  std::string temp = folder + "/." + kKeyFileName + "-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  // The whole key must go out in one write and reach the disk before the link, so the key's name
  // never points at a short file.
  bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                 ::fsync(fd) == 0;
  ::close(fd);
  bool linked = written && ::link(temp.c_str(), file.c_str()) == 0;
  // errno is saved before unlink can change it.
  int link_error = errno;
  ::unlink(temp.c_str());
  if (linked) return true;
  // EEXIST means another caller linked first; its key is read and used, so both seal under one
  // key.
  return written && link_error == EEXIST && read_key(file, key);
}

// One routine serves both directions. Encryption reads the tag after the final step; decryption
// sets the expected tag first, so the final step fails on any mismatch. No additional data is
// authenticated. Empty input skips the update, and the final step writes at out + n.
bool aes_gcm(bool encrypt, const UserKey& key, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t length,
             std::uint8_t* out, std::uint8_t* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  return ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce, encrypt ? 1 : 0) == 1 &&
         (length == 0 || EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) == 1) &&
         (encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag) == 1) &&
         EVP_CipherFinal_ex(ctx.get(), out + n, &n) == 1 &&
         (!encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, tag) == 1);
}

}  // namespace

std::string default_user_key_folder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME counts only when it is absolute; a relative value falls through to the home
  // folder.
  if (data_home != nullptr && data_home[0] == '/') return std::string(data_home) + "/vorn";
  const char* home = std::getenv("HOME");
  std::string base;
  if (home != nullptr && home[0] != '\0') {
    base = home;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    base = pw->pw_dir;
  }
  // With neither HOME nor a passwd entry the base stays empty, and the result is
  // /.local/share/vorn.
  return base + "/.local/share/vorn";
}

std::optional<std::string> damaged_user_key_file(const std::string& key_folder) {
  const std::string file = key_folder + "/" + kKeyFileName;
  struct stat st {};
  // lstat does not follow a link, so a symbolic link at the key path fails S_ISREG and is
  // reported. A missing path, or any other lstat failure, reports nothing.
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  KeyHolder holder;
  if (S_ISREG(st.st_mode) && read_key(file, holder.key)) return std::nullopt;
  return file;
}

std::optional<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> data,
                                                          const std::string& key_folder) {
  const std::string file = key_folder + "/" + kKeyFileName;
  KeyHolder holder;
  // A key file of the wrong length fails read_key. create_key then finds the name taken and its
  // re-read fails too, so sealing gives nothing rather than replacing the file.
  if (!read_key(file, holder.key) && !create_key(key_folder, file, holder.key)) return std::nullopt;
  std::vector<std::uint8_t> blob(kNonceLength + data.size() + kTagLength);
  // A fresh random nonce is made for every blob and written at its front.
  if (!os_random(blob.data(), kNonceLength)) return std::nullopt;
  std::uint8_t* ciphertext = blob.data() + kNonceLength;
  if (!aes_gcm(true, holder.key, blob.data(), data.data(), data.size(), ciphertext, ciphertext + data.size())) {
    return std::nullopt;
  }
  return blob;
}

std::optional<std::vector<std::uint8_t>> unprotect_for_user(std::span<const std::uint8_t> blob,
                                                            const std::string& key_folder) {
  // Below 28 bytes a nonce and a tag do not fit; exactly 28 bytes open to empty data.
  if (blob.size() < kNonceLength + kTagLength) return std::nullopt;
  KeyHolder holder;
  // Opening only reads the key, so with no key nothing opens.
  if (!read_key(key_folder + "/" + kKeyFileName, holder.key)) return std::nullopt;
  std::size_t length = blob.size() - kNonceLength - kTagLength;
  std::vector<std::uint8_t> data(length);
  std::array<std::uint8_t, kTagLength> tag{};
  // The tag is copied out because aes_gcm takes a writable tag pointer.
  std::copy(blob.end() - kTagLength, blob.end(), tag.begin());
  if (!aes_gcm(false, holder.key, blob.data(), blob.data() + kNonceLength, length, data.data(), tag.data())) {
    return std::nullopt;
  }
  return data;
}

}  // namespace vorn::platform
