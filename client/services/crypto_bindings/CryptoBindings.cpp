/*
 * Loads the native crypto library once per process and turns each of its C entry points into a
 * Qt-typed call that runs on a pool with a single thread. Each operation copies its text arguments
 * into UTF-8 buffers, calls the bound function with out cells, and on a nonzero result raises the
 * exception class its code selects, carrying the library's last-error text. Strings and buffers
 * the library hands out are copied, then given back to the library's own free functions. The
 * shared bindings, the library override and the mutex guarding both live in function statics.
 */
#include "crypto_bindings/CryptoBindings.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QThreadPool>
#include <cstring>

#include "crypto_bindings/CryptoStrand.h"

namespace palvex {

namespace {

// A base name without prefix or suffix, so QLibrary tries the platform's own file naming when it
// loads.
const char kLibraryBaseName[] = "vorn_crypto_ffi";

// Guards both the shared instance and the override path, so a test switching libraries cannot
// interleave with a first open.
std::mutex& bindingsMutex() {
  static std::mutex m;
  return m;
}
std::unique_ptr<CryptoBindings>& bindingsInstance() {
  static std::unique_ptr<CryptoBindings> instance;
  return instance;
}
QString& libraryOverride() {
  static QString path;
  return path;
}

// The operations hand their lambda to onCryptoStrand from plain functions: g++ 12 destroys the
// captures twice when a capturing lambda is created inside a co_await expression.

// Caller-owned NUL-terminated UTF-8 copy of a text argument; released by its destructor on every
// path out of the call.
class ArgBuffer {
 public:
  // toUtf8 gives a buffer whose constData ends in a NUL, which is what the C entry points read.
  explicit ArgBuffer(const QString& text) : bytes_(text.toUtf8()) {}
  const char* get() const { return bytes_.constData(); }

 private:
  QByteArray bytes_;
};

// One pointer-sized out cell, zero until the library stores into it.
struct OutCell {
  // Left null when the library fails before storing, so takeNativeString then gives an empty
  // string.
  char* value = nullptr;
  char** get() { return &value; }
};

}  // namespace

// The what() text is built once here, so the pointer what() returns stays valid for the
// exception's life.
VornCryptoException::VornCryptoException(QString message, int32_t errorCode)
    : message_(std::move(message)), errorCode_(errorCode), what_(toString().toStdString()) {}

QString VornCryptoException::toString() const {
  return QStringLiteral("VornCryptoException(") + QString::number(errorCode_) + QStringLiteral("): ") + message_;
}

// Codes 1 to 9 each select their own subclass; any other value, including 0 or a negative one,
// gets the base class.
std::exception_ptr cryptoExceptionForCode(int32_t result, const QString& message) {
  switch (result) {
    case 1:
      return std::make_exception_ptr(CryptoArgumentException(message, result));
    case 2:
      return std::make_exception_ptr(CryptoFileNotFoundException(message, result));
    case 3:
      return std::make_exception_ptr(CryptoOperationException(message, result));
    case 4:
      return std::make_exception_ptr(CryptoIdentityNotFoundException(message, result));
    case 5:
      return std::make_exception_ptr(CryptoIdentityStateException(message, result));
    case 6:
      return std::make_exception_ptr(CryptoIntegrityException(message, result));
    case 7:
      return std::make_exception_ptr(CryptoKemException(message, result));
    case 8:
      return std::make_exception_ptr(CryptoPlatformException(message, result));
    case 9:
      return std::make_exception_ptr(CryptoInternalException(message, result));
    default:
      return std::make_exception_ptr(VornCryptoException(message, result));
  }
}

void throwCryptoException(int32_t result, const QString& message) {
  std::rethrow_exception(cryptoExceptionForCode(result, message));
}

CryptoBindings::CryptoBindings(std::unique_ptr<QLibrary> library) : library_(std::move(library)) {}

// The library is never unloaded: its identities and page-locked secrets live for the process.
CryptoBindings::~CryptoBindings() = default;

// Throws before bind assigns its slot, so a missing symbol is looked up again on the next call.
void* CryptoBindings::resolve(const char* name) {
  auto fn = library_->resolve(name);
  if (!fn) {
    throw CryptoLibraryLoadError(library_->errorString().toStdString());
  }
  return reinterpret_cast<void*>(fn);
}

// The copy is taken before the free, since the text must not be read once the library has it back.
QString CryptoBindings::takeNativeString(char* text) {
  if (!text) {
    return QString();
  }
  const QString copy = QString::fromUtf8(text, qsizetype(std::strlen(text)));
  vornFreeString()(text);
  return copy;
}

// A null buffer gives an empty array whatever length was reported.
QByteArray CryptoBindings::takeNativeBytes(uint8_t* bytes, size_t length) {
  if (!bytes) {
    return QByteArray();
  }
  const QByteArray copy(reinterpret_cast<const char*>(bytes), qsizetype(length));
  vornFreeBytes()(bytes);
  return copy;
}

// Binding vorn_last_error can itself throw CryptoLibraryLoadError, which then replaces the coded
// failure.
QString CryptoBindings::lastCryptoErrorMessage() {
  char* text = vornLastError()();
  if (!text) {
    return QStringLiteral("Unknown error");
  }
  return takeNativeString(text);
}

void CryptoBindings::raiseFromCode(int32_t result) { throwCryptoException(result, lastCryptoErrorMessage()); }

// An override is the only candidate when set; otherwise the program's folder, then the installed
// lib folder, then the bare name. Without a QCoreApplication only the bare name is tried.
std::unique_ptr<QLibrary> openCryptoLibrary() {
  QStringList candidates;
  if (!libraryOverride().isEmpty()) {
    candidates << libraryOverride();
  } else {
    if (QCoreApplication::instance()) {
      const QDir programDir(QCoreApplication::applicationDirPath());
      candidates << programDir.filePath(QLatin1String(kLibraryBaseName));
#ifdef PALVEX_BINDIR_TO_LIBDIR
      // An installed tree keeps the library in its lib folder; found relative to the
      // program, the tree still works after being moved or unpacked anywhere.
      candidates << QDir(programDir.filePath(QStringLiteral(PALVEX_BINDIR_TO_LIBDIR)))
                        .filePath(QLatin1String(kLibraryBaseName));
#endif
    }
    candidates << QLatin1String(kLibraryBaseName);
  }
  QString errors;
  for (const QString& name : candidates) {
    auto library = std::make_unique<QLibrary>(name);
    if (library->load()) {
      return library;
    }
    // Only the last candidate's error text survives into the thrown message.
    errors = library->errorString();
  }
  throw CryptoLibraryLoadError(errors.toStdString());
}

// If openCryptoLibrary throws, instance stays null, so the next call opens again.
CryptoBindings& sharedBindings() {
  std::lock_guard lock(bindingsMutex());
  auto& instance = bindingsInstance();
  if (!instance) {
    instance = std::make_unique<CryptoBindings>(openCryptoLibrary());
  }
  return *instance;
}

// One thread runs jobs strictly one after another, and a negative expiry keeps that thread alive,
// so every native call happens on the same thread.
QThreadPool& cryptoStrand() {
  // Deliberately never destroyed: a job may still be finishing while statics are torn down.
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(1);
    p->setExpiryTimeout(-1);
    return p;
  }();
  return *pool;
}

// Blocks the caller until vorn_init has run on the strand; a nonzero result raises the matching
// exception there.
void initCryptoLibrary() {
  runOnCryptoStrandAndWait([] {
    auto& bindings = sharedBindings();
    const int32_t result = bindings.vornInit()();
    if (result != 0) {
      bindings.raiseFromCode(result);
    }
  });
}

// The id is captured by value, so the job owns its copy once the caller's frame has moved on; the
// returned Identity pairs that id with the key the library wrote.
QCoro::Task<Identity> registerIdentity(QString identityId) {
  return onCryptoStrand([identityId] {
    auto& bindings = sharedBindings();
    ArgBuffer id(identityId);
    OutCell key;
    const int32_t result = bindings.vornRegisterIdentity()(id.get(), key.get());
    if (result != 0) {
      bindings.raiseFromCode(result);
    }
    return Identity{identityId, bindings.takeNativeString(key.value)};
  });
}

namespace {
// Shared by getPublicKey and hasIdentity so both make the same native call.
QString publicKeyOnStrand(const QString& identityId) {
  auto& bindings = sharedBindings();
  ArgBuffer id(identityId);
  OutCell key;
  const int32_t result = bindings.vornGetPublicKey()(id.get(), key.get());
  if (result != 0) {
    bindings.raiseFromCode(result);
  }
  return bindings.takeNativeString(key.value);
}
}  // namespace

QCoro::Task<QString> getPublicKey(QString identityId) {
  return onCryptoStrand([identityId] { return publicKeyOnStrand(identityId); });
}

// Only CryptoIdentityNotFoundException, code 4, becomes false; every other failure, load errors
// included, still propagates.
QCoro::Task<bool> hasIdentity(QString identityId) {
  return onCryptoStrand([identityId] {
    try {
      publicKeyOnStrand(identityId);
      return true;
    } catch (const CryptoIdentityNotFoundException&) {
      return false;
    }
  });
}

// Both out cells are read only after a zero result, so a failure never reaches takeNativeString.
QCoro::Task<EncryptedFile> encryptFile(QString recipientPublicKey, QString inputPath, QString outputFolder) {
  return onCryptoStrand([recipientPublicKey, inputPath, outputFolder] {
    auto& bindings = sharedBindings();
    ArgBuffer key(recipientPublicKey);
    ArgBuffer input(inputPath);
    ArgBuffer folder(outputFolder);
    OutCell scrt;
    OutCell hyb;
    const int32_t result = bindings.vornEncrypt()(key.get(), input.get(), folder.get(), scrt.get(), hyb.get());
    if (result != 0) {
      bindings.raiseFromCode(result);
    }
    EncryptedFile file;
    file.scrt = bindings.takeNativeString(scrt.value);
    file.hyb = bindings.takeNativeString(hyb.value);
    return file;
  });
}

QCoro::Task<DecryptedFile> decryptFile(QString scrtPath, QString hybPath, QString identityId, QString outputFolder) {
  return onCryptoStrand([scrtPath, hybPath, identityId, outputFolder] {
    auto& bindings = sharedBindings();
    ArgBuffer scrt(scrtPath);
    ArgBuffer hyb(hybPath);
    ArgBuffer id(identityId);
    ArgBuffer folder(outputFolder);
    OutCell path;
    const int32_t result = bindings.vornDecrypt()(scrt.get(), hyb.get(), id.get(), folder.get(), path.get());
    if (result != 0) {
      bindings.raiseFromCode(result);
    }
    return DecryptedFile{bindings.takeNativeString(path.value)};
  });
}

QCoro::Task<void> destroyIdentity(QString identityId) {
  return onCryptoStrand([identityId] {
    auto& bindings = sharedBindings();
    ArgBuffer id(identityId);
    const int32_t result = bindings.vornDestroyIdentity()(id.get());
    if (result != 0) {
      bindings.raiseFromCode(result);
    }
  });
}

namespace {
// The pointer to member picks which user-blob entry point to bind, so sealing and opening share
// one body.
QByteArray sealOrOpenOnStrand(CryptoBindings::UserBlobFn (CryptoBindings::*entryPoint)(), const QByteArray& input) {
  auto& bindings = sharedBindings();
  const auto fn = (bindings.*entryPoint)();
  // Bound before the call, so a library without it fails before it hands out a buffer.
  bindings.vornFreeBytes();
  // Null and zero until the library fills them, so an untouched pair gives an empty array.
  uint8_t* output = nullptr;
  size_t length = 0;
  const int32_t result =
      fn(reinterpret_cast<const uint8_t*>(input.constData()), size_t(input.size()), &output, &length);
  if (result != 0) {
    bindings.raiseFromCode(result);
  }
  return bindings.takeNativeBytes(output, length);
}
}  // namespace

// The caller waits for the job, so the job reads the caller's bytes in place: no second copy of a
// secret is left for the caller to miss when it wipes its own.
QByteArray sealForUser(const QByteArray& data) {
  return runOnCryptoStrandAndWait([&data] { return sealOrOpenOnStrand(&CryptoBindings::vornSealForUser, data); });
}

QByteArray openForUser(const QByteArray& blob) {
  return runOnCryptoStrandAndWait([&blob] { return sealOrOpenOnStrand(&CryptoBindings::vornOpenForUser, blob); });
}

namespace testing {
// Runs as a strand job so the reset cannot happen while another job is using the bindings; the
// caller then waits for it.
void useCryptoLibraryFile(const QString& path) {
  auto done = submitToCryptoStrand([path] {
    std::lock_guard lock(bindingsMutex());
    libraryOverride() = path;
    // The next sharedBindings call opens the library again, using the new path.
    bindingsInstance().reset();
  });
  done.waitForFinished();
}
}  // namespace testing

}  // namespace palvex
