#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <span>

#include "api/ApiClient.h"
#include "api/PersistentCookieJar.h"

namespace palvex {
namespace {

TEST(BearerTokenRule, FollowsThePathRulesInOrder) {
  struct Case {
    const char* path;
    bool bearer;
  };
  const Case cases[] = {
      {"/api/auth/register", false},
      {"/api/auth/register/verify", false},
      {"/api/auth/registerX", false},
      {"/api/auth/login/password", false},
      {"/api/auth/login/totp", false},
      {"/api/auth/login", true},
      {"/api/auth/password/reset", false},
      {"/api/auth/password", true},
      {"/api/config/app", false},
      {"/api/auth/refresh", false},
      {"/api/auth/refresh/x", true},
      {"/health", false},
      {"/api/csp-violation", false},
      {"/api/csrf-token", true},
      {"/api/user/profile", true},
      {"/api/transfer/reject", true},
      {"/API/user/profile", false},
      {"/apix", false},
      {"/other", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needsBearerToken(QString::fromLatin1(c.path)), c.bearer) << c.path;
  }
}

TEST(CsrfExemptRule, OnlyTheSixExactPaths) {
  struct Case {
    const char* path;
    bool exempt;
  };
  const Case cases[] = {
      {"/api/auth/login/password", true}, {"/api/auth/login/totp", true}, {"/api/auth/register/verify", true},
      {"/api/auth/refresh", true},        {"/api/csrf-token", true},      {"/api/csp-violation", true},
      {"/api/auth/login/totp/", false},   {"/api/csrf-token?x", false},   {"/API/csrf-token", false},
      {"/api/transfer/reject", false},    {"/api/auth/logout", false},    {"/api/auth/register", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCsrfExempt(QString::fromLatin1(c.path)), c.exempt) << c.path;
  }
}

TEST(JwtCookie, FirstMatchingValueDecides) {
  struct Case {
    std::optional<QList<QByteArray>> values;
    std::optional<QString> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {QList<QByteArray>{}, std::nullopt},
      {QList<QByteArray>{"sid=1; Path=/"}, std::nullopt},
      {QList<QByteArray>{"sid=1; Path=/", "jwt=abc.def; HttpOnly; Secure"}, QStringLiteral("abc.def")},
      {QList<QByteArray>{"jwt=first", "jwt=second"}, QStringLiteral("first")},
      {QList<QByteArray>{"a=1; myjwt=inside"}, QStringLiteral("inside")},
      {QList<QByteArray>{"JWT=upper"}, std::nullopt},
      {QList<QByteArray>{"jwt=; Path=/", "jwt=later"}, QStringLiteral("later")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractJwtCookie(c.values), c.expected);
  }
}

HttpError failureWith(HttpError::Kind kind, QString description, std::optional<int> status = std::nullopt,
                      AnswerBody body = {}, std::optional<QString> underlying = std::nullopt) {
  HttpError error(kind, std::move(description));
  if (status) {
    HttpAnswer answer;
    answer.status = *status;
    answer.body = std::move(body);
    error.answer = answer;
  }
  error.underlying = std::move(underlying);
  return error;
}

AnswerBody jsonBody(const QJsonValue& value) {
  AnswerBody body;
  body.kind = AnswerBody::Kind::Json;
  body.json = value;
  return body;
}

AnswerBody textBody(const QString& text) {
  AnswerBody body;
  body.kind = AnswerBody::Kind::Text;
  body.text = text;
  return body;
}

using K = HttpError::Kind;

// A failure and the message and status a mapping gives it.
struct MappingCase {
  const char* name;
  HttpError failure;
  QString message;
  std::optional<int> status;
};

void expectMappings(ApiException (*map)(const HttpError&), std::span<const MappingCase> cases) {
  for (const MappingCase& c : cases) {
    const ApiException mapped = map(c.failure);
    EXPECT_EQ(mapped.message(), c.message) << c.name;
    EXPECT_EQ(mapped.statusCode(), c.status) << c.name;
  }
}

TEST(MapHttpError, MessageRulesInOrder) {
  const QString described = QStringLiteral("The service refused the request with status 401");
  const MappingCase cases[] = {
      {"object with text message",
       failureWith(K::BadStatus, described, 401, jsonBody(QJsonObject{{"message", "Bad code"}})), "Bad code", 401},
      {"empty object", failureWith(K::BadStatus, described, 400, jsonBody(QJsonObject{})), "Network error", 400},
      {"null message", failureWith(K::BadStatus, described, 500, jsonBody(QJsonObject{{"message", QJsonValue::Null}})),
       "Network error", 500},
      {"non-text message", failureWith(K::BadStatus, described, 409, jsonBody(QJsonObject{{"message", 7}})), "7", 409},
      {"text body", failureWith(K::BadStatus, described, 502, textBody("<html>Bad gateway</html>")),
       "<html>Bad gateway</html>", 502},
      {"empty text body uses the description", failureWith(K::BadStatus, described, 401, textBody("")), described, 401},
      {"list body uses the description", failureWith(K::BadStatus, described, 404, jsonBody(QJsonArray{1})), described,
       404},
      {"description without answer", failureWith(K::ConnectionError, "Connection refused"), "Connection refused",
       std::nullopt},
      {"connection timeout", failureWith(K::ConnectionTimeout, ""), "Connection timeout", std::nullopt},
      {"receive timeout", failureWith(K::ReceiveTimeout, ""), "Receive timeout", std::nullopt},
      {"connection error", failureWith(K::ConnectionError, ""), "No internet connection", std::nullopt},
      {"other with underlying", failureWith(K::Other, "", std::nullopt, {}, QStringLiteral("Exception: store locked")),
       "Exception: store locked", std::nullopt},
      {"other without underlying", failureWith(K::Other, ""), "Unknown error occurred", std::nullopt},
      {"send timeout", failureWith(K::SendTimeout, ""), "Network error", std::nullopt},
      {"refused status without body or description", failureWith(K::BadStatus, "", 418), "Network error", 418},
      {"cancelled", failureWith(K::Cancelled, ""), "Network error", std::nullopt},
  };
  expectMappings(mapHttpError, cases);
}

TEST(MapUploadError, MessageStatusOverridesAndNoDescriptions) {
  const QString described = QStringLiteral("described");
  const MappingCase cases[] = {
      {"402 with message", failureWith(K::BadStatus, described, 402, jsonBody(QJsonObject{{"message", "Need tokens"}})),
       "INSUFFICIENT_BALANCE", 402},
      {"403", failureWith(K::BadStatus, described, 403, jsonBody(QJsonObject{{"message", "csrf"}})), "FORBIDDEN", 403},
      {"403 text body", failureWith(K::BadStatus, described, 403, textBody("no")), "FORBIDDEN", 403},
      {"500 with message", failureWith(K::BadStatus, described, 500, jsonBody(QJsonObject{{"message", "Disk full"}})),
       "Disk full", 500},
      {"500 without message", failureWith(K::BadStatus, described, 500, jsonBody(QJsonObject{})), "Upload failed", 500},
      {"500 text body", failureWith(K::BadStatus, described, 500, textBody("oops")), "Upload failed", 500},
      {"network failure", failureWith(K::ConnectionError, "Connection refused"), "Upload failed", std::nullopt},
      {"timeout", failureWith(K::SendTimeout, "Sending took too long"), "Upload failed", std::nullopt},
  };
  expectMappings(mapUploadError, cases);
}

TEST(ApiExceptionText, ShowsStatusOrNull) {
  EXPECT_EQ(ApiException("Not found", 404).toString(), QStringLiteral("ApiException(404): Not found"));
  EXPECT_EQ(ApiException("Receive timeout").toString(), QStringLiteral("ApiException(null): Receive timeout"));
  EXPECT_STREQ(ApiException("x", 500).what(), "ApiException(500): x");
}

TEST(RequestAddress, OriginAndPathJoinWithOneSlash) {
  const QUrl origin(QStringLiteral("https://svc.example:8443"));
  struct Case {
    QUrl origin;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {origin, "/api/user/profile", "https://svc.example:8443/api/user/profile"},
      {QUrl("https://svc.example/"), "/api/x", "https://svc.example/api/x"},
      {origin, "//api/x", "https://svc.example:8443/api/x"},
      {origin, "https://elsewhere.example/p", "https://elsewhere.example/p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveRequestUrl(c.origin, QString::fromLatin1(c.path)).toString(), QString::fromLatin1(c.expected));
  }
}

TEST(ServiceOrigin, OnlyHttpsOriginsAreAccepted) {
  EXPECT_EQ(parseServiceOrigin("https://127.0.0.1:8443").toString(), QStringLiteral("https://127.0.0.1:8443"));
  EXPECT_EQ(parseServiceOrigin("https://svc.example/").toString(), QStringLiteral("https://svc.example"));
  for (const char* bad : {"http://svc.example", "svc.example", "https://svc.example/api", "https://",
                          "https://u:p@svc.example", "https://svc.example?x=1", "ftp://svc.example", ""}) {
    EXPECT_THROW(parseServiceOrigin(QString::fromLatin1(bad)), SettingsError) << bad;
  }
  // The refusal is shown to the person; a password in the address never is.
  try {
    parseServiceOrigin(QStringLiteral("https://alice:s3cret-pw@svc.example"));
    ADD_FAILURE() << "an address with user info was accepted";
  } catch (const SettingsError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    EXPECT_NE(text.find("svc.example"), std::string::npos) << text;
  }
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<QByteArray>>> values) {
    for (const auto& [name, value] : values) {
      saved_.push_back({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
      value ? qputenv(name, *value) : qunsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      value ? qputenv(name, *value) : qunsetenv(name);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

TEST(Settings, EnvironmentGivesOriginProfileAndFolders) {
  {
    ScopedEnv env{{"PALVEX_SERVICE_URL", std::nullopt}, {"PALVEX_PROFILE", std::nullopt}, {"APPDATA", "/data/app"}};
    const ServiceSettings settings = loadServiceSettings();
    EXPECT_EQ(settings.serviceBaseUrl, parseServiceOrigin(QStringLiteral(PALVEX_DEFAULT_SERVICE_URL)));
    EXPECT_EQ(settingsFolder(settings), QStringLiteral("/data/app/Palvex"));
    EXPECT_EQ(cookieFolder(settings), QStringLiteral("/data/app/Palvex/.cookies"));
    EXPECT_EQ(keychainServiceName(settings.profile), QStringLiteral("palvex"));
  }
  {
    ScopedEnv env{{"PALVEX_SERVICE_URL", "https://svc.example:9443"},
                  {"PALVEX_PROFILE", "bob-2"},
                  {"PALVEX_CA_FILE", "/etc/ca.pem"},
                  {"APPDATA", "/data/app"}};
    const ServiceSettings settings = loadServiceSettings();
    EXPECT_EQ(settings.serviceBaseUrl.toString(), QStringLiteral("https://svc.example:9443"));
    EXPECT_EQ(settings.caFile, QStringLiteral("/etc/ca.pem"));
    EXPECT_EQ(settingsFolder(settings), QStringLiteral("/data/app/Palvex-bob-2"));
    EXPECT_EQ(keychainServiceName(settings.profile), QStringLiteral("palvex-bob-2"));
  }
  {
#if defined(Q_OS_WIN)
    // Windows always sets APPDATA; without it the user's own application data folder serves.
    ScopedEnv env{{"APPDATA", std::nullopt}};
    EXPECT_TRUE(appDataFolder().endsWith(QStringLiteral("/AppData/Local"), Qt::CaseInsensitive))
        << appDataFolder().toStdString();
#else
    ScopedEnv env{{"APPDATA", std::nullopt}, {"XDG_CONFIG_HOME", "/home/u/.config"}};
    EXPECT_EQ(appDataFolder(), QStringLiteral("/home/u/.config"));
#endif
  }
  for (const char* url : {"http://127.0.0.1:8443", "https://127.0.0.1:8443/api"}) {
    ScopedEnv env{{"PALVEX_SERVICE_URL", url}};
    EXPECT_THROW(loadServiceSettings(), SettingsError) << url;
  }
  // The profile ends up in a folder name: nothing that climbs out of the settings folder.
  for (const char* profile : {"../x", "a/b", "a\\b", ".hidden", ".."}) {
    ScopedEnv env{{"PALVEX_SERVICE_URL", std::nullopt}, {"PALVEX_PROFILE", profile}};
    EXPECT_THROW(loadServiceSettings(), SettingsError) << profile;
  }
}

TEST(Settings, UnreadableCaFileIsRefused) {
  ApiClient::Options options;
  options.settings.serviceBaseUrl = parseServiceOrigin(QStringLiteral("https://127.0.0.1:1"));
  options.settings.caFile = QStringLiteral("/nonexistent/ca.pem");
  options.tokenStore = std::make_shared<TokenStore>(std::make_shared<MemoryBackend>());
  EXPECT_THROW(ApiClient client(std::move(options)), SettingsError);
}

TEST(CookieJar, KeepsSessionAndLiveCookiesAcrossRunsAndDropsExpiredOnes) {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("Palvex/.cookies"));
  const QUrl url(QStringLiteral("https://127.0.0.1:8443/api/auth/login/totp"));
  {
    PersistentCookieJar jar(folder);
    jar.load();
    QList<QNetworkCookie> set = QNetworkCookie::parseCookies("jwt=abc; Path=/; HttpOnly; Secure");
    set += QNetworkCookie::parseCookies("old=1; Path=/; Max-Age=0");
    set += QNetworkCookie::parseCookies("dated=2; Path=/; Expires=Wed, 01 Jan 2020 00:00:00 GMT");
    set += QNetworkCookie::parseCookies("later=3; Path=/; Max-Age=86400");
    jar.setCookiesFromUrl(set, url);
    EXPECT_EQ(jar.cookies().size(), 2);
  }
#if !defined(Q_OS_WIN)
  // Windows has no mode bits: the folder is in the user's own profile, the file sealed for the user.
  EXPECT_EQ(QFileInfo(folder).permissions() & 0x7077, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
#endif
  PersistentCookieJar reloaded(folder);
  reloaded.load();
  QStringList sent;
  for (const QNetworkCookie& cookie :
       reloaded.cookiesForUrl(QUrl(QStringLiteral("https://127.0.0.1:8443/api/user/profile")))) {
    sent << QString::fromUtf8(cookie.name() + "=" + cookie.value());
    if (cookie.name() == "later") {
      EXPECT_FALSE(cookie.isSessionCookie()) << "the expiry is kept";
    }
  }
  sent.sort();
  EXPECT_EQ(sent, QStringList({"jwt=abc", "later=3"}));

  reloaded.forgetAll();
  EXPECT_TRUE(reloaded.cookiesForUrl(url).isEmpty());
}

TEST(CookieJar, WritesABurstOfChangesOnceSealedAndBounded) {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("Palvex/.cookies"));
  const QUrl url(QStringLiteral("https://127.0.0.1:8443/api/user/profile"));
  PersistentCookieJar jar(folder);
  for (int i = 0; i < 100; ++i) {
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("c" + QByteArray::number(i) + "=secret-value; Path=/"), url);
  }
  jar.setCookiesFromUrl(QNetworkCookie::parseCookies("huge=" + QByteArray(PersistentCookieJar::kCookieBytes, 'h')),
                        url);
  EXPECT_EQ(jar.writes(), 0);
  QElapsedTimer timer;
  timer.start();
  while (jar.writes() == 0 && timer.elapsed() < 30000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_EQ(jar.writes(), 1);
  ASSERT_EQ(jar.cookies().size(), PersistentCookieJar::kCookiesPerHost);
  EXPECT_EQ(jar.cookies().first().name(), "c50");
  QFile file(QDir(folder).filePath(QStringLiteral("cookies")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray onDisk = file.readAll();
  EXPECT_FALSE(onDisk.contains("secret-value"));
  EXPECT_FALSE(onDisk.contains("c99"));
}

TEST(JsonBody, MembersKeepTheirOrder) {
  const JsonMembers members{{"transferId", "t1"},
                            {"fileSize", qint64(10485761)},
                            {"originalName", "encrypted_package.zip"},
                            {"totalChunks", 2},
                            {"all", true}};
  EXPECT_EQ(
      serializeJsonMembers(members),
      QByteArray(
          R"({"transferId":"t1","fileSize":10485761,"originalName":"encrypted_package.zip","totalChunks":2,"all":true})"));
  EXPECT_EQ(serializeJsonMembers({{"q", "a\"b\\c"}}), QByteArray(R"({"q":"a\"b\\c"})"));
}

}  // namespace
}  // namespace palvex
