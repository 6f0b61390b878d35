#pragma once

#include <QString>
#include <QUrl>
#include <optional>
#include <stdexcept>

namespace palvex {

// A setting that cannot be used; the message names the variable and what it needs.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServiceSettings {
  QUrl serviceBaseUrl;  // https origin, no path
  QString caFile;       // extra trusted certificates (PEM); empty: the system's only
  QString profile;      // empty: the normal single user
};

// Reads PALVEX_SERVICE_URL (default: the build's), PALVEX_CA_FILE and PALVEX_PROFILE.
// Throws SettingsError for a service URL that is not an https origin or a profile that is not a
// plain name.
ServiceSettings loadServiceSettings();

// Checks an origin text; gives the URL or throws SettingsError.
QUrl parseServiceOrigin(const QString& text);

// The folder that APPDATA names, else the per-user configuration folder.
QString appDataFolder();
// <appdata>/Palvex (or Palvex-<profile>).
QString settingsFolder(const ServiceSettings& settings);
// <settings folder>/.cookies
QString cookieFolder(const ServiceSettings& settings);
// "palvex" (or "palvex-<profile>"), the protected store's service name.
QString keychainServiceName(const QString& profile);

}  // namespace palvex
