// The service calls against a real palvex-devservice over HTTPS, started by the test, with its
// fault injection for the odd answers.

#include "api/ServiceApi.h"

#include <devservice_testing/DevService.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>

#include "ApiTestClient.h"
#include "RunTask.h"
#include "api/ApiClient.h"
#include "api/DownloadStream.h"
#include "api/PersistentCookieJar.h"
#include "api/Session.h"

namespace palvex {
namespace {

using devservice_testing::DevService;
using devservice_testing::Fault;
using test::apiFailure;
using test::runSync;

// Shared by every test and by the Client default origin. It is null until Environment::SetUp runs,
// which happens only because main registers the environment before RUN_ALL_TESTS.
DevService* service = nullptr;

// Starts one service for the whole run, so state such as users' balances and notifications carries
// from test to test. Each test leaves it with no pending faults, because the fixture's TearDown
// clears them.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    devservice_testing::Options options;
    // Fault injection is turned on because most tests steer the service's answers through
    // injectFault and clearFaults.
    options.faults = true;
    // Each entry is a user name, a password and a starting balance. The tests expect fetchBalance
    // to report 100 for alice at first and 5 for carol, and signIn callers pass these same
    // passwords.
    options.users = {{"alice", "alice-pass-1", 100}, {"bob", "bob-pass-1", 100}, {"carol", "carol-pass-1", 5}};
    // Deleted in TearDown after every test has run. Tests that call restart() keep using this same
    // object.
    service = new DevService(options);
  }
  void TearDown() override {
    delete service;
    service = nullptr;
  }
};

// One client process of the devservice.
struct Client : test::ApiTestClient {
  // By default each Client gets its own temporary app-data folder. Passing a shared one lets a
  // second Client read the cookies the first one stored, which simulates a restart of the client
  // process. The origin can be replaced to aim at a port where nothing listens.
  explicit Client(std::shared_ptr<QTemporaryDir> appData_ = std::make_shared<QTemporaryDir>(),
                  ApiClientTimeouts timeouts = {}, QString origin = QString::fromStdString(service->origin()))
      : ApiTestClient(origin, QString::fromStdString(service->caFile()), std::move(appData_), timeouts) {
    // Waiting here means every test starts with a client whose set-up has finished. The readiness
    // test builds its ApiClient without this wrapper so it can watch requests made before that
    // point. The unreachable client in the timeout test shows this wait also ends when the service
    // cannot be reached.
    runSync(api->waitUntilReady());
  }
  // The folder the persistent jar writes into under the app-data folder. Tests check its mode
  // bits, its presence after sign-in and its removal on sign-out.
  QString cookieDir() const { return QDir(appData->path()).filePath(QStringLiteral("Palvex/.cookies")); }
};

// Two-step sign-in. The password call yields a login token, and the TOTP call with a code
// generated by the service itself yields the session token. The token is saved before
// refreshCsrfToken runs, so the CSRF fetch goes out with a bearer header, as the header table
// below requires for GET /api/csrf-token.
QString signIn(Client& client, const std::string& user, const std::string& password) {
  const QJsonObject first =
      runSync(loginWithPassword(*client.api, QString::fromStdString(user), QString::fromStdString(password)));
  const QString loginToken = first.value("loginToken").toString();
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
  // On failure the next call still runs and fails with its own exception.
  EXPECT_FALSE(loginToken.isEmpty());
  const QJsonObject second =
      runSync(verifyTotp(*client.api, loginToken, QString::fromStdString(service->totpCode(user))));
  const QString token = second.value("token").toString();
  // Later calls read the bearer token from the token store, so it has to be stored before the CSRF
  // fetch and before the caller's own requests.
  runSync(client.api->tokenStore().saveJwtToken(token));
  runSync(client.api->refreshCsrfToken());
  return token;
}

// Builds one fault rule. The tests treat count as the number of matching requests the rule answers
// before it is used up: rules for the same path answer in the order they were injected, and the
// "chunk 403 twice" row uses 2 so that the retried request also gets a 403.
Fault fault(const std::string& path, const std::string& method, int status, const std::string& body, int count = 1) {
  Fault f;
  f.path = path;
  f.method = method;
  f.status = status;
  f.body = body;
  f.count = count;
  return f;
}

// The file name is fixed, so writing twice into the same folder replaces the earlier key, as the
// main-path test does for its second accept.
QString writeKeyFile(const QTemporaryDir& dir, const QByteArray& content) {
  const QString path = dir.filePath(QStringLiteral("public_key.txt"));
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(content);
  return path;
}

// The service is shared, so a fault that a test leaves unused would otherwise answer a request in
// the next test.
class ServiceApiTest : public ::testing::Test {
 protected:
  void TearDown() override { service->clearFaults(); }
};

TEST_F(ServiceApiTest, SignInKeepsCookiesAcrossClientRestarts) {
  // This folder is the only thing the two clients below share. Whatever lets the second one sign
  // in has to come from disk inside it.
  auto appData = std::make_shared<QTemporaryDir>();
  QString token;
  {
    // Scoped so that this client is destroyed before the restarted one is built.
    Client client(appData);
    token = signIn(client, "alice", "alice-pass-1");
    EXPECT_FALSE(token.isEmpty());
    EXPECT_EQ(runSync(fetchProfile(*client.api)).value("username").toString(), QStringLiteral("alice"));
    // The jar writes a burst of changes once, a moment later; the test needs it now.
    client.api->cookieJar()->flush();
    const QFileInfo folder(client.cookieDir());
    // ASSERT, because the mode checks that follow mean nothing if the folder was never created.
    ASSERT_TRUE(folder.isDir());
#if !defined(Q_OS_WIN)
    // Windows has no mode bits: the folder is in the user's own profile, the file sealed for the user.
    EXPECT_EQ(folder.permissions() & 0x7077, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QFileInfo file(QDir(client.cookieDir()).filePath(QStringLiteral("cookies")));
    // The mask 0x7077 keeps the Owner, Group and Other bits of QFile::Permissions and drops the
    // 0x0700 User bits, which describe whoever runs the test. The file must be owner read/write
    // only, and the folder above that plus owner execute.
    EXPECT_EQ(file.permissions() & 0x7077, QFile::ReadOwner | QFile::WriteOwner);
#endif
  }
  // A new client object with no bearer token: only the stored jwt cookie can sign it in.
  Client restarted(appData);
  // The profile answer can only name alice if the jwt cookie was read back from the cookie folder.
  EXPECT_EQ(runSync(fetchProfile(*restarted.api)).value("username").toString(), QStringLiteral("alice"));
  // refreshCsrfToken is never called on this client, so the token must have been fetched during
  // the set-up that the constructor waits for.
  EXPECT_TRUE(restarted.api->csrfToken().has_value());
}

TEST_F(ServiceApiTest, VerifyTotpPrefersTheJwtCookieOverTheBodyToken) {
  Client client;
  const QJsonObject first = runSync(loginWithPassword(*client.api, "bob", "bob-pass-1"));
  const QString loginToken = first.value("loginToken").toString();
  // The injected 200 carries a token only in the body and sets no cookie, unlike the real answer
  // further down.
  Fault withCookie = fault("/api/auth/login/totp", "POST", 200, R"({"token":"from-body","message":"ok"})");
  service->injectFault(withCookie);
  // The fault answers without a cookie: the body's token stays.
  EXPECT_EQ(runSync(verifyTotp(*client.api, loginToken, "000000")).value("token").toString(),
            QStringLiteral("from-body"));
  // The real answer sets the jwt cookie, and that value is what the caller gets.
  const QJsonObject real =
      runSync(verifyTotp(*client.api, loginToken, QString::fromStdString(service->totpCode("bob"))));
  // Reads the jar after the real TOTP answer, which must have stored a cookie named jwt.
  const auto jar = client.api->cookieJar()->cookies();
  const auto jwt = std::find_if(jar.begin(), jar.end(), [](const QNetworkCookie& c) { return c.name() == "jwt"; });
  ASSERT_NE(jwt, jar.end());
  // The returned token equals the cookie's value rather than anything the body may carry, which
  // shows the cookie takes precedence.
  EXPECT_EQ(real.value("token").toString(), QString::fromUtf8(jwt->value()));
  EXPECT_EQ(real.value("message").toString(), QStringLiteral("Login successful"));
}

TEST_F(ServiceApiTest, WrongPasswordAndCodeMapToTheServiceMessage) {
  Client client;
  // apiFailure runs the callable and hands back the ApiException it threw. The status code and the
  // service's message are both kept.
  const ApiException wrong = apiFailure([&] { runSync(loginWithPassword(*client.api, "alice", "nope")); });
  EXPECT_EQ(wrong.statusCode(), 401);
  EXPECT_FALSE(wrong.message().isEmpty());
  const QJsonObject first = runSync(loginWithPassword(*client.api, "alice", "alice-pass-1"));
  const ApiException badCode =
      apiFailure([&] { runSync(verifyTotp(*client.api, first.value("loginToken").toString(), "12345x")); });
  EXPECT_EQ(badCode.statusCode(), 401);
  EXPECT_EQ(badCode.message(), QStringLiteral("Invalid authentication code"));
}

TEST_F(ServiceApiTest, AuthHeadersFollowThePathAndMethodRules) {
  Client client;
  signIn(client, "alice", "alice-pass-1");
  ASSERT_TRUE(client.api->csrfToken().has_value());
  struct Case {
    const char* method;
    const char* path;
    bool bearer;
    bool csrf;
  };
  // The rules the table pins down: every path carries the bearer except the /api/auth/login and
  // register calls and /health. The CSRF header goes only on POST, PUT, DELETE and PATCH to bearer
  // paths, including logout. The lowercase "post" row gets the bearer but no CSRF header, so the
  // method is matched case-sensitively.
  const Case cases[] = {
      {"POST", "/api/transfer/reject", true, true},
      {"GET", "/api/user/profile", true, false},
      {"POST", "/api/auth/login/totp", false, false},
      {"POST", "/api/auth/login/password", false, false},
      {"PUT", "/api/user/notifications/read", true, true},
      {"DELETE", "/api/user/account", true, true},
      {"PATCH", "/api/user/profile", true, true},
      {"post", "/api/transfer/reject", true, false},
      {"GET", "/api/csrf-token", true, false},
      {"POST", "/api/auth/register/verify", false, false},
      {"POST", "/api/auth/logout", true, true},
      {"GET", "/health", false, false},
  };
  for (const Case& c : cases) {
    ApiRequest request;
    request.method = c.method;
    request.path = QString::fromLatin1(c.path);
    // attachAuthHeaders only computes the header list, so every row is checked without any request
    // reaching the service.
    const HeaderList headers = runSync(client.api->attachAuthHeaders(request, {}));
    bool bearer = false;
    bool csrf = false;
    for (const auto& [name, value] : headers) {
      bearer |= name == "Authorization" && value.startsWith("Bearer ");
      // The header must hold the client's current CSRF token, not just any value.
      csrf |= name == "x-csrf-token" && value == client.api->csrfToken()->toUtf8();
    }
    // The method and path are streamed into the failure message so a failing row can be found.
    EXPECT_EQ(bearer, c.bearer) << c.method << " " << c.path;
    EXPECT_EQ(csrf, c.csrf) << c.method << " " << c.path;
  }

  // An empty stored token is no token: nothing is sent, and the service says who is missing.
  runSync(client.api->tokenStore().saveJwtToken(QString()));
  ApiRequest profile;
  profile.path = QStringLiteral("/api/user/profile");
  // With an empty stored token not even the Authorization header is sent for a bearer path.
  EXPECT_TRUE(runSync(client.api->attachAuthHeaders(profile, {})).isEmpty());
  // The jwt cookie would still sign the request in, as the restart test shows, so the jar is
  // emptied too before expecting the 401.
  client.api->forgetCookies();
  EXPECT_EQ(apiFailure([&] { runSync(fetchProfile(*client.api)); }).statusCode(), 401);
}

TEST_F(ServiceApiTest, CsrfTokenIsFetchedAgainAfterTheServiceRotatesIt) {
  Client client;
  signIn(client, "alice", "alice-pass-1");
  // A copy of the optional, taken before rotation, to compare against afterwards.
  const auto before = client.api->csrfToken();
  service->rotateCsrfTokens();
  // A PUT sent with the stale token. The call must still succeed, which requires the client to
  // fetch a new token and send the request again.
  runSync(markAllNotificationsRead(*client.api));
  EXPECT_TRUE(client.api->csrfToken().has_value());
  // The token really changed, so the client did not merely resend the old one.
  EXPECT_NE(client.api->csrfToken(), before);
}

TEST_F(ServiceApiTest, ForbiddenTwiceGivesTheFirstRefusal) {
  Client client;
  signIn(client, "alice", "alice-pass-1");
  // Two refusals are queued for one POST. The call is expected to try twice and use up both.
  service->injectFault(fault("/api/transfer/reject", "POST", 403, R"({"message":"first refusal"})"));
  service->injectFault(fault("/api/transfer/reject", "POST", 403, R"({"message":"second refusal"})"));
  const ApiException e = apiFailure([&] { runSync(rejectTransferRequest(*client.api, "t-x")); });
  // Of the two answers, the error keeps the message of the first.
  EXPECT_EQ(e.message(), QStringLiteral("first refusal"));
  EXPECT_EQ(e.statusCode(), 403);

  // An exempt path is never retried: the second rule is still pending afterwards.
  service->injectFault(fault("/api/auth/login/password", "POST", 403, R"({"message":"one"})"));
  // The login path is exempt from the retry, so the 403 is thrown at once and this rule survives
  // to answer the next call. Neither call reaches the real service, which is why the password "x"
  // can succeed.
  service->injectFault(fault("/api/auth/login/password", "POST", 200, R"({"loginToken":"from-second"})"));
  EXPECT_EQ(apiFailure([&] { runSync(loginWithPassword(*client.api, "alice", "x")); }).message(),
            QStringLiteral("one"));
  EXPECT_EQ(runSync(loginWithPassword(*client.api, "alice", "x")).value("loginToken").toString(),
            QStringLiteral("from-second"));
}

// Every row's refusal of an unexpected success status and its mapping of a failed answer.
TEST_F(ServiceApiTest, OddAnswersOfEveryRow) {
  Client client;
  signIn(client, "alice", "alice-pass-1");
  QTemporaryDir keyDir;
  const QString keyFile = writeKeyFile(keyDir, "KEY");
  // Taken by reference because the row lambdas capture everything by reference and all run while
  // this client is alive.
  ApiClient& api = *client.api;

  struct Case {
    const char* name;
    Fault fault;
    std::function<void()> call;
    QString message;
    // nullopt marks rows where the function refuses a success status without attaching it. Other
    // rows keep the HTTP status even for 2xx answers.
    std::optional<int> status;
  };
  // A JSON body whose message some rows pass through and others ignore in favour of their fixed
  // text.
  const std::string withMessage = R"({"message":"said so"})";
  // Patterns across the rows: a "*" in a fault path stands for one path segment. Plain-text bodies
  // become the message for the profile 500 but give fixed text for upload calls. Every 402 on init
  // or chunk upload maps to the code INSUFFICIENT_BALANCE, whatever the body says. A 403 that is
  // still a 403 after its retry becomes FORBIDDEN. A 401 with an empty object yields "Network
  // error".
  const std::vector<Case> cases = {
      {"password login 202", fault("/api/auth/login/password", "POST", 202, withMessage),
       [&] { runSync(loginWithPassword(api, "a", "b")); }, "said so", 202},
      {"password login 201 empty", fault("/api/auth/login/password", "POST", 201, "{}"),
       [&] { runSync(loginWithPassword(api, "a", "b")); }, "Login password failed", 201},
      {"totp 202", fault("/api/auth/login/totp", "POST", 202, "{}"), [&] { runSync(verifyTotp(api, "t", "1")); },
       "TOTP verification failed", 202},
      {"profile 202", fault("/api/user/profile", "GET", 202, withMessage), [&] { runSync(fetchProfile(api)); },
       "Failed to get profile", std::nullopt},
      {"profile 500 text", fault("/api/user/profile", "GET", 500, "upstream broke"),
       [&] { runSync(fetchProfile(api)); }, "upstream broke", 500},
      {"dashboard 429", fault("/api/user/dashboard", "GET", 429, R"({"message":"Too many requests"})"),
       [&] { runSync(fetchDashboard(api)); }, "Too many requests", 429},
      {"dashboard 202", fault("/api/user/dashboard", "GET", 202, "{}"), [&] { runSync(fetchDashboard(api)); },
       "Failed to load dashboard", std::nullopt},
      {"delete account 202", fault("/api/user/account", "DELETE", 202, "{}"), [&] { runSync(deleteAccount(api)); },
       "Failed to delete account", std::nullopt},
      {"notifications success false", fault("/api/user/notifications", "GET", 200, R"({"success":false})"),
       [&] { runSync(fetchNotifications(api)); }, "Failed to load notifications", std::nullopt},
      {"notifications empty object 401", fault("/api/user/notifications", "GET", 401, "{}"),
       [&] { runSync(fetchNotifications(api)); }, "Network error", 401},
      {"delete notification success false", fault("/api/user/notifications/*", "DELETE", 200, R"({"success":false})"),
       [&] { runSync(deleteNotification(api, 7)); }, "Failed to delete notification", std::nullopt},
      {"mark read 202", fault("/api/user/notifications/read", "PUT", 202, R"({"success":true})"),
       [&] { runSync(markNotificationRead(api, 7)); }, "Failed to mark notification as read", std::nullopt},
      {"mark all without success", fault("/api/user/notifications/read", "PUT", 200, "{}"),
       [&] { runSync(markAllNotificationsRead(api)); }, "Failed to mark all as read", std::nullopt},
      {"request 200", fault("/api/transfer/request", "POST", 200, withMessage),
       [&] { runSync(requestTransfer(api, "bob")); }, "said so", 200},
      {"request 200 empty", fault("/api/transfer/request", "POST", 200, "{}"),
       [&] { runSync(requestTransfer(api, "bob")); }, "Transfer request failed", 200},
      {"request 402", fault("/api/transfer/request", "POST", 402, R"({"message":"Not enough tokens"})"),
       [&] { runSync(requestTransfer(api, "bob")); }, "Not enough tokens", 402},
      {"sent 202", fault("/api/transfer/my-transfers-sender", "GET", 202, "{}"),
       [&] { runSync(fetchSentTransfers(api)); }, "Failed to load transfers", std::nullopt},
      {"pending 202", fault("/api/transfer/pending", "GET", 202, "{}"), [&] { runSync(fetchPendingTransfers(api)); },
       "Failed to load pending transfers", std::nullopt},
      {"received 202", fault("/api/transfer/my-transfers-receiver", "GET", 202, "{}"),
       [&] { runSync(fetchReceivedTransfers(api)); }, "Failed to load received transfers", std::nullopt},
      {"accept 202", fault("/api/transfer/accept", "POST", 202, withMessage),
       [&] { runSync(acceptTransferRequest(api, keyFile, "t-1")); }, "said so", std::nullopt},
      {"accept 202 text", fault("/api/transfer/accept", "POST", 202, "queued"),
       [&] { runSync(acceptTransferRequest(api, keyFile, "t-1")); }, "Accept failed", std::nullopt},
      {"reject 202", fault("/api/transfer/reject", "POST", 202, "{}"),
       [&] { runSync(rejectTransferRequest(api, "t")); }, "Reject failed", std::nullopt},
      {"public key 404", fault("/api/transfer/public-key/*", "GET", 404, R"({"message":"Transfer not found"})"),
       [&] { runSync(fetchPublicKey(api, "t")); }, "Transfer not found", 404},
      {"status 202", fault("/api/transfer/status/*", "GET", 202, "{}"), [&] { runSync(fetchTransferStatus(api, "t")); },
       "Failed to get transfer status", std::nullopt},
      {"init 202", fault("/api/transfer/upload-chunked/init", "POST", 202, withMessage),
       [&] { runSync(initChunkedUpload(api, 10, 1, "t")); }, "said so", std::nullopt},
      {"init 202 text", fault("/api/transfer/upload-chunked/init", "POST", 202, "later"),
       [&] { runSync(initChunkedUpload(api, 10, 1, "t")); }, "Init failed", std::nullopt},
      {"init 402", fault("/api/transfer/upload-chunked/init", "POST", 402, R"({"message":"Need 3 tokens"})"),
       [&] { runSync(initChunkedUpload(api, 10, 1, "t")); }, "INSUFFICIENT_BALANCE", 402},
      {"chunk 202", fault("/api/transfer/upload-chunked/u/0", "POST", 202, "{}"),
       [&] { runSync(uploadChunk(api, "abc", 0, "u")); }, "Chunk upload failed", std::nullopt},
      {"chunk 402", fault("/api/transfer/upload-chunked/u/0", "POST", 402, withMessage),
       [&] { runSync(uploadChunk(api, "abc", 0, "u")); }, "INSUFFICIENT_BALANCE", 402},
      {"chunk 403 twice", fault("/api/transfer/upload-chunked/u/0", "POST", 403, withMessage, 2),
       [&] { runSync(uploadChunk(api, "abc", 0, "u")); }, "FORBIDDEN", 403},
      {"chunk 500", fault("/api/transfer/upload-chunked/u/0", "POST", 500, withMessage),
       [&] { runSync(uploadChunk(api, "abc", 0, "u")); }, "said so", 500},
      {"complete 202", fault("/api/transfer/upload-chunked/complete", "POST", 202, withMessage),
       [&] { runSync(completeChunkedUpload(api, "u")); }, "said so", std::nullopt},
      {"complete 500 text", fault("/api/transfer/upload-chunked/complete", "POST", 500, "disk"),
       [&] { runSync(completeChunkedUpload(api, "u")); }, "Upload failed", 500},
      {"abort 500", fault("/api/transfer/upload-chunked/abort", "POST", 500, "{}"),
       [&] { runSync(abortChunkedUpload(api, "u")); }, "Upload failed", 500},
  };
  for (const Case& c : cases) {
    // Clearing before each row means a rule left unused by an earlier row cannot answer this row's
    // call.
    service->clearFaults();
    service->injectFault(c.fault);
    // apiFailure fails the test if the call does not throw an ApiException.
    const ApiException e = apiFailure(c.call);
    EXPECT_EQ(e.message(), c.message) << c.name;
    EXPECT_EQ(e.statusCode(), c.status) << c.name;
  }

  // The rows that accept any success status, and the list defaults.
  service->clearFaults();
  // A 202 is accepted here. The surrounding newlines, tab and space are trimmed away, while the
  // \r\n between the two lines is kept as it was.
  service->injectFault(fault("/api/transfer/public-key/*", "GET", 202, "\n  -----KEY-----\r\nAAAA\n\t "));
  EXPECT_EQ(runSync(fetchPublicKey(api, "t")), QStringLiteral("-----KEY-----\r\nAAAA"));
  // An empty 204 answer to abort counts as success.
  service->injectFault(fault("/api/transfer/upload-chunked/abort", "POST", 204, ""));
  EXPECT_NO_THROW(runSync(abortChunkedUpload(api, "u")));
  // A list field missing from an otherwise valid answer becomes an empty array rather than an
  // error.
  service->injectFault(fault("/api/transfer/pending", "GET", 200, R"({"success":true})"));
  EXPECT_TRUE(runSync(fetchPendingTransfers(api)).isEmpty());
  service->injectFault(fault("/api/transfer/my-transfers-receiver", "GET", 200, "{}"));
  EXPECT_TRUE(runSync(fetchReceivedTransfers(api)).isEmpty());
  service->injectFault(fault("/api/user/notifications", "GET", 200, R"({"success":true})"));
  EXPECT_TRUE(runSync(fetchNotifications(api)).isEmpty());
  // A list whose element is a bare number is refused with UnexpectedAnswerError instead of being
  // defaulted.
  service->injectFault(fault("/api/transfer/pending", "GET", 200, R"({"pending":[1]})"));
  EXPECT_THROW(runSync(fetchPendingTransfers(api)), UnexpectedAnswerError);
  // A profile body that is a JSON array rather than an object is also refused.
  service->injectFault(fault("/api/user/profile", "GET", 200, "[]"));
  EXPECT_THROW(runSync(fetchProfile(api)), UnexpectedAnswerError);
}

TEST_F(ServiceApiTest, BalanceNeverFails) {
  Client client;
  signIn(client, "carol", "carol-pass-1");
  // The balance is the starting value that Environment gave this user.
  EXPECT_EQ(runSync(fetchBalance(*client.api)), 5);
  struct Case {
    int status;
    std::string body;
  };
  // Each case leads to 0 instead of an exception: a missing credit, a string, a fraction, a
  // non-200 status even with a valid credit, and a body that is not JSON.
  for (const Case& c : std::vector<Case>{{200, "{}"},
                                         {200, R"({"credit":"12"})"},
                                         {200, R"({"credit":1.5})"},
                                         {202, R"({"credit":9})"},
                                         {500, R"({"credit":9})"},
                                         {200, "nine"}}) {
    // Each fault answers exactly one request, so no clearing is needed between cases.
    service->injectFault(fault("/api/auth/balance", "GET", c.status, c.body));
    EXPECT_EQ(runSync(fetchBalance(*client.api)), 0) << c.status << " " << c.body;
  }
}

TEST_F(ServiceApiTest, TimeoutsAndUnreachableService) {
  ApiClientTimeouts shortTimeouts;
  // Both limits are 300 ms and the delay below is 1500 ms, so either limit is exceeded whichever
  // one a call uses.
  shortTimeouts.receive = std::chrono::milliseconds(300);
  shortTimeouts.longTransfer = std::chrono::milliseconds(300);
  // Not signed in: the delayed answers time out before the session would matter, and a slow
  // sign-in on a busy machine cannot trip the short limits.
  Client client(std::make_shared<QTemporaryDir>(), shortTimeouts);

  // Only path and delay are set; the answer is held back for 1.5 s.
  Fault slow;
  slow.path = "/api/user/profile";
  slow.delayMs = 1500;
  service->injectFault(slow);
  const ApiException timedOut = apiFailure([&] { runSync(fetchProfile(*client.api)); });
  // The message names the limit that was exceeded, and there is no HTTP status because no answer
  // arrived.
  EXPECT_EQ(timedOut.message(), QStringLiteral("Receiving the answer took longer than 300 ms"));
  EXPECT_EQ(timedOut.statusCode(), std::nullopt);

  // The same rule is reused for the first chunk path. Its timeout surfaces only as the generic
  // upload message.
  slow.path = "/api/transfer/upload-chunked/u/0";
  service->injectFault(slow);
  const ApiException chunkTimedOut = apiFailure([&] { runSync(uploadChunk(*client.api, "abc", 0, "u")); });
  EXPECT_EQ(chunkTimedOut.message(), QStringLiteral("Upload failed"));
  EXPECT_EQ(chunkTimedOut.statusCode(), std::nullopt);

  // A loopback port that nobody listens on.
  QTcpServer probe;
  // Listening on LocalHost without a port lets the system pick a free one. Closing it right after
  // leaves a port where connections are refused.
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const quint16 port = probe.serverPort();
  probe.close();
  // The scheme is https and %1 becomes the probed port. The constructor's readiness wait still
  // returns for this client.
  Client unreachable(std::make_shared<QTemporaryDir>(), {}, QStringLiteral("https://127.0.0.1:%1").arg(port));
  const ApiException refused = apiFailure([&] { runSync(fetchProfile(*unreachable.api)); });
  EXPECT_EQ(refused.statusCode(), std::nullopt);
  EXPECT_TRUE(refused.message().contains(QStringLiteral("refused"), Qt::CaseInsensitive))
      << refused.message().toStdString();
  // fetchBalance reports 0 here too rather than throwing.
  EXPECT_EQ(runSync(fetchBalance(*unreachable.api)), 0);
  EXPECT_EQ(apiFailure([&] { runSync(completeChunkedUpload(*unreachable.api, "u")); }).message(),
            QStringLiteral("Upload failed"));
  // The set-up could not fetch a CSRF token, so none is present.
  EXPECT_FALSE(unreachable.api->csrfToken().has_value());
}

TEST_F(ServiceApiTest, UntrustedCertificateFailsTheExchange) {
  auto appData = std::make_shared<QTemporaryDir>();
  // Points the client's per-user data at the temporary folder. The variable stays set for the rest
  // of the process.
  qputenv("APPDATA", appData->path().toUtf8());
  ApiClient::Options options;
  options.settings.serviceBaseUrl = parseServiceOrigin(QString::fromStdString(service->origin()));
  options.tokenStore = std::make_shared<TokenStore>(std::make_shared<MemoryBackend>());
  // No caFile is given, so the service's certificate is not trusted and the exchange fails before
  // any HTTP status exists.
  ApiClient api(std::move(options));
  const ApiException e = apiFailure([&] { runSync(fetchProfile(api)); });
  EXPECT_EQ(e.statusCode(), std::nullopt);
  EXPECT_FALSE(e.message().isEmpty());
}

// Reads blocks until next() yields an empty optional. If next() throws, the blocks read so far are
// already in `into`, which the cut-download test relies on.
std::optional<QByteArray> drain(DownloadStream& stream, QByteArray& into) {
  while (auto block = runSync(stream.next())) {
    into += *block;
  }
  return into;
}

// The whole road of one transfer through every endpoint, with the download as a stream.
TEST_F(ServiceApiTest, EveryEndpointOnItsMainPath) {
  // Two separate clients, one per user, each with its own folder and session.
  Client alice;
  signIn(alice, "alice", "alice-pass-1");
  Client bob;
  signIn(bob, "bob", "bob-pass-1");

  // The starting balance from Environment, read before anything in this test spends it.
  EXPECT_EQ(runSync(fetchBalance(*alice.api)), 100);
  const QJsonObject dashboard = runSync(fetchDashboard(*alice.api));
  EXPECT_TRUE(dashboard.contains("credit"));

  const QJsonObject request = runSync(requestTransfer(*alice.api, "bob"));
  EXPECT_TRUE(request.value("success").toBool());
  const QString transferId = request.value("transferId").toString();
  ASSERT_FALSE(transferId.isEmpty());

  // The receiver sees the new request first in its pending list.
  const QJsonArray pending = runSync(fetchPendingTransfers(*bob.api));
  ASSERT_FALSE(pending.isEmpty());
  EXPECT_EQ(pending.first().toObject().value("transferId").toString(), transferId);

  QTemporaryDir keyDir;
  const QByteArray key = "-----BEGIN PUBLIC KEY-----\nQUJDRA==\n-----END PUBLIC KEY-----\n";
  const QJsonObject accepted = runSync(acceptTransferRequest(*bob.api, writeKeyFile(keyDir, key), transferId));
  EXPECT_TRUE(accepted.value("success").toBool());
  // The key is read back trimmed, so the trailing newline of the written file is gone.
  EXPECT_EQ(runSync(fetchPublicKey(*alice.api, transferId)), QString::fromUtf8(key).trimmed());

  // A package of one full 10 MiB chunk and a short rest.
  QByteArray package(10 * 1024 * 1024 + 4321, Qt::Uninitialized);
  // A position-dependent pattern, so a dropped, repeated or reordered block changes the bytes
  // compared at the end.
  for (qsizetype i = 0; i < package.size(); ++i) {
    package[i] = char((i * 131) ^ (i >> 9));
  }
  // 10 MiB is 10485760 bytes, so chunk 0 is 10485760 bytes and chunk 1 is the remaining 4321. That
  // is why init is told 2 chunks.
  const qint64 chunk = 10 * 1024 * 1024;
  const QJsonObject init = runSync(initChunkedUpload(*alice.api, package.size(), 2, transferId));
  const QString uploadId = init.value("uploadId").toString();
  ASSERT_FALSE(uploadId.isEmpty());
  runSync(uploadChunk(*alice.api, package.left(chunk), 0, uploadId));
  runSync(uploadChunk(*alice.api, package.mid(chunk), 1, uploadId));
  const QJsonObject complete = runSync(completeChunkedUpload(*alice.api, uploadId));
  EXPECT_TRUE(complete.value("success").toBool());

  const QJsonObject status = runSync(fetchTransferStatus(*bob.api, transferId));
  // The size the service reports equals the uploaded total of 10490081 bytes.
  EXPECT_EQ(status.value("fileSize").toInteger(), package.size());

  auto stream = openDownloadStream(*bob.api, transferId);
  // A reader that does not keep up holds back the network instead of the package piling up.
  QEventLoop idle;
  // Waits 1.5 s without reading, so the network side keeps delivering while nobody consumes.
  QTimer::singleShot(1500, &idle, &QEventLoop::quit);
  idle.exec();
  EXPECT_GT(stream->queuedBytes(), 0);
  // The queue stops near the limit. The extra 256 KiB allows for the last blocks that arrive
  // before reading is held back.
  EXPECT_LE(stream->queuedBytes(), DownloadStream::kQueuedBytesLimit + 256 * 1024);
  QByteArray downloaded;
  drain(*stream, downloaded);
  EXPECT_EQ(downloaded.size(), package.size());
  EXPECT_TRUE(downloaded == package);

  const QJsonObject sent = runSync(fetchSentTransfers(*alice.api));
  EXPECT_FALSE(sent.value("transfers").toArray().isEmpty());
  EXPECT_FALSE(runSync(fetchReceivedTransfers(*bob.api)).isEmpty());

  const QJsonArray notifications = runSync(fetchNotifications(*alice.api));
  ASSERT_FALSE(notifications.isEmpty());
  const qint64 firstId = notifications.first().toObject().value("id").toInteger();
  runSync(markNotificationRead(*alice.api, firstId));
  runSync(markAllNotificationsRead(*alice.api));
  runSync(deleteNotification(*alice.api, firstId));
  // Deleting one notification leaves exactly one fewer, so the mark-read calls did not remove any.
  EXPECT_EQ(runSync(fetchNotifications(*alice.api)).size(), notifications.size() - 1);

  // A second request that the receiver rejects, and a third whose upload is aborted.
  const QString rejectedId = runSync(requestTransfer(*alice.api, "bob")).value("transferId").toString();
  // The rejected request needs no accept or upload first.
  EXPECT_TRUE(runSync(rejectTransferRequest(*bob.api, rejectedId)).value("success").toBool());
  const QString abortedId = runSync(requestTransfer(*alice.api, "bob")).value("transferId").toString();
  runSync(acceptTransferRequest(*bob.api, writeKeyFile(keyDir, key), abortedId));
  const qint64 before = runSync(fetchBalance(*alice.api));
  const QString abortUpload = runSync(initChunkedUpload(*alice.api, 100, 1, abortedId)).value("uploadId").toString();
  runSync(abortChunkedUpload(*alice.api, abortUpload));
  // After init and abort the balance equals the value read before init, whatever init may have
  // charged.
  EXPECT_EQ(runSync(fetchBalance(*alice.api)), before);
}

// The chunk POSTs and the download keep their connection from call to call; one that the service
// has closed in between (here by a restart) is replaced without the caller seeing it, and a
// refused CSRF token is refetched for them like for every other write.
TEST_F(ServiceApiTest, TransferCallsOutliveClosedConnectionsAndStaleCsrfTokens) {
  Client alice;
  signIn(alice, "alice", "alice-pass-1");
  Client bob;
  signIn(bob, "bob", "bob-pass-1");
  const QString id = runSync(requestTransfer(*alice.api, "bob")).value("transferId").toString();
  QTemporaryDir keyDir;
  runSync(acceptTransferRequest(*bob.api, writeKeyFile(keyDir, "KEY"), id));

  const qint64 chunk = 10 * 1024 * 1024;
  // 2 × 10485760 + 777 bytes, so the upload has three chunks and the last is 777 bytes, matching
  // the 3 given to init.
  QByteArray package(2 * chunk + 777, Qt::Uninitialized);
  for (qsizetype i = 0; i < package.size(); ++i) {
    package[i] = char((i * 7) ^ (i >> 11));
  }
  const QString uploadId = runSync(initChunkedUpload(*alice.api, package.size(), 3, id)).value("uploadId").toString();
  ASSERT_FALSE(uploadId.isEmpty());
  EXPECT_TRUE(runSync(uploadChunk(*alice.api, package.left(chunk), 0, uploadId)).value("success").toBool());
  // The restart closes the connection that chunk 0 used. The next chunk must go out on a new one
  // without an error reaching the caller, and the upload id stays valid.
  service->restart();
  EXPECT_TRUE(runSync(uploadChunk(*alice.api, package.mid(chunk, chunk), 1, uploadId)).value("success").toBool());
  // Chunk 2 then carries a token the service no longer accepts, so it succeeds only if the token
  // is fetched again and the chunk is resent.
  service->rotateCsrfTokens();
  EXPECT_TRUE(runSync(uploadChunk(*alice.api, package.mid(2 * chunk), 2, uploadId)).value("success").toBool());
  EXPECT_TRUE(runSync(completeChunkedUpload(*alice.api, uploadId)).value("success").toBool());

  // Two full downloads, each followed by a restart. The second one therefore starts where the
  // first left a closed connection.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto stream = openDownloadStream(*bob.api, id);
    QByteArray downloaded;
    drain(*stream, downloaded);
    EXPECT_TRUE(downloaded == package) << downloaded.size();
    // The second pass goes out on the connection that the first one left, now closed.
    service->restart();
  }
}

TEST_F(ServiceApiTest, DownloadFailuresArriveOnTheStream) {
  Client bob;
  signIn(bob, "bob", "bob-pass-1");
  // The failure shows up when the stream is read, not when it is opened.
  auto unknown = openDownloadStream(*bob.api, "no-such-transfer");
  try {
    runSync(unknown->next());
    // Reached only if next() returned instead of throwing.
    FAIL() << "no error event";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  // The consumer stops at the error; later reads see the same error.
  EXPECT_THROW(runSync(unknown->next()), HttpError);

  // Cut halfway through the body: the blocks received so far, then the error.
  Client alice;
  signIn(alice, "alice", "alice-pass-1");
  const QString id = runSync(requestTransfer(*alice.api, "bob")).value("transferId").toString();
  QTemporaryDir keyDir;
  runSync(acceptTransferRequest(*bob.api, writeKeyFile(keyDir, "KEY"), id));
  // 200000 bytes fit in one chunk, so init is told 1 chunk.
  const QByteArray package(200000, 'p');
  const QString uploadId = runSync(initChunkedUpload(*alice.api, package.size(), 1, id)).value("uploadId").toString();
  runSync(uploadChunk(*alice.api, package, 0, uploadId));
  runSync(completeChunkedUpload(*alice.api, uploadId));
  Fault cut;
  // The cut rule matches only this transfer's download path, so the upload calls above are
  // unaffected.
  cut.path = "/api/transfer/download/" + id.toStdString();
  cut.cut = true;
  service->injectFault(cut);
  auto broken = openDownloadStream(*bob.api, id);
  QByteArray got;
  EXPECT_THROW(drain(*broken, got), HttpError);
  // Some blocks may arrive, but never the whole package.
  EXPECT_LT(got.size(), package.size());
}

TEST_F(ServiceApiTest, SignOutEndsTheSessionHereEvenWhenTheServiceDoesNotAnswer) {
  auto appData = std::make_shared<QTemporaryDir>();
  Client client(appData);
  signIn(client, "alice", "alice-pass-1");
  // A receiver key stored under its own entry, which sign-out must leave in place.
  runSync(client.api->tokenStore().saveReceiverPublicKey("t-9", "KEY-9"));
  // Written now so the cookie folder exists on disk before sign-out is expected to delete it.
  client.api->cookieJar()->flush();
  ASSERT_TRUE(QFileInfo(client.cookieDir()).isDir());

  int serverCalls = 0;
  int invalidations = 0;
  // The three callbacks build a token store on the client's backend, hand out the client while
  // counting the calls, and count invalidations.
  AuthController controller({[&] { return std::make_shared<TokenStore>(client.backend); },
                             [&]() -> ApiClient& {
                               ++serverCalls;
                               return *client.api;
                             },
                             [&] { ++invalidations; },
                             {}});
  // The service refuses the sign-out, yet the local session must still end.
  service->injectFault(fault("/api/auth/logout", "POST", 503, R"({"message":"maintenance"})"));
  auto first = controller.logout();
  // The second logout is started while the first is still pending. The two are awaited in reverse
  // order, and between them there is only one service call and one invalidation.
  auto second = controller.logout();
  runSync(std::move(second));
  runSync(std::move(first));
  EXPECT_EQ(serverCalls, 1);
  EXPECT_EQ(invalidations, 1);
  EXPECT_FALSE(controller.loggingOut());
  // Local state is cleared regardless of the 503: the cookie folder is removed and so are the
  // jwt_token and username entries.
  EXPECT_FALSE(QFileInfo::exists(client.cookieDir()));
  EXPECT_FALSE(client.backend->entries()->contains("jwt_token"));
  EXPECT_FALSE(client.backend->entries()->contains("username"));
  // The stored receiver key survives the sign-out.
  EXPECT_EQ(client.backend->entries()->value("pubkey_t-9"), QStringLiteral("KEY-9"));
  // The service never heard of the sign-out, yet this client no longer sends the session.
  EXPECT_EQ(apiFailure([&] { runSync(fetchProfile(*client.api)); }).statusCode(), 401);
}

TEST_F(ServiceApiTest, RequestsBeforeReadinessWaitForIt) {
  auto appData = std::make_shared<QTemporaryDir>();
  QString token;
  {
    Client signedIn(appData);
    // The client is destroyed at the end of the scope. The test relies on its cookie being in
    // appData by then.
    token = signIn(signedIn, "bob", "bob-pass-1");
  }
  // The new ApiClient finds that cookie through APPDATA. Its in-memory token store starts empty,
  // so only the cookie can sign it in.
  qputenv("APPDATA", appData->path().toUtf8());
  ApiClient::Options options;
  options.settings.serviceBaseUrl = parseServiceOrigin(QString::fromStdString(service->origin()));
  options.settings.caFile = QString::fromStdString(service->caFile());
  options.tokenStore = std::make_shared<TokenStore>(std::make_shared<MemoryBackend>());
  ApiClient api(std::move(options));
  // Checked right after construction, before anything has waited on the set-up.
  EXPECT_FALSE(api.isReady());
  // Made at once, these go out only after the set-up: with the stored cookie, and the write
  // with the CSRF token it fetched.
  auto profile = fetchProfile(api);
  // Both tasks are created before readiness and awaited only afterwards.
  auto notifications = fetchNotifications(api);
  EXPECT_EQ(runSync(std::move(profile)).value("username").toString(), QStringLiteral("bob"));
  EXPECT_NO_THROW(runSync(std::move(notifications)));
  // A 404 for an unknown transfer, instead of a refusal, shows the write carried the bearer and a
  // CSRF token the service accepted.
  const ApiException e = apiFailure([&] { runSync(rejectTransferRequest(api, "nope")); });
  EXPECT_TRUE(api.isReady());
  EXPECT_EQ(e.statusCode(), 404);
  EXPECT_TRUE(api.csrfToken().has_value());
}

}  // namespace
}  // namespace palvex

int main(int argc, char** argv) {
  // runSync starts its own local event loops, and those need a QCoreApplication to exist first.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new palvex::Environment);
  // Runs every test between the environment's SetUp and TearDown. gtest takes ownership of the
  // environment object registered above.
  return RUN_ALL_TESTS();
}
