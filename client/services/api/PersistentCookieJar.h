#pragma once

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QString>

namespace palvex {

// Cookie jar kept in a folder of its own. Session cookies are kept and expiry is ignored, so every
// cookie the service sets stays and is sent again after a restart until sign-out deletes the
// folder. Folder 0700, file 0600.
class PersistentCookieJar : public QNetworkCookieJar {
    Q_OBJECT
public:
    explicit PersistentCookieJar(QString folder, QObject *parent = nullptr);

    // Loads what an earlier run stored. A missing folder or file is an empty jar.
    void load();
    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookies, const QUrl &url) override;
    bool deleteCookie(const QNetworkCookie &cookie) override;
    // Drops every cookie held in memory without touching the folder.
    void forgetAll();
    QList<QNetworkCookie> cookies() const { return allCookies(); }
    const QString &folder() const { return m_folder; }

private:
    void save();
    QString m_folder;
};

} // namespace palvex
