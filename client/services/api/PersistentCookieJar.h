#pragma once

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QString>
#include <QTimer>

namespace palvex {

// Cookie jar kept in a folder of its own, so the cookies the service sets are sent again after
// a restart until sign-out deletes the folder. Session cookies are kept too. Folder 0700, file
// 0600.
//
// The service is not trusted with the jar's size: like a browser, the jar keeps at most
// kCookiesPerHost cookies per host (the oldest go first, never the session cookie) and
// kCookiesInJar in all, refuses cookies larger than kCookieBytes, and drops cookies once they
// expire. The file is written once for a burst of changes rather than on each, and it is sealed
// for the user by the crypto library (the platform's data protection, through the library's C
// ABI), since it holds the session secret. Sealing waits for the library's one thread, so a save
// while a file is being encrypted waits for the encryption.
class PersistentCookieJar : public QNetworkCookieJar {
  Q_OBJECT
 public:
  static constexpr int kCookiesPerHost = 50;
  static constexpr int kCookiesInJar = 3000;
  static constexpr int kCookieBytes = 4096;
  // The cookie that carries the session: kept whatever the bounds, and sent first.
  static constexpr char kSessionCookieName[] = "jwt";

  explicit PersistentCookieJar(QString folder, QObject* parent = nullptr);
  ~PersistentCookieJar() override;

  // Loads what an earlier run stored. A missing folder or file, or one that does not open
  // under the user's key, is an empty jar.
  void load();
  bool setCookiesFromUrl(const QList<QNetworkCookie>& cookies, const QUrl& url) override;
  bool deleteCookie(const QNetworkCookie& cookie) override;
  // Drops every cookie held in memory without touching the folder.
  void forgetAll();
  // Writes a pending change now; the program does this as it quits.
  void flush();
  QList<QNetworkCookie> cookies() const { return allCookies(); }
  const QString& folder() const { return folder_; }
  // How many times the file has been written.
  int writes() const { return writes_; }

 private:
  void scheduleSave();
  void save();
  // Drops expired cookies and the oldest beyond the per-host and whole-jar bounds.
  void enforceBounds();
  QString folder_;
  QTimer saveTimer_;
  int writes_ = 0;
};

}  // namespace palvex
