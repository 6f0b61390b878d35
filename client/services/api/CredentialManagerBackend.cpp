#include "api/TokenStore.h"

#if defined(Q_OS_WIN)

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include <QByteArray>
#include <string>

namespace palvex {

namespace {

std::wstring targetName(const QString& service, const QString& key) {
  return (service + QLatin1Char('/') + key).toStdWString();
}

// What one credential keeps since Windows Vista. mingw-w64's wincred.h still defines
// CRED_MAX_CREDENTIAL_BLOB_SIZE as 512, the old limit, which refused every receiver's public key
// (2092 characters) and any token longer than 512 bytes.
constexpr qsizetype kMaxCredentialBlob = 5 * 512;

[[noreturn]] void raiseError(const char* what, DWORD error) {
  throw SecureStoreError(std::string("Could not ") + what + " the protected store entry: Windows error " +
                         std::to_string(error));
}

}  // namespace

PlatformSecureStore::PlatformSecureStore(QString serviceName) : service_(std::move(serviceName)) {}

QCoro::Task<void> PlatformSecureStore::write(QString key, QString value) {
  QByteArray blob = value.toUtf8();
  // The Credential Manager keeps at most this much per credential; a longer text is refused
  // whole rather than cut.
  if (blob.size() > kMaxCredentialBlob) {
    throw SecureStoreError("Could not write the protected store entry: " + key.toStdString() + " holds " +
                           std::to_string(blob.size()) + " bytes, more than the Credential Manager keeps");
  }
  std::wstring target = targetName(service_, key);
  std::wstring user = key.toStdWString();
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  const bool written = ::CredWriteW(&credential, 0);
  const DWORD error = ::GetLastError();
  blob.fill('\0');
  if (!written) {
    raiseError("write", error);
  }
  co_return;
}

QCoro::Task<std::optional<QString>> PlatformSecureStore::read(QString key) {
  PCREDENTIALW credential = nullptr;
  if (!::CredReadW(targetName(service_, key).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_NOT_FOUND) {
      co_return std::nullopt;
    }
    raiseError("read", error);
  }
  const QString value = QString::fromUtf8(reinterpret_cast<const char*>(credential->CredentialBlob),
                                          static_cast<qsizetype>(credential->CredentialBlobSize));
  SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  ::CredFree(credential);
  co_return value;
}

QCoro::Task<void> PlatformSecureStore::remove(QString key) {
  if (!::CredDeleteW(targetName(service_, key).c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_NOT_FOUND) {
      raiseError("delete", error);
    }
  }
  co_return;
}

}  // namespace palvex

#endif
