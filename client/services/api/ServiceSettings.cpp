/*
 * Reads the service settings from environment variables and derives the per-profile folder and
 * protected-store names from them. loadServiceSettings takes the service address, or the build's
 * default when the variable is empty, and checks it through parseServiceOrigin. It also refuses a
 * profile that is not a plain name before that profile reaches any path or store name.
 * settingsFolder and cookieFolder build on appDataFolder, and they give an empty text when no base
 * folder is known, so callers have to check for empty.
 */
#include "api/ServiceSettings.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>

namespace palvex {

namespace {
QString envText(const char* name) { return qEnvironmentVariable(name); }
}  // namespace

QUrl parseServiceOrigin(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  const QString path = url.path();
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || !url.userInfo().isEmpty() ||
      (!path.isEmpty() && path != QLatin1String("/")) || url.hasQuery() || url.hasFragment()) {
    // A user name and password in the address are never echoed.
    const QString shown = url.userInfo().isEmpty() ? text : url.toString(QUrl::RemoveUserInfo);
    throw SettingsError(
        "PALVEX_SERVICE_URL must be an https:// origin (scheme, host and optional port, "
        "no user name, password or path), got \"" +
        shown.toStdString() + "\"");
  }
  // Only scheme, host and port are copied, so a lone "/" path is dropped. url.port() gives -1 when
  // no port was written, which leaves the port unset.
  QUrl origin;
  origin.setScheme(url.scheme());
  origin.setHost(url.host());
  origin.setPort(url.port());
  return origin;
}

ServiceSettings loadServiceSettings() {
  ServiceSettings settings;
  QString url = envText("PALVEX_SERVICE_URL");
  if (url.isEmpty()) {
    url = QStringLiteral(PALVEX_DEFAULT_SERVICE_URL);
  }
  settings.serviceBaseUrl = parseServiceOrigin(url);
  settings.caFile = envText("PALVEX_CA_FILE");
  settings.profile = envText("PALVEX_PROFILE");
  // The profile becomes part of a folder name and a keychain service name.
  static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]*$"));
  if (!settings.profile.isEmpty() && !plainName.match(settings.profile).hasMatch()) {
    throw SettingsError("PALVEX_PROFILE must be a plain name of letters, digits, '.', '_' and '-', got \"" +
                        settings.profile.toStdString() + "\"");
  }
  return settings;
}

QString appDataFolder() {
  const QString appData = envText("APPDATA");
  if (!appData.isEmpty()) {
    return appData;
  }
  // This can be empty, and then settingsFolder and cookieFolder give empty texts too.
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

QString settingsFolder(const ServiceSettings& settings) {
  const QString base = appDataFolder();
  if (base.isEmpty()) {
    return QString();
  }
  // With profile "work" this gives "<base>/Palvex-work".
  const QString name =
      settings.profile.isEmpty() ? QStringLiteral("Palvex") : QStringLiteral("Palvex-") + settings.profile;
  return QDir(base).filePath(name);
}

QString cookieFolder(const ServiceSettings& settings) {
  const QString folder = settingsFolder(settings);
  return folder.isEmpty() ? QString() : QDir(folder).filePath(QStringLiteral(".cookies"));
}

QString keychainServiceName(const QString& profile) {
  return profile.isEmpty() ? QStringLiteral("palvex") : QStringLiteral("palvex-") + profile;
}

}  // namespace palvex
