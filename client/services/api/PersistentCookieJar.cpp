/*
 * Keeps the process's cookies in memory and in one sealed file in its folder. Storing or deleting
 * cookies trims the jar and arms a single-shot timer, so a burst of changes yields one save. save
 * writes each cookie's full raw form on its own line, seals the text and replaces the file
 * atomically with owner-only permissions. load reverses this, and flush writes a pending change at
 * quit or on destruction.
 */
#include "api/PersistentCookieJar.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QNetworkCookie>
#include <QSaveFile>
#include <optional>

#include "crypto_bindings/CryptoBindings.h"

namespace palvex {

namespace {
const char kFileName[] = "cookies";
constexpr QFile::Permissions kOwnerFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kOwnerFile = QFile::ReadOwner | QFile::WriteOwner;
// A burst of answers that set cookies is written once.
constexpr int kSaveDelayMs = 200;

// Lower-cased with one leading dot removed, so ".Example.org" and "example.org" share one host
// bound.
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

// The crypto library seals for the user; a library that cannot be loaded or a blob that does not
// open leaves the jar as if nothing had been stored, which costs a sign-in, nothing more.
std::optional<QByteArray> sealed(const QByteArray& text) {
  try {
    return sealForUser(text);
  } catch (const VornCryptoException&) {
  } catch (const CryptoLibraryLoadError&) {
  }
  return std::nullopt;
}

std::optional<QByteArray> opened(const QByteArray& blob) {
  try {
    return openForUser(blob);
  } catch (const VornCryptoException&) {
  } catch (const CryptoLibraryLoadError&) {
  }
  return std::nullopt;
}

}  // namespace

PersistentCookieJar::PersistentCookieJar(QString folder, QObject* parent)
    : QNetworkCookieJar(parent), folder_(std::move(folder)) {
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
  std::optional<QByteArray> text = opened(file.readAll());
  if (!text) {
    return;
  }
  QList<QNetworkCookie> loaded;
  for (const QByteArray& line : text->split('\n')) {
    if (!line.trimmed().isEmpty()) {
      loaded += QNetworkCookie::parseCookies(line.trimmed());
    }
  }
  // The plaintext holds the session secret, so it is overwritten once it has been parsed.
  text->fill('\0');
  setAllCookies(loaded);
  enforceBounds();
}

bool PersistentCookieJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookies, const QUrl& url) {
  QList<QNetworkCookie> kept;
  kept.reserve(cookies.size());
  for (const QNetworkCookie& cookie : cookies) {
    // Only name plus value is measured; an oversized cookie is dropped silently while the rest of
    // the batch is still stored.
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
  // Stopping the timer drops any pending save, and setAllCookies schedules none, so the file keeps
  // its last written contents.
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
  // An armed timer is not restarted, so a steady stream of changes still saves 200 ms after the
  // first one.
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
  // Walking from newest to oldest keeps the newest cookies when a bound is hit; prepend restores
  // oldest-first order. With 51 non-session cookies for one host, the oldest is the one skipped.
  for (auto it = all.crbegin(); it != all.crend(); ++it) {
    if (expired(*it, now)) {
      continue;
    }
    // However many others the service sets, they never push the session out.
    const bool session = it->name() == kSessionCookieName;
    // A session cookie bypasses both bounds yet still adds to kept's size; short-circuiting counts
    // a cookie toward its host only while the jar bound is not yet reached.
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
  // Failures here and below return quietly; the timer is not rearmed, so only a later change
  // retries the save.
  if (!QDir().mkpath(folder_)) {
    return;
  }
  QFile::setPermissions(folder_, kOwnerFolder);
  QByteArray text;
  for (const QNetworkCookie& cookie : allCookies()) {
    text += cookie.toRawForm(QNetworkCookie::Full);
    text += '\n';
  }
  const std::optional<QByteArray> blob = sealed(text);
  text.fill('\0');
  if (!blob) {
    return;
  }
  const QString path = QDir(folder_).filePath(QLatin1String(kFileName));
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    return;
  }
  // QSaveFile writes a temporary file that is renamed on commit, so a failed write leaves the old
  // file in place; permissions are set before writing and again on the final path.
  file.setPermissions(kOwnerFile);
  file.write(*blob);
  if (file.commit()) {
    QFile::setPermissions(path, kOwnerFile);
    ++writes_;
  }
}

}  // namespace palvex
