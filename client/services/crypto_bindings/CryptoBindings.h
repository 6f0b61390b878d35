#pragma once

// The application's only door into vorn_crypto_ffi. Every native call runs on one dedicated
// thread (the crypto strand), one at a time and in submission order; the asynchronous operations
// resume their caller on the caller's thread once the strand is done.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

class QLibrary;

namespace palvex {

class VornCryptoException : public std::exception {
 public:
  VornCryptoException(QString message, int32_t errorCode);

  const QString& message() const { return message_; }
  int32_t errorCode() const { return errorCode_; }
  // "VornCryptoException(<code>): <message>", shared by every subclass.
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString message_;
  int32_t errorCode_;
  std::string what_;
};

#define PALVEX_CRYPTO_EXCEPTION(Name)               \
  class Name : public VornCryptoException {         \
   public:                                          \
    using VornCryptoException::VornCryptoException; \
  };
PALVEX_CRYPTO_EXCEPTION(CryptoArgumentException)
PALVEX_CRYPTO_EXCEPTION(CryptoFileNotFoundException)
PALVEX_CRYPTO_EXCEPTION(CryptoOperationException)
PALVEX_CRYPTO_EXCEPTION(CryptoIdentityNotFoundException)
PALVEX_CRYPTO_EXCEPTION(CryptoIdentityStateException)
PALVEX_CRYPTO_EXCEPTION(CryptoIntegrityException)
PALVEX_CRYPTO_EXCEPTION(CryptoKemException)
PALVEX_CRYPTO_EXCEPTION(CryptoPlatformException)
PALVEX_CRYPTO_EXCEPTION(CryptoInternalException)
#undef PALVEX_CRYPTO_EXCEPTION

// The library file could not be loaded, or lacks an entry point. Carries the platform's text.
class CryptoLibraryLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Identity {
  QString id;
  QString publicKey;
  // Leaves the key out on purpose: this text ends up in logs and error reports.
  QString toString() const { return QStringLiteral("Identity(id: ") + id + QStringLiteral(")"); }
};

struct EncryptedFile {
  QString scrt;
  QString hyb;
  QString toString() const {
    return QStringLiteral("EncryptedFile(scrt: ") + scrt + QStringLiteral(", hyb: ") + hyb + QStringLiteral(")");
  }
};

struct DecryptedFile {
  QString path;
  QString toString() const { return QStringLiteral("DecryptedFile(path: ") + path + QStringLiteral(")"); }
};

// Builds the exception whose class the result code selects (the base class for unknown codes).
std::exception_ptr cryptoExceptionForCode(int32_t result, const QString& message);
[[noreturn]] void throwCryptoException(int32_t result, const QString& message);

// The opened library and its lazily bound entry points. Used only on the crypto strand.
class CryptoBindings {
 public:
  using InitFn = int32_t (*)();
  using LastErrorFn = char* (*)();
  using FreeStringFn = void (*)(char*);
  using RegisterIdentityFn = int32_t (*)(const char*, char**);
  using GetPublicKeyFn = int32_t (*)(const char*, char**);
  using EncryptFn = int32_t (*)(const char*, const char*, const char*, char**, char**);
  using DecryptFn = int32_t (*)(const char*, const char*, const char*, const char*, char**);
  using DestroyIdentityFn = int32_t (*)(const char*);
  // Sealing and opening for the user alike: bytes and length in, a library buffer and its length out.
  using UserBlobFn = int32_t (*)(const uint8_t*, size_t, uint8_t**, size_t*);
  using FreeBytesFn = void (*)(uint8_t*);

  explicit CryptoBindings(std::unique_ptr<QLibrary> library);
  ~CryptoBindings();
  CryptoBindings(const CryptoBindings&) = delete;
  CryptoBindings& operator=(const CryptoBindings&) = delete;

  InitFn vornInit() { return bind(init_, "vorn_init"); }
  LastErrorFn vornLastError() { return bind(lastError_, "vorn_last_error"); }
  FreeStringFn vornFreeString() { return bind(freeString_, "vorn_free_string"); }
  RegisterIdentityFn vornRegisterIdentity() { return bind(registerIdentity_, "vorn_register_identity"); }
  GetPublicKeyFn vornGetPublicKey() { return bind(getPublicKey_, "vorn_get_public_key"); }
  EncryptFn vornEncrypt() { return bind(encrypt_, "vorn_encrypt"); }
  DecryptFn vornDecrypt() { return bind(decrypt_, "vorn_decrypt"); }
  DestroyIdentityFn vornDestroyIdentity() { return bind(destroyIdentity_, "vorn_destroy_identity"); }
  UserBlobFn vornSealForUser() { return bind(sealForUser_, "vorn_seal_for_user"); }
  UserBlobFn vornOpenForUser() { return bind(openForUser_, "vorn_open_for_user"); }
  FreeBytesFn vornFreeBytes() { return bind(freeBytes_, "vorn_free_bytes"); }

  // Copies the library string, then hands it back to the library. Null gives "".
  QString takeNativeString(char* text);
  // Copies the library buffer, then hands it back to the library, which wipes it. Null gives "".
  QByteArray takeNativeBytes(uint8_t* bytes, size_t length);
  // The message for a failure that just happened: the last-error text, or "Unknown error".
  QString lastCryptoErrorMessage();
  [[noreturn]] void raiseFromCode(int32_t result);

 private:
  template <typename Fn>
  Fn bind(Fn& slot, const char* name) {
    if (!slot) {
      slot = reinterpret_cast<Fn>(resolve(name));
    }
    return slot;
  }
  void* resolve(const char* name);

  std::unique_ptr<QLibrary> library_;
  InitFn init_ = nullptr;
  LastErrorFn lastError_ = nullptr;
  FreeStringFn freeString_ = nullptr;
  RegisterIdentityFn registerIdentity_ = nullptr;
  GetPublicKeyFn getPublicKey_ = nullptr;
  EncryptFn encrypt_ = nullptr;
  DecryptFn decrypt_ = nullptr;
  DestroyIdentityFn destroyIdentity_ = nullptr;
  UserBlobFn sealForUser_ = nullptr;
  UserBlobFn openForUser_ = nullptr;
  FreeBytesFn freeBytes_ = nullptr;
};

// The process-wide bindings, opening the library on first use. A failed open keeps nothing, so
// the next use tries again. Call only on the crypto strand.
CryptoBindings& sharedBindings();

// Loads the library: beside the program first, then by the platform's search order.
std::unique_ptr<QLibrary> openCryptoLibrary();

// Start-up: binds and calls vorn_init, blocking the calling thread until the strand is done.
void initCryptoLibrary();

QCoro::Task<Identity> registerIdentity(QString identityId);
QCoro::Task<QString> getPublicKey(QString identityId);
QCoro::Task<bool> hasIdentity(QString identityId);
QCoro::Task<EncryptedFile> encryptFile(QString recipientPublicKey, QString inputPath, QString outputFolder);
QCoro::Task<DecryptedFile> decryptFile(QString scrtPath, QString hybPath, QString identityId, QString outputFolder);
QCoro::Task<void> destroyIdentity(QString identityId);

// Seal data so that only the current user opens it again (the platform's data protection, as
// the library provides it), and open such a blob. They block the calling thread until the strand
// has run them, behind any job queued before: for callers that cannot wait asynchronously, such
// as a cookie jar saving as the program quits. Throw VornCryptoException or CryptoLibraryLoadError.
QByteArray sealForUser(const QByteArray& data);
QByteArray openForUser(const QByteArray& blob);

namespace testing {
// Points the bindings at another library file and forgets the opened one. Tests only.
void useCryptoLibraryFile(const QString& path);
}  // namespace testing

}  // namespace palvex
