#include "api/PersistentCookieJar.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QNetworkCookie>
#include <QSaveFile>
#include <span>

#include "platform/user_protection.h"

namespace palvex {

namespace {
const char kFileName[] = "cookies";
constexpr QFile::Permissions kOwnerFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kOwnerFile = QFile::ReadOwner | QFile::WriteOwner;
// A burst of answers that set cookies is written once.
constexpr int kSaveDelayMs = 200;

QString hostOf(const QNetworkCookie& cookie) {
  QString domain = cookie.domain().toLower();
  if (domain.startsWith(QLatin1Char('.'))) {
    domain.remove(0, 1);
  }
  return domain;
}

bool expired(const QNetworkCookie& cookie, const QDateTime& now) {
  return !cookie.isSessionCookie() && cookie.expirationDate() <= now;
}

std::string keyFolderOr(const QString& keyFolder) {
  return keyFolder.isEmpty() ? vorn::platform::default_user_key_folder() : keyFolder.toStdString();
}

std::span<const std::uint8_t> bytesOf(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

}  // namespace

PersistentCookieJar::PersistentCookieJar(QString folder, QObject* parent, QString keyFolder)
    : QNetworkCookieJar(parent), folder_(std::move(folder)), keyFolder_(std::move(keyFolder)) {
  saveTimer_.setSingleShot(true);
  saveTimer_.setInterval(kSaveDelayMs);
  connect(&saveTimer_, &QTimer::timeout, this, &PersistentCookieJar::save);
  // The process-wide jar lives until the process ends, past the event loop.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, &PersistentCookieJar::flush);
  }
}

PersistentCookieJar::~PersistentCookieJar() { flush(); }

void PersistentCookieJar::load() {
  QFile file(QDir(folder_).filePath(QLatin1String(kFileName)));
  if (!file.open(QIODevice::ReadOnly)) {
    return;
  }
  const QByteArray sealed = file.readAll();
  const auto opened = vorn::platform::unprotect_for_user(bytesOf(sealed), keyFolderOr(keyFolder_));
  if (!opened) {
    return;
  }
  const QByteArray text(reinterpret_cast<const char*>(opened->data()), qsizetype(opened->size()));
  QList<QNetworkCookie> loaded;
  for (const QByteArray& line : text.split('\n')) {
    if (!line.trimmed().isEmpty()) {
      loaded += QNetworkCookie::parseCookies(line.trimmed());
    }
  }
  setAllCookies(loaded);
  enforceBounds();
}

bool PersistentCookieJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookies, const QUrl& url) {
  QList<QNetworkCookie> kept;
  kept.reserve(cookies.size());
  for (const QNetworkCookie& cookie : cookies) {
    if (cookie.name().size() + cookie.value().size() <= kCookieBytes) {
      kept << cookie;
    }
  }
  const bool changed = QNetworkCookieJar::setCookiesFromUrl(kept, url);
  if (changed) {
    enforceBounds();
    scheduleSave();
  }
  return changed;
}

bool PersistentCookieJar::deleteCookie(const QNetworkCookie& cookie) {
  const bool deleted = QNetworkCookieJar::deleteCookie(cookie);
  if (deleted) {
    scheduleSave();
  }
  return deleted;
}

void PersistentCookieJar::forgetAll() {
  saveTimer_.stop();
  setAllCookies({});
}

void PersistentCookieJar::flush() {
  if (saveTimer_.isActive()) {
    saveTimer_.stop();
    save();
  }
}

void PersistentCookieJar::scheduleSave() {
  if (!saveTimer_.isActive()) {
    saveTimer_.start();
  }
}

void PersistentCookieJar::enforceBounds() {
  // allCookies() holds the oldest first: the jar appends what it stores.
  const QList<QNetworkCookie> all = allCookies();
  const QDateTime now = QDateTime::currentDateTimeUtc();
  QHash<QString, int> perHost;
  QList<QNetworkCookie> kept;
  kept.reserve(all.size());
  for (auto it = all.crbegin(); it != all.crend(); ++it) {
    if (expired(*it, now)) {
      continue;
    }
    // However many others the service sets, they never push the session out.
    const bool session = it->name() == kSessionCookieName;
    if (!session && (kept.size() >= kCookiesInJar || ++perHost[hostOf(*it)] > kCookiesPerHost)) {
      continue;
    }
    kept.prepend(*it);
  }
  if (kept.size() != all.size()) {
    setAllCookies(kept);
  }
}

void PersistentCookieJar::save() {
  enforceBounds();
  if (!QDir().mkpath(folder_)) {
    return;
  }
  QFile::setPermissions(folder_, kOwnerFolder);
  QByteArray text;
  for (const QNetworkCookie& cookie : allCookies()) {
    text += cookie.toRawForm(QNetworkCookie::Full);
    text += '\n';
  }
  const auto sealed = vorn::platform::protect_for_user(bytesOf(text), keyFolderOr(keyFolder_));
  text.fill('\0');
  if (!sealed) {
    return;
  }
  const QString path = QDir(folder_).filePath(QLatin1String(kFileName));
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    return;
  }
  file.setPermissions(kOwnerFile);
  file.write(reinterpret_cast<const char*>(sealed->data()), qint64(sealed->size()));
  if (file.commit()) {
    QFile::setPermissions(path, kOwnerFile);
    ++writes_;
  }
}

}  // namespace palvex
