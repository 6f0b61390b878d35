#include "api/PersistentCookieJar.h"

#include <QDir>
#include <QFile>
#include <QNetworkCookie>
#include <QSaveFile>

namespace palvex {

namespace {
const char kFileName[] = "cookies";
constexpr QFile::Permissions kOwnerFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kOwnerFile = QFile::ReadOwner | QFile::WriteOwner;
} // namespace

PersistentCookieJar::PersistentCookieJar(QString folder, QObject *parent)
    : QNetworkCookieJar(parent), m_folder(std::move(folder))
{
}

void PersistentCookieJar::load()
{
    QFile file(QDir(m_folder).filePath(QLatin1String(kFileName)));
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    QList<QNetworkCookie> loaded;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (!line.isEmpty()) {
            loaded += QNetworkCookie::parseCookies(line);
        }
    }
    setAllCookies(loaded);
}

bool PersistentCookieJar::setCookiesFromUrl(const QList<QNetworkCookie> &cookies, const QUrl &url)
{
    QList<QNetworkCookie> kept;
    kept.reserve(cookies.size());
    for (QNetworkCookie cookie : cookies) {
        cookie.setExpirationDate(QDateTime());
        kept << cookie;
    }
    const bool changed = QNetworkCookieJar::setCookiesFromUrl(kept, url);
    if (changed) {
        save();
    }
    return changed;
}

bool PersistentCookieJar::deleteCookie(const QNetworkCookie &cookie)
{
    const bool deleted = QNetworkCookieJar::deleteCookie(cookie);
    if (deleted) {
        save();
    }
    return deleted;
}

void PersistentCookieJar::forgetAll()
{
    setAllCookies({});
}

void PersistentCookieJar::save()
{
    if (!QDir().mkpath(m_folder)) {
        return;
    }
    QFile::setPermissions(m_folder, kOwnerFolder);
    const QString path = QDir(m_folder).filePath(QLatin1String(kFileName));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return;
    }
    file.setPermissions(kOwnerFile);
    for (const QNetworkCookie &cookie : allCookies()) {
        file.write(cookie.toRawForm(QNetworkCookie::Full));
        file.write("\n");
    }
    if (file.commit()) {
        QFile::setPermissions(path, kOwnerFile);
    }
}

} // namespace palvex
