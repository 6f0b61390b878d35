// The file entry points as the application reaches them: looked up by name in the shared
// library, which holds its own registry and last-error slot.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "hybrid_test_support.h"

namespace vorn {
namespace {

using namespace hybrid_testing;

#if defined(_WIN32)
// Found by its bare name, as the program finds it: beside the test program.
class SharedLibrary {
 public:
  SharedLibrary() : handle_(::LoadLibraryW(L"vorn_crypto_ffi.dll")) {}
  ~SharedLibrary() {
    if (handle_) ::FreeLibrary(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  std::string error() const { return "LoadLibrary failed with " + std::to_string(::GetLastError()); }
  template <class F>
  F* get(const char* name) const {
    // GetProcAddress returns a FARPROC, so it is cast through void* to the requested function
    // type. The result is null when the library exports no such name.
    return reinterpret_cast<F*>(reinterpret_cast<void*>(::GetProcAddress(handle_, name)));
  }

 private:
  HMODULE handle_;
};
#else
class SharedLibrary {
 public:
  // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than at
  // the first call. RTLD_LOCAL keeps the library's symbols from resolving symbols in libraries
  // loaded later.
  SharedLibrary() : handle_(::dlopen(VORN_FFI_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
  ~SharedLibrary() {
    if (handle_) ::dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  // Describes the most recent dlopen or dlsym failure on this thread.
  std::string error() const { return ::dlerror(); }
  template <class F>
  F* get(const char* name) const {
    return reinterpret_cast<F*>(::dlsym(handle_, name));
  }

 private:
  void* handle_;
};
#endif

TEST(HybridSharedLibrary, RoundTripThroughTheExportedEntryPoints) {
  SharedLibrary lib;
  ASSERT_TRUE(lib.loaded()) << lib.error();
  // decltype of the header declaration gives the exact function type. A signature change in the
  // header therefore changes the pointer type as well.
  auto* register_identity = lib.get<decltype(vorn_register_identity)>("vorn_register_identity");
  auto* encrypt_fn = lib.get<decltype(vorn_encrypt)>("vorn_encrypt");
  auto* decrypt_fn = lib.get<decltype(vorn_decrypt)>("vorn_decrypt");
  auto* destroy = lib.get<decltype(vorn_destroy_identity)>("vorn_destroy_identity");
  auto* last_error_fn = lib.get<decltype(vorn_last_error)>("vorn_last_error");
  auto* free_string = lib.get<decltype(vorn_free_string)>("vorn_free_string");
  ASSERT_TRUE(register_identity && encrypt_fn && decrypt_fn && destroy && last_error_fn && free_string);
  // Memory allocated inside the library is released through the library's own vorn_free_string. A
  // null result becomes "".
  auto take = [&](char* text) {
    std::string out = text ? text : "";
    free_string(text);
    return out;
  };

  TempDir dir;
  // Three bytes past CHUNK_SIZE, so the input does not end on a CHUNK_SIZE boundary.
  Bytes plain = pattern_bytes(CHUNK_SIZE + 3);
  write_bytes(dir / "shared.bin", plain);
  char* key = nullptr;
  ASSERT_EQ(register_identity("shared-library-transfer", &key), 0);
  std::string key_text = take(key);

  char* scrt = nullptr;
  char* hyb = nullptr;
  // Encryption writes both files into the enc folder and returns their paths through scrt and hyb.
  ASSERT_EQ(encrypt_fn(key_text.c_str(), (dir / "shared.bin").c_str(), (dir / "enc").c_str(), &scrt, &hyb), 0);
  std::string scrt_path = take(scrt), hyb_path = take(hyb);

  char* out = nullptr;
  ASSERT_EQ(decrypt_fn(scrt_path.c_str(), hyb_path.c_str(), "shared-library-transfer", (dir / "out").c_str(), &out), 0)
      << take(last_error_fn());
  // TempDir's operator/ yields the separators the library writes, so the two paths compare equal.
  EXPECT_EQ(take(out), dir / "out/shared.bin");
  EXPECT_EQ(read_bytes(dir / "out/shared.bin"), plain);

  // Decryption has already consumed the identity, so destroying it reports code 4 and sets the
  // last error.
  EXPECT_EQ(destroy("shared-library-transfer"), 4);
  EXPECT_EQ(take(last_error_fn()), "Identity not found: shared-library-transfer");
  // "-" is not valid base64 key text, so the call fails with code 9.
  EXPECT_EQ(encrypt_fn("-", (dir / "shared.bin").c_str(), (dir / "enc").c_str(), &scrt, &hyb), 9);
  EXPECT_EQ(take(last_error_fn()), "Internal error: invalid base64 character");
}

}  // namespace
}  // namespace vorn
