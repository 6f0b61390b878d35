// Drives a real palvex-devservice over HTTPS the way the desktop client speaks to the service.
// TOTP codes come from oathtool, so the service's own TOTP code is checked against another one.

#include <devservice_testing/DevService.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using devservice_testing::DevService;
using nlohmann::json;

// Exercises the service's HTTPS API end to end, the way a desktop client would. Each test signs
// users in through Client, which keeps a bearer token and a CSRF token per user and turns every
// httplib result into an Answer. The Protocol fixture starts one DevService for the whole suite
// with five accounts and fault injection switched on. Accounts, transfers and credit therefore
// carry over from test to test, and SetUp clears only leftover faults. A transfer goes through
// request, accept with a public key, chunked upload init, chunks, complete and download; kChunk is
// the size every chunk but the last must have. The command-line and lifecycle tests start services
// of their own.
constexpr std::size_t kChunk = 10 * 1024 * 1024;

// Runs oathtool in a shell with the base32 secret and returns its first output line, giving a TOTP
// code for the current step that the service did not compute. If the tool cannot start or prints
// nothing, it throws runtime_error, which fails the calling test.
std::string oathtool(const std::string& secret) {
  std::string command = "oathtool --totp -b " + secret;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("oathtool cannot be started");
  char line[64] = {};
  if (!std::fgets(line, sizeof line, pipe.get())) throw std::runtime_error("oathtool printed nothing");
  // Strips the trailing newline, and a carriage return if there is one, so the result compares
  // equal to a bare six-digit code.
  std::string code(line);
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  return code;
}

// A different code than the current one, inside no accepted window.
std::string wrongCode(const std::string& secret) {
  // Tries six-digit texts in fixed strides from 0 and returns the first that matches none of the
  // codes for the two 30-second steps on either side of now, that is now-60 s to now+60 s. A
  // service that tolerates that much clock drift must still refuse the result.
  auto now = std::time(nullptr);
  std::string code = "000000";
  // The loop stops below 1000000, so every candidate formats to exactly six digits; candidate
  // 7919, for example, becomes "007919".
  for (int candidate = 0; candidate < 1000000; candidate += 7919) {
    char text[8];
    std::snprintf(text, sizeof text, "%06d", candidate);
    bool inWindow = false;
    for (int step = -2; step <= 2; ++step) inWindow |= DevService::totpCodeAt(secret, now + step * 30) == text;
    if (!inWindow) return text;
  }
  // This fallback is reached only when every tried candidate fell inside the window.
  return code;
}

// Status -1 marks a request that got no HTTP answer; body then holds httplib's error text rather
// than a server body.
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;

  // Parses without exceptions. An empty, HTML or cut body comes back as a null json, so a test's
  // lookups find nothing instead of throwing.
  json object() const {
    json parsed = json::parse(body, nullptr, false);
    return parsed.is_discarded() ? json() : parsed;
  }
  // Returns an empty string unless the body is a JSON object with a string "message". Tests use
  // emptiness to check that a refusal came with an explanation.
  std::string message() const {
    json o = object();
    return o.is_object() && o.contains("message") && o["message"].is_string() ? o["message"].get<std::string>()
                                                                              : std::string();
  }
};

// One client of the service: bearer token and CSRF token as the desktop client keeps them.
class Client {
 public:
  explicit Client(const DevService& service) : service_(service) {}

  // Builds the TLS client lazily. It is built again after reconnect() dropped it, or when the
  // service now listens on another port than the one this client was made for.
  httplib::SSLClient& http() {
    if (!http_ || port_ != service_.port()) {
      port_ = service_.port();
      http_ = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
      // Server certificates are checked against the service's own CA file. The 60-second timeouts
      // leave room for 10 MiB chunk bodies.
      http_->set_ca_cert_path(service_.caFile().c_str());
      http_->enable_server_certificate_verification(true);
      http_->set_read_timeout(60);
      http_->set_write_timeout(60);
    }
    return *http_;
  }

  // The next request then opens a new connection. Tests call this after an answer was cut, so a
  // broken connection is not reused.
  void reconnect() { http_.reset(); }

  // Every request carries X-Requested-With. Authorization is added only when a token is set, and
  // x-csrf-token only when asked for and non-empty. Clearing csrf therefore sends a request with
  // no CSRF header at all.
  httplib::Headers headers(bool withCsrf) const {
    httplib::Headers h = {{"X-Requested-With", "XMLHttpRequest"}};
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    if (withCsrf && !csrf.empty()) h.emplace("x-csrf-token", csrf);
    return h;
  }

  // A failed result yields status -1 and empty headers; otherwise status, body and headers are
  // copied from the response.
  static Answer from(const httplib::Result& result) {
    if (!result) return Answer{-1, httplib::to_string(result.error()), {}};
    return Answer{result->status, result->body, result->headers};
  }

  // GET never sends the CSRF token. post and postRaw send it by default, and their last argument
  // lets login, refresh and the CSP report go without it. put and del always send it.
  Answer get(const std::string& path) { return from(http().Get(path.c_str(), headers(false))); }
  Answer post(const std::string& path, const json& body, bool withCsrf = true) {
    return from(http().Post(path.c_str(), headers(withCsrf), body.dump(), "application/json"));
  }
  Answer postRaw(const std::string& path, const std::string& bytes, bool withCsrf = true) {
    return from(http().Post(path.c_str(), headers(withCsrf), bytes, "application/octet-stream"));
  }
  Answer put(const std::string& path, const json& body) {
    return from(http().Put(path.c_str(), headers(true), body.dump(), "application/json"));
  }
  Answer del(const std::string& path) { return from(http().Delete(path.c_str(), headers(true))); }

  // Sends a multipart form: the transfer id as a plain field, and the key as a file part named
  // public_key.txt with type text/plain.
  Answer accept(const std::string& transferId, const std::string& key) {
    httplib::MultipartFormDataItems form = {{"transferId", transferId, "", ""},
                                            {"publicKey", key, "public_key.txt", "text/plain"}};
    return from(http().Post("/api/transfer/accept", headers(true), form));
  }

  // Needs a valid bearer token. On a non-200 answer the ASSERT returns from this function early
  // and csrf keeps its old value.
  void fetchCsrf() {
    Answer a = get("/api/csrf-token");
    ASSERT_EQ(a.status, 200) << a.body;
    csrf = a.object().at("csrfToken").get<std::string>();
  }

  // Password, then a TOTP code from oathtool, then the CSRF token of the new session.
  Answer signIn(const std::string& user, const std::string& password) {
    token.clear();
    Answer first = post("/api/auth/login/password", {{"username", user}, {"password", password}}, false);
    if (first.status != 200) return first;
    Answer second =
        post("/api/auth/login/totp",
             {{"loginToken", first.object().at("loginToken")}, {"token", oathtool(service_.totpSecret(user))}}, false);
    if (second.status != 200) return second;
    token = second.object().at("token").get<std::string>();
    refreshToken = second.object().at("refreshToken").get<std::string>();
    fetchCsrf();
    return second;
  }

  // Tests overwrite token, refreshToken and csrf directly to try missing, unknown or foreign
  // values.
  std::string token;
  std::string refreshToken;
  std::string csrf;

 private:
  // Held by reference, so the DevService must outlive every Client made from it.
  const DevService& service_;
  std::unique_ptr<httplib::SSLClient> http_;
  int port_ = 0;
};

// Every accept sends this text, and the sender's public-key read must return exactly these bytes.
const std::string kKey = "MIIGMjALBglghkgBZQMEBAMDggYhAKmPpL3e0qR9Zz4cT1aLbYx0k2E8uQ==";  // stands in for a key text

// Builds a byte pattern that depends only on position, so two calls with the same size return
// equal strings and a download can be checked against a fresh call. The bytes include zeros (byte
// 0 is 0), so they must travel as binary.
std::string package(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  return bytes;
}

class Protocol : public ::testing::Test {
 protected:
  // Starts one service for the whole suite. Each user has 100 credit except poor, whose single
  // credit cannot pay for more than one started MiB.
  static void SetUpTestSuite() {
    devservice_testing::Options options;
    options.users = {{"alice", "alice-pw", 100},
                     {"bob", "bob-pw", 100},
                     {"carol", "carol-pw", 100},
                     {"poor", "poor-pw", 1},
                     {"dash", "dash-pw", 100}};
    // Fault injection must be on for injectFault in the fault tests. The dashboard limit of 5 is
    // what the 429 test counts against.
    options.faults = true;
    options.dashboardLimit = 5;
    service = new DevService(options);
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  // A fault a test injected but never used up would otherwise answer the next test's requests.
  void SetUp() override { service->clearFaults(); }

  // Uses EXPECT rather than ASSERT, so a failed sign-in still returns a client, whose empty token
  // makes the later calls fail.
  std::unique_ptr<Client> signedIn(const std::string& user) {
    auto client = std::make_unique<Client>(*service);
    Answer a = client->signIn(user, user + "-pw");
    EXPECT_EQ(a.status, 200) << a.body;
    return client;
  }

  // A transfer from `from` to `to`, accepted by `to` with kKey.
  std::string acceptedTransfer(Client& from, Client& to) {
    Answer request = from.post("/api/transfer/request", {{"receiverUsername", username(to)}});
    EXPECT_EQ(request.status, 201) << request.body;
    std::string id = request.object().value("transferId", "");
    Answer accept = to.accept(id, kKey);
    EXPECT_EQ(accept.status, 200) << accept.body;
    return id;
  }

  // Returns an empty name if the profile call fails, and credit returns -1 when the balance has no
  // credit member.
  static std::string username(Client& client) { return client.get("/api/user/profile").object().value("username", ""); }

  static long long credit(Client& client) { return client.get("/api/auth/balance").object().value("credit", -1LL); }

  static DevService* service;
};

DevService* Protocol::service = nullptr;

TEST_F(Protocol, TwoUsersSignInWithPasswordAndTotp) {
  // The helper's own TOTP and oathtool agree on the code of this step.
  EXPECT_EQ(service->totpCode("alice"), oathtool(service->totpSecret("alice")));

  for (const char* user : {"alice", "bob"}) {
    Client client(*service);
    Answer first =
        client.post("/api/auth/login/password", {{"username", user}, {"password", std::string(user) + "-pw"}}, false);
    ASSERT_EQ(first.status, 200) << first.body;
    // The password step answers with a loginToken that only the TOTP step takes.
    ASSERT_TRUE(first.object()["loginToken"].is_string());
    Answer second = client.post(
        "/api/auth/login/totp",
        {{"loginToken", first.object()["loginToken"]}, {"token", oathtool(service->totpSecret(user))}}, false);
    ASSERT_EQ(second.status, 200) << second.body;
    json o = second.object();
    ASSERT_TRUE(o["token"].is_string());
    EXPECT_TRUE(o["refreshToken"].is_string());
    EXPECT_TRUE(o["message"].is_string());
    ASSERT_EQ(second.headers.count("Set-Cookie"), 1u);
    std::string cookie = second.headers.find("Set-Cookie")->second;
    // rfind with position 0 is a prefix test: the cookie must begin with jwt set to the returned
    // token, followed by HttpOnly, Secure and SameSite=Strict.
    EXPECT_EQ(cookie.rfind("jwt=" + o["token"].get<std::string>() + "; HttpOnly; Secure; SameSite=Strict", 0), 0u)
        << cookie;

    // The cookie alone authenticates, as the bearer token does.
    httplib::Headers byCookie = {{"Cookie", "jwt=" + o["token"].get<std::string>()}};
    // Goes through the raw httplib client with only the Cookie header, so no bearer token or
    // X-Requested-With header is sent.
    Answer profile = Client::from(client.http().Get("/api/user/profile", byCookie));
    ASSERT_EQ(profile.status, 200) << profile.body;
    json p = profile.object();
    EXPECT_EQ(p["username"], user);
    for (const char* member : {"email", "credit", "role", "totp_enabled", "created_at"})
      EXPECT_TRUE(p.contains(member)) << member;
    EXPECT_TRUE(p["credit"].is_number_integer());

    // The same token, now sent as a bearer, must also reach an authenticated route.
    client.token = o["token"].get<std::string>();
    Answer balance = client.get("/api/auth/balance");
    ASSERT_EQ(balance.status, 200);
    EXPECT_EQ(balance.object()["credit"], 100);

    // The login token is single use.
    Answer again = client.post(
        "/api/auth/login/totp",
        {{"loginToken", first.object()["loginToken"]}, {"token", oathtool(service->totpSecret(user))}}, false);
    // A fresh, valid code does not revive a login token that has already been exchanged.
    EXPECT_EQ(again.status, 401);
  }
}

// The login page opens these in the browser; they explain the command line instead of a 404.
TEST_F(Protocol, WebPagesOfTheLoginPageTellHowAccountsAreMade) {
  // No sign-in: these pages are served without any session.
  Client client(*service);
  for (const char* path : {"/register", "/password-reset"}) {
    Answer a = client.get(path);
    EXPECT_EQ(a.status, 200) << path;
    auto type = a.headers.find("Content-Type");
    ASSERT_NE(type, a.headers.end()) << path;
    // A prefix check, so a Content-Type such as text/html with a charset also passes.
    EXPECT_EQ(type->second.rfind("text/html", 0), 0u) << path << ": " << type->second;
    EXPECT_NE(a.body.find("palvex-devservice adduser"), std::string::npos) << path << ": " << a.body;
  }
  // Only the exact paths are served; a longer path is still 404.
  EXPECT_EQ(client.get("/registerX").status, 404);
}

TEST_F(Protocol, BadCredentialsAndMissingSessionsAre401WithMessage) {
  Client client(*service);
  struct Case {
    const char* what;
    std::string path;
    json body;
  };
  // The password step runs first, so the wrong-code case carries a real login token and fails only
  // because of its code.
  Answer login = client.post("/api/auth/login/password", {{"username", "alice"}, {"password", "alice-pw"}}, false);
  ASSERT_EQ(login.status, 200);
  const std::vector<Case> cases = {
      {"wrong password", "/api/auth/login/password", {{"username", "alice"}, {"password", "nope"}}},
      {"unknown user", "/api/auth/login/password", {{"username", "nobody"}, {"password", "x"}}},
      {"wrong code",
       "/api/auth/login/totp",
       {{"loginToken", login.object()["loginToken"]}, {"token", wrongCode(service->totpSecret("alice"))}}},
      {"unknown login token", "/api/auth/login/totp", {{"loginToken", std::string(64, 'a')}, {"token", "123456"}}},
      {"unknown refresh token", "/api/auth/refresh", {{"refreshToken", std::string(64, 'b')}}},
  };
  // Each case is posted without bearer or CSRF and must be 401 with a message.
  for (const auto& c : cases) {
    Answer a = client.post(c.path, c.body, false);
    EXPECT_EQ(a.status, 401) << c.what << ": " << a.body;
    EXPECT_FALSE(a.message().empty()) << c.what;
  }
  // Each protected GET is tried twice: with no Authorization header and with an unknown
  // 64-character token.
  for (const char* path : {"/api/auth/balance", "/api/user/profile", "/api/user/dashboard", "/api/transfer/pending"}) {
    client.token.clear();
    EXPECT_EQ(client.get(path).status, 401) << path;
    client.token = std::string(64, 'c');
    EXPECT_EQ(client.get(path).status, 401) << path;
  }
}

TEST_F(Protocol, StateChangingCallsNeedTheSessionsCsrfToken) {
  auto alice = signedIn("alice");
  auto bob = signedIn("bob");
  // Each session gets its own CSRF token.
  EXPECT_NE(alice->csrf, bob->csrf);

  const std::string good = alice->csrf;
  // Three bad values: an empty one, which headers() leaves out entirely, bob's valid token for
  // another session, and an unknown one. POST, PUT and DELETE must each be refused with 403.
  for (const std::string& token : {std::string(), bob->csrf, std::string(64, '0')}) {
    alice->csrf = token;
    Answer a = alice->post("/api/transfer/request", {{"receiverUsername", "bob"}});
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_FALSE(a.message().empty());
    EXPECT_EQ(alice->put("/api/user/notifications/read", {{"all", true}}).status, 403);
    EXPECT_EQ(alice->del("/api/user/notifications/1").status, 403);
  }
  // The client's path: fetch the token again and retry.
  alice->fetchCsrf();
  // Fetching again returns the same token, so fetching alone does not rotate it.
  EXPECT_EQ(alice->csrf, good);
  EXPECT_EQ(alice->post("/api/transfer/request", {{"receiverUsername", "bob"}}).status, 201);

  // The exempt paths go without it.
  Answer csp = alice->post("/api/csp-violation", {{"csp-report", {{"blocked-uri", "inline"}}}}, false);
  // The CSP report, posted with no CSRF header, is taken with 204.
  EXPECT_EQ(csp.status, 204);
}

TEST_F(Protocol, RefreshReplacesTheSessionAndLogoutEndsIt) {
  auto alice = signedIn("alice");
  std::string oldToken = alice->token;
  // Refresh is posted without CSRF. Its answer carries a new bearer token, which must differ from
  // the old one and work at once.
  Answer refreshed = alice->post("/api/auth/refresh", {{"refreshToken", alice->refreshToken}}, false);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  alice->token = refreshed.object()["token"].get<std::string>();
  EXPECT_NE(alice->token, oldToken);
  EXPECT_EQ(alice->get("/api/auth/balance").status, 200);
  EXPECT_EQ(alice->post("/api/auth/refresh", {{"refreshToken", alice->refreshToken}}, false).status, 401)
      << "a refresh token is used once";

  // The CSRF token is fetched again under the new bearer before logging out.
  alice->fetchCsrf();
  // Logout is a CSRF-checked POST with an empty JSON object; afterwards the same bearer is
  // refused.
  EXPECT_EQ(alice->post("/api/auth/logout", json::object()).status, 200);
  EXPECT_EQ(alice->get("/api/auth/balance").status, 401);
}

TEST_F(Protocol, WholeRoadOfAMultiChunkTransfer) {
  auto alice = signedIn("alice");
  auto bob = signedIn("bob");
  // The credit before init, used to check the charge.
  long long before = credit(*alice);

  Answer request = alice->post("/api/transfer/request", {{"receiverUsername", "bob"}});
  ASSERT_EQ(request.status, 201) << request.body;
  json r = request.object();
  EXPECT_EQ(r["success"], true);
  EXPECT_TRUE(r["message"].is_string());
  std::string id = r["transferId"].get<std::string>();

  // Returns the entry of this transfer from a list, or a null json if it is absent.
  auto findIn = [&](const json& list) {
    for (const auto& t : list)
      if (t["transferId"] == id) return t;
    return json();
  };
  json pending = findIn(bob->get("/api/transfer/pending").object()["pending"]);
  ASSERT_TRUE(pending.is_object());
  EXPECT_EQ(pending["sender"], "alice");
  EXPECT_EQ(pending["status"], "pending");
  ASSERT_TRUE(pending["createdAt"].is_number_integer());
  auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // createdAt is in milliseconds since the epoch and must lie within a minute of the local clock.
  EXPECT_LE(std::abs(pending["createdAt"].get<long long>() - nowMs), 60000);

  // Accepting moves the transfer out of bob's pending list and shows it to alice as accepted with
  // bob as receiver.
  ASSERT_EQ(bob->accept(id, kKey).status, 200);
  EXPECT_TRUE(findIn(bob->get("/api/transfer/pending").object()["pending"]).is_null());
  json sent = findIn(alice->get("/api/transfer/my-transfers-sender").object()["transfers"]);
  EXPECT_EQ(sent["status"], "accepted");
  EXPECT_EQ(sent["receiver"], "bob");

  // The key comes back as the raw stored text, not wrapped in JSON.
  Answer key = alice->get("/api/transfer/public-key/" + id);
  ASSERT_EQ(key.status, 200);
  EXPECT_EQ(key.body, kKey);

  // 2 × 10 MiB + 5 bytes = 20971525 bytes, sent as three chunks: 10 MiB, 10 MiB and 5 bytes.
  const std::size_t size = 2 * kChunk + 5;
  const std::string bytes = package(size);
  Answer init = alice->post(
      "/api/transfer/upload-chunked/init",
      {{"transferId", id}, {"fileSize", size}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 3}});
  ASSERT_EQ(init.status, 200) << init.body;
  std::string uploadId = init.object()["uploadId"].get<std::string>();
  // 20 MiB + 5 bytes starts 21 MiB, so 21 credit is taken at init, before any chunk arrives.
  EXPECT_EQ(credit(*alice), before - 21) << "one token per started MiB";

  // Chunk i starts at i × kChunk. substr cuts the last one down to the 5 bytes that remain.
  for (std::size_t i = 0; i < 3; ++i) {
    Answer chunk = alice->postRaw("/api/transfer/upload-chunked/" + uploadId + "/" + std::to_string(i),
                                  bytes.substr(i * kChunk, kChunk));
    ASSERT_EQ(chunk.status, 200) << i << ": " << chunk.body;
  }
  Answer complete = alice->post("/api/transfer/upload-chunked/complete", {{"uploadId", uploadId}});
  ASSERT_EQ(complete.status, 200) << complete.body;
  EXPECT_EQ(complete.object()["success"], true);
  EXPECT_TRUE(complete.object()["message"].is_string());

  Answer status = bob->get("/api/transfer/status/" + id);
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.object()["fileSize"], size);
  // 20971525 / 1048576 = 20.0000048, shown with two decimals as "20.00".
  EXPECT_EQ(status.object()["fileSizeMB"], "20.00");
  EXPECT_EQ(findIn(bob->get("/api/transfer/my-transfers-receiver").object()["transfers"])["status"], "uploaded");

  std::string received;
  // Streams the body into received piece by piece; returning true keeps the transfer going.
  auto result = bob->http().Get(("/api/transfer/download/" + id).c_str(), bob->headers(false),
                                [&](const char* data, std::size_t n) {
                                  received.append(data, n);
                                  return true;
                                });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(received.size(), size);
  // Compared through EXPECT_TRUE, so a mismatch does not print both 20 MiB strings.
  EXPECT_TRUE(received == bytes);
  EXPECT_EQ(findIn(bob->get("/api/transfer/my-transfers-receiver").object()["transfers"])["status"], "downloaded");

  // Collects the icon name of every notification a user has.
  auto icons = [](Client& c) {
    std::vector<std::string> out;
    json n = c.get("/api/user/notifications").object();
    EXPECT_EQ(n["success"], true);
    for (const auto& item : n["notifications"]) out.push_back(item["icon"].get<std::string>());
    return out;
  };
  auto bobIcons = icons(*bob);
  // The receiver's list must hold fa-upload and fa-file, and the sender's fa-check.
  EXPECT_NE(std::find(bobIcons.begin(), bobIcons.end(), "fa-upload"), bobIcons.end());
  EXPECT_NE(std::find(bobIcons.begin(), bobIcons.end(), "fa-file"), bobIcons.end());
  auto aliceIcons = icons(*alice);
  EXPECT_NE(std::find(aliceIcons.begin(), aliceIcons.end(), "fa-check"), aliceIcons.end());

  json dashboard = alice->get("/api/user/dashboard").object();
  EXPECT_TRUE(dashboard["credit"].is_number_integer());
  EXPECT_GE(dashboard["sentCount"].get<int>(), 1);
  // Account age is a count followed by "day" or "days".
  EXPECT_TRUE(std::regex_match(dashboard["accountAge"].get<std::string>(), std::regex("[0-9]+ days?")));
  bool charged = false;
  // Looks for the ledger entry of the init charge: reason file_upload, amount -21 as traced above,
  // and this transfer as reference.
  for (const auto& entry : dashboard["recentActivity"])
    charged |= entry["reason"] == "file_upload" && entry["amount"] == -21 && entry["reference_id"] == id &&
               entry["created_at"].is_string();
  EXPECT_TRUE(charged) << dashboard.dump();
}

TEST_F(Protocol, RejectedRequestsStayRejected) {
  auto alice = signedIn("alice");
  auto bob = signedIn("bob");
  // The transferId member converts straight into a std::string.
  std::string id = alice->post("/api/transfer/request", {{"receiverUsername", "bob"}}).object()["transferId"];
  Answer reject = bob->post("/api/transfer/reject", {{"transferId", id}});
  ASSERT_EQ(reject.status, 200) << reject.body;
  EXPECT_EQ(bob->get("/api/transfer/status/" + id).object()["status"], "rejected");
  // After rejection, both accepting and rejecting again are 409 state conflicts.
  EXPECT_EQ(bob->accept(id, kKey).status, 409);
  EXPECT_EQ(bob->post("/api/transfer/reject", {{"transferId", id}}).status, 409);
  // No key was ever stored for a rejected transfer, so the sender gets 404.
  EXPECT_EQ(alice->get("/api/transfer/public-key/" + id).status, 404);
}

TEST_F(Protocol, RequestsToNobodyOrToYourselfAreRefused) {
  auto alice = signedIn("alice");
  struct Case {
    std::string receiver;
    int status;
  };
  // An unknown receiver is 404, while self and an empty name are 400; each answer carries a
  // message.
  for (const Case& c : std::vector<Case>{{"nobody", 404}, {"alice", 400}, {"", 400}}) {
    Answer a = alice->post("/api/transfer/request", {{"receiverUsername", c.receiver}});
    EXPECT_EQ(a.status, c.status) << c.receiver << ": " << a.body;
    EXPECT_FALSE(a.message().empty());
  }
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  // An unknown but well-formed id, an encoded path climb and a malformed id must all be 404 on
  // every per-transfer route.
  for (const std::string& id : {unknown, std::string("..%2F..%2Fstate.db"), std::string("not-an-id")}) {
    EXPECT_EQ(alice->get("/api/transfer/status/" + id).status, 404) << id;
    EXPECT_EQ(alice->get("/api/transfer/public-key/" + id).status, 404) << id;
    EXPECT_EQ(alice->get("/api/transfer/download/" + id).status, 404) << id;
    EXPECT_EQ(alice->post("/api/transfer/upload-chunked/" + id + "/0", json::object()).status, 404) << id;
  }
  // An unknown notification id is 404 for both delete and mark-read.
  EXPECT_EQ(alice->del("/api/user/notifications/999999").status, 404);
  EXPECT_EQ(alice->put("/api/user/notifications/read", {{"id", 999999}}).status, 404);
}

TEST_F(Protocol, OnlyTheRightPartyReachesATransfer) {
  auto alice = signedIn("alice");
  auto bob = signedIn("bob");
  auto carol = signedIn("carol");
  // pendingId stays pending throughout. id is accepted and has a one-chunk, 10-byte upload open
  // under uploadId.
  std::string pendingId = alice->post("/api/transfer/request", {{"receiverUsername", "bob"}}).object()["transferId"];
  std::string id = acceptedTransfer(*alice, *bob);
  Answer init = alice->post(
      "/api/transfer/upload-chunked/init",
      {{"transferId", id}, {"fileSize", 10}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 1}});
  ASSERT_EQ(init.status, 200);
  std::string uploadId = init.object()["uploadId"];

  struct Case {
    const char* what;
    Client* who;
    std::function<Answer(Client&)> call;
    int status;
  };
  // A user with no part in the transfer gets 404 on every route, the party in the wrong role gets
  // 403, and a call in the wrong state gets 409. Every one of these answers must carry a message.
  const std::vector<Case> cases = {
      {"stranger reads status", carol.get(), [&](Client& c) { return c.get("/api/transfer/status/" + id); }, 404},
      {"stranger reads key", carol.get(), [&](Client& c) { return c.get("/api/transfer/public-key/" + id); }, 404},
      {"stranger downloads", carol.get(), [&](Client& c) { return c.get("/api/transfer/download/" + id); }, 404},
      {"stranger accepts", carol.get(), [&](Client& c) { return c.accept(pendingId, kKey); }, 404},
      {"stranger rejects", carol.get(),
       [&](Client& c) {
         return c.post("/api/transfer/reject", {{"transferId", pendingId}});
       },
       404},
      {"stranger sends a chunk", carol.get(),
       [&](Client& c) { return c.postRaw("/api/transfer/upload-chunked/" + uploadId + "/0", "0123456789"); }, 404},
      {"stranger aborts", carol.get(),
       [&](Client& c) {
         return c.post("/api/transfer/upload-chunked/abort", {{"uploadId", uploadId}});
       },
       404},
      {"receiver reads the key", bob.get(), [&](Client& c) { return c.get("/api/transfer/public-key/" + id); }, 403},
      {"receiver starts the upload", bob.get(),
       [&](Client& c) {
         return c.post(
             "/api/transfer/upload-chunked/init",
             {{"transferId", id}, {"fileSize", 10}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 1}});
       },
       403},
      {"receiver sends a chunk", bob.get(),
       [&](Client& c) { return c.postRaw("/api/transfer/upload-chunked/" + uploadId + "/0", "0123456789"); }, 403},
      {"receiver completes", bob.get(),
       [&](Client& c) {
         return c.post("/api/transfer/upload-chunked/complete", {{"uploadId", uploadId}});
       },
       403},
      {"sender accepts", alice.get(), [&](Client& c) { return c.accept(pendingId, kKey); }, 403},
      {"sender rejects", alice.get(),
       [&](Client& c) {
         return c.post("/api/transfer/reject", {{"transferId", pendingId}});
       },
       403},
      {"sender downloads", alice.get(), [&](Client& c) { return c.get("/api/transfer/download/" + id); }, 403},
      {"upload before acceptance", alice.get(),
       [&](Client& c) {
         return c.post("/api/transfer/upload-chunked/init", {{"transferId", pendingId},
                                                             {"fileSize", 10},
                                                             {"originalName", "encrypted_package.zip"},
                                                             {"totalChunks", 1}});
       },
       409},
      {"download before upload", bob.get(), [&](Client& c) { return c.get("/api/transfer/download/" + id); }, 409},
  };
  for (const auto& c : cases) {
    Answer a = c.call(*c.who);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_FALSE(a.message().empty()) << c.what;
  }
  // Nothing of the above changed the upload: the sender still finishes it.
  ASSERT_EQ(alice->postRaw("/api/transfer/upload-chunked/" + uploadId + "/0", "0123456789").status, 200);
  // None of the refused calls stored chunk 0 or closed the upload, so the sender can still send it
  // and complete.
  EXPECT_EQ(alice->post("/api/transfer/upload-chunked/complete", {{"uploadId", uploadId}}).status, 200);
}

TEST_F(Protocol, ChunksAreCheckedForOrderAndSize) {
  auto alice = signedIn("alice");
  auto bob = signedIn("bob");
  std::string id = acceptedTransfer(*alice, *bob);
  // 10 MiB + 100 bytes needs exactly two chunks: one of 10 MiB and one of 100 bytes.
  const std::size_t size = kChunk + 100;

  struct InitCase {
    json body;
    int status;
  };
  // For that size, one or three chunks is 400. A zero size is 413, and so is 5 GiB (5 << 30), even
  // in the 512 chunks of 10 MiB it would take. A name with a path in it and a size sent as a
  // string are both 400.
  const std::vector<InitCase> badInits = {
      {{{"transferId", id}, {"fileSize", size}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 1}}, 400},
      {{{"transferId", id}, {"fileSize", size}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 3}}, 400},
      {{{"transferId", id}, {"fileSize", 0}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 0}}, 413},
      {{{"transferId", id}, {"fileSize", 5LL << 30}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 512}},
       413},
      {{{"transferId", id}, {"fileSize", size}, {"originalName", "../x.zip"}, {"totalChunks", 2}}, 400},
      {{{"transferId", id}, {"fileSize", "12"}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 2}}, 400},
  };
  for (const auto& c : badInits) {
    Answer a = alice->post("/api/transfer/upload-chunked/init", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << ": " << a.body;
  }

  Answer init = alice->post(
      "/api/transfer/upload-chunked/init",
      {{"transferId", id}, {"fileSize", size}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 2}});
  ASSERT_EQ(init.status, 200);
  // Chunk URLs are this base plus the chunk index.
  const std::string base = "/api/transfer/upload-chunked/" + init.object()["uploadId"].get<std::string>() + "/";
  const std::string bytes = package(size);

  struct ChunkCase {
    const char* what;
    std::string index;
    std::string body;
    int status;
  };
  // Rules for the first chunk of this two-chunk upload: it must be exactly kChunk bytes, come
  // first and have a numeric index inside 0..1. A body one byte over is 413; a short or empty body
  // is 400.
  const std::vector<ChunkCase> badChunks = {
      {"second before first", "1", bytes.substr(kChunk), 409},
      {"index past the end", "2", "x", 400},
      {"index not a number", "one", "x", 400},
      {"first chunk short", "0", bytes.substr(0, kChunk - 1), 400},
      {"first chunk over 10 MiB", "0", bytes.substr(0, kChunk) + "x", 413},
      {"empty chunk", "0", "", 400},
  };
  for (const auto& c : badChunks) {
    // Every case runs on a new connection.
    alice->reconnect();
    Answer a = alice->postRaw(base + c.index, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
  }
  // Completing with no chunk stored is 400.
  EXPECT_EQ(alice->post("/api/transfer/upload-chunked/complete", {{"uploadId", init.object()["uploadId"]}}).status, 400)
      << "nothing arrived yet";

  alice->reconnect();
  ASSERT_EQ(alice->postRaw(base + "0", bytes.substr(0, kChunk)).status, 200);
  // A chunk index that was already stored is refused with 409.
  EXPECT_EQ(alice->postRaw(base + "0", bytes.substr(0, kChunk)).status, 409) << "a chunk is taken once";
  EXPECT_EQ(alice->post("/api/transfer/upload-chunked/complete", {{"uploadId", init.object()["uploadId"]}}).status, 400)
      << "one chunk still missing";
  // The last chunk may hold only the declared 100 bytes. The 413 leaves nothing stored, so the
  // right chunk is still taken afterwards.
  EXPECT_EQ(alice->postRaw(base + "1", bytes.substr(kChunk) + "extra").status, 413) << "more than declared";
  ASSERT_EQ(alice->postRaw(base + "1", bytes.substr(kChunk)).status, 200);
  ASSERT_EQ(alice->post("/api/transfer/upload-chunked/complete", {{"uploadId", init.object()["uploadId"]}}).status,
            200);
}

TEST_F(Protocol, ShortBalanceIs402AndAbortRefunds) {
  auto poor = signedIn("poor");
  auto bob = signedIn("bob");
  std::string id = acceptedTransfer(*poor, *bob);
  // 1 MiB + 1 byte starts 2 MiB, so 2 credit are needed. poor has 1, so the answer is 402 and
  // nothing is taken.
  Answer tooDear = poor->post("/api/transfer/upload-chunked/init", {{"transferId", id},
                                                                    {"fileSize", 1024 * 1024 + 1},
                                                                    {"originalName", "encrypted_package.zip"},
                                                                    {"totalChunks", 1}});
  EXPECT_EQ(tooDear.status, 402) << tooDear.body;
  EXPECT_FALSE(tooDear.message().empty());
  EXPECT_EQ(credit(*poor), 1);

  // 1000 bytes start one MiB, so the single credit is taken and the balance reaches 0.
  Answer init = poor->post(
      "/api/transfer/upload-chunked/init",
      {{"transferId", id}, {"fileSize", 1000}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 1}});
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(credit(*poor), 0);
  std::string uploadId = init.object()["uploadId"];
  // Aborting gives the credit back. The upload id is then unknown (404), and the transfer stays
  // accepted.
  Answer abort = poor->post("/api/transfer/upload-chunked/abort", {{"uploadId", uploadId}});
  EXPECT_EQ(abort.status, 200) << abort.body;
  EXPECT_EQ(credit(*poor), 1);
  EXPECT_EQ(poor->postRaw("/api/transfer/upload-chunked/" + uploadId + "/0", std::string(1000, 'x')).status, 404);
  EXPECT_EQ(bob->get("/api/transfer/status/" + id).object()["status"], "accepted");

  // Starting again replaces an unfinished upload and refunds it first.
  ASSERT_EQ(
      poor->post(
              "/api/transfer/upload-chunked/init",
              {{"transferId", id}, {"fileSize", 1000}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 1}})
          .status,
      200);
  // Credit is 0 before this init. It is taken only because the unfinished upload is refunded first
  // (back to 1) and then charged again (down to 0).
  Answer second = poor->post(
      "/api/transfer/upload-chunked/init",
      {{"transferId", id}, {"fileSize", 1000}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 1}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(credit(*poor), 0);
}

TEST_F(Protocol, DashboardCallsBeyondTheLimitAre429) {
  auto dash = signedIn("dash");
  // Five dashboard calls pass; the sixth in a row is 429 with a message.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(dash->get("/api/user/dashboard").status, 200) << i;
  Answer limited = dash->get("/api/user/dashboard");
  EXPECT_EQ(limited.status, 429);
  EXPECT_FALSE(limited.message().empty());
  // A freshly signed-in alice still reaches her dashboard.
  EXPECT_EQ(signedIn("alice")->get("/api/user/dashboard").status, 200) << "the limit is per user";
}

TEST_F(Protocol, NotificationsCanBeReadAndDeleted) {
  auto alice = signedIn("alice");
  auto carol = signedIn("carol");
  // Two requests to carol add at least two notifications to her list.
  alice->post("/api/transfer/request", {{"receiverUsername", "carol"}});
  alice->post("/api/transfer/request", {{"receiverUsername", "carol"}});
  auto list = [&] { return carol->get("/api/user/notifications").object()["notifications"]; };
  json items = list();
  ASSERT_GE(items.size(), 2u);
  for (const auto& n : items) {
    EXPECT_TRUE(n["id"].is_number_integer());
    for (const char* member : {"title", "message", "icon", "created_at"}) EXPECT_TRUE(n[member].is_string()) << member;
    EXPECT_TRUE(n["read"].is_boolean());
  }
  // The test takes the first item's id and then expects the list order to stay the same between
  // calls.
  long long first = items[0]["id"];
  Answer mark = carol->put("/api/user/notifications/read", {{"id", first}});
  ASSERT_EQ(mark.status, 200);
  EXPECT_EQ(mark.object()["success"], true);
  EXPECT_EQ(list()[0]["read"], true);
  EXPECT_EQ(list()[1]["read"], false);
  ASSERT_EQ(carol->put("/api/user/notifications/read", {{"all", true}}).status, 200);
  for (const auto& n : list()) EXPECT_EQ(n["read"], true);
  Answer removed = carol->del("/api/user/notifications/" + std::to_string(first));
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(removed.object()["success"], true);
  EXPECT_NE(list()[0]["id"], first);
  // alice deleting one of carol's notifications gets 404, not 403.
  EXPECT_EQ(alice->del("/api/user/notifications/" + std::to_string(list()[0]["id"].get<long long>())).status, 404)
      << "another user's notification";
}

TEST_F(Protocol, InjectedFaultsHitTheNextAnswersOfAPath) {
  auto alice = signedIn("alice");
  // As the checks show, this fault answers the next two profile requests for any method with 503
  // and the given body. The real answer comes back afterwards.
  service->injectFault({"/api/user/profile", "", 2, 503, R"({"message":"maintenance"})", "", 0, false});
  for (int i = 0; i < 2; ++i) {
    Answer a = alice->get("/api/user/profile");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.message(), "maintenance");
  }
  EXPECT_EQ(alice->get("/api/user/profile").status, 200);

  // Bodies are sent as given: empty, or text with its own type.
  service->injectFault({"/api/user/profile", "", 1, 502, "", "", 0, false});
  // Both faults match the same path and are used in the order they were injected: first the empty
  // 502, then the HTML 500 with its own Content-Type.
  service->injectFault({"/api/user/profile", "", 1, 500, "<html>proxy</html>", "text/html", 0, false});
  Answer empty = alice->get("/api/user/profile");
  EXPECT_EQ(empty.status, 502);
  EXPECT_EQ(empty.body, "");
  Answer page = alice->get("/api/user/profile");
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body, "<html>proxy</html>");
  EXPECT_EQ(page.headers.find("Content-Type")->second, "text/html");

  // With status 0 and 300 ms, the real answer still comes, but at least 300 ms late.
  service->injectFault({"/api/auth/balance", "GET", 1, 0, "", "", 300, false});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(alice->get("/api/auth/balance").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // A true last value cuts the answer off, so Answer reports status -1.
  service->injectFault({"/api/user/dashboard", "", 1, 0, "", "", 0, true});
  Answer cut = alice->get("/api/user/dashboard");
  EXPECT_EQ(cut.status, -1) << "the answer is cut off: " << cut.body;
  // Drops the broken connection before the next request.
  alice->reconnect();

  service->injectFault(
      {"/api/transfer/upload-chunked/*", "POST", 1, 402, R"({"message":"INSUFFICIENT"})", "", 0, false});
  // The wildcard path matches abort. Its single use is spent on the first call, so the second gets
  // the real 404 for the unknown upload id "x".
  EXPECT_EQ(alice->post("/api/transfer/upload-chunked/abort", {{"uploadId", "x"}}).status, 402);
  EXPECT_EQ(alice->post("/api/transfer/upload-chunked/abort", {{"uploadId", "x"}}).status, 404);
}

TEST_F(Protocol, ACutDownloadLeavesTheTransferUploaded) {
  auto alice = signedIn("alice");
  auto bob = signedIn("bob");
  std::string id = acceptedTransfer(*alice, *bob);
  std::string uploadId =
      alice
          ->post(
              "/api/transfer/upload-chunked/init",
              {{"transferId", id}, {"fileSize", 4096}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 1}})
          .object()["uploadId"];
  ASSERT_EQ(alice->postRaw("/api/transfer/upload-chunked/" + uploadId + "/0", package(4096)).status, 200);
  ASSERT_EQ(alice->post("/api/transfer/upload-chunked/complete", {{"uploadId", uploadId}}).status, 200);

  // Cuts the next answer on this transfer's download path only.
  service->injectFault({"/api/transfer/download/" + id, "", 1, 0, "", "", 0, true});
  std::string got;
  auto result =
      bob->http().Get(("/api/transfer/download/" + id).c_str(), bob->headers(false), [&](const char* d, std::size_t n) {
        got.append(d, n);
        return true;
      });
  // Either the request failed, or fewer than 4096 bytes arrived.
  EXPECT_FALSE(result && got.size() == 4096);
  bob->reconnect();
  // An interrupted download does not mark the transfer downloaded, and a full download afterwards
  // succeeds.
  EXPECT_EQ(bob->get("/api/transfer/status/" + id).object()["status"], "uploaded");
  Answer full = bob->get("/api/transfer/download/" + id);
  EXPECT_EQ(full.status, 200);
  EXPECT_TRUE(full.body == package(4096));
}

TEST_F(Protocol, ARotatedCsrfTokenIsRefusedUntilFetchedAgain) {
  auto alice = signedIn("alice");
  const std::string old = alice->csrf;
  // Rotation makes the CSRF tokens that sessions already hold invalid until they fetch again.
  service->rotateCsrfTokens();
  EXPECT_EQ(alice->put("/api/user/notifications/read", {{"all", true}}).status, 403);
  alice->fetchCsrf();
  EXPECT_NE(alice->csrf, old);
  EXPECT_EQ(alice->put("/api/user/notifications/read", {{"all", true}}).status, 200);
}

TEST_F(Protocol, TheStoredPackageIsWhatTheReceiverDownloads) {
  auto alice = signedIn("alice");
  auto bob = signedIn("bob");
  std::string id = acceptedTransfer(*alice, *bob);
  std::string uploadId =
      alice
          ->post("/api/transfer/upload-chunked/init",
                 {{"transferId", id}, {"fileSize", 64}, {"originalName", "encrypted_package.zip"}, {"totalChunks", 1}})
          .object()["uploadId"];
  ASSERT_EQ(alice->postRaw("/api/transfer/upload-chunked/" + uploadId + "/0", std::string(64, 'a')).status, 200);
  ASSERT_EQ(alice->post("/api/transfer/upload-chunked/complete", {{"uploadId", uploadId}}).status, 200);

  // The stored package lies under the state folder, and its file name does not contain the
  // transfer id.
  std::string path = service->packagePath(id);
  ASSERT_EQ(path.rfind(service->stateDir(), 0), 0u) << path;
  EXPECT_EQ(path.find(id), std::string::npos) << "stored under a name of the service's own";
  {
    // Overwrites the byte at offset 10 in place and closes the file at the end of the block.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(10);
    file.put('Z');
  }
  Answer download = bob->get("/api/transfer/download/" + id);
  ASSERT_EQ(download.status, 200);
  // 10 + 1 + 53 = 64 bytes. The download has to return the changed byte, so it serves what is on
  // disk.
  EXPECT_EQ(download.body, std::string(10, 'a') + "Z" + std::string(53, 'a'));
}

TEST_F(Protocol, ConcurrentRequestsAllLand) {
  auto bob = signedIn("bob");
  // Bob may already hold pending requests from earlier tests in the suite, so only the growth is
  // checked.
  const auto before = bob->get("/api/transfer/pending").object()["pending"].size();
  std::vector<std::unique_ptr<Client>> senders;
  // Odd i signs in alice and even i carol, three clients each, every one with its own connection.
  for (int i = 0; i < 6; ++i) senders.push_back(signedIn(i % 2 ? "alice" : "carol"));
  std::vector<std::vector<std::string>> ids(senders.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < senders.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Answer a = senders[t]->post("/api/transfer/request", {{"receiverUsername", "bob"}});
        // Only 201 answers count, so a lost or refused request shows up in the totals below.
        if (a.status == 201) ids[t].push_back(a.object()["transferId"]);
        senders[t]->get("/api/user/notifications");
      }
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  // 6 threads × 10 requests = 60 distinct ids.
  EXPECT_EQ(unique.size(), 60u);
  EXPECT_EQ(bob->get("/api/transfer/pending").object()["pending"].size(), before + 60);
}

// Merges stderr into the returned text. rc is pclose's wait status, which is 0 only when the
// command exits with 0.
std::string run(const std::string& command, int& rc) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  // release() hands the stream to pclose here, so the unique_ptr does not close it a second time.
  rc = pclose(pipe.release());
  return out;
}

TEST(DevServiceCommandLine, InitAddUserAndTotp) {
  // A default service; the commands below reach its state folder through --state.
  DevService service;
  const std::string tool = DevService::binaryPath();
  const std::string state = " --state " + service.stateDir();
  namespace fs = std::filesystem;
  // Both private key files must be readable and writable by the owner only (mode 0600).
  for (const char* key : {"tls/ca-key.pem", "tls/server-key.pem"}) {
    struct stat info {};
    ASSERT_EQ(stat((fs::path(service.stateDir()) / key).c_str(), &info), 0) << key;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << key;
  }
  EXPECT_TRUE(fs::exists(service.caFile()));

  int rc = 0;
  std::string out = run(tool + " adduser ivy --password ivy-pw --credit 7" + state, rc);
  ASSERT_EQ(rc, 0) << out;
  std::smatch m;
  // adduser prints the secret as 32 base32 characters on a "secret:" line, and an otpauth URI that
  // carries it.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("secret: ([A-Z2-7]{32})\n"))) << out;
  const std::string secret = m[1];
  EXPECT_NE(out.find("otpauth://totp/Palvex:ivy?secret=" + secret), std::string::npos) << out;

  std::string code = run(tool + " totp ivy" + state, rc);
  ASSERT_EQ(rc, 0);
  // totp prints the current code and one newline, and the code must equal oathtool's.
  EXPECT_EQ(code, oathtool(secret) + "\n");

  // The comma operator runs the command and then yields its rc. A second adduser with the same
  // name must fail.
  EXPECT_NE((run(tool + " adduser ivy --password other" + state, rc), rc), 0) << "names are unique";
  EXPECT_NE((run(tool + " totp nobody" + state, rc), rc), 0);
  // 70000 is above the highest TCP port, 65535, so serve must refuse it.
  EXPECT_NE((run(tool + " serve --port 70000" + state, rc), rc), 0);
  EXPECT_NE((run(tool + " serve --state /nonexistent/state", rc), rc), 0);
  ASSERT_EQ((run(tool + " init" + state, rc), rc), 0) << "init again keeps what is there";
  // Six digits and a newline make 7 characters, so ivy still exists after init is run again.
  EXPECT_EQ(run(tool + " totp ivy" + state, rc).size(), 7u);

  // A second listener on the same folder ends cleanly on either signal, origin first on stdout.
  for (const char* signal : {"INT", "TERM"}) {
    // timeout sends the signal after one second, and --preserve-status makes rc the server's own
    // exit status. With stderr dropped, served holds only stdout, which must be a single origin
    // line with the port picked for --port 0.
    std::string served = run("{ timeout --preserve-status -s " + std::string(signal) + " 1 " + tool +
                                 " serve --port 0" + state + " 2>/dev/null; }",
                             rc);
    EXPECT_EQ(rc, 0) << signal << ": " << served;
    EXPECT_TRUE(std::regex_match(served, std::regex("https://127\\.0\\.0\\.1:[0-9]+\\n"))) << served;
  }

  // The new account signs in on the running service.
  Client ivy(service);
  // An account added from the command line can sign in on the service that was already running.
  Answer first = ivy.post("/api/auth/login/password", {{"username", "ivy"}, {"password", "ivy-pw"}}, false);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(ivy.post("/api/auth/login/totp",
                     {{"loginToken", first.object()["loginToken"]}, {"token", oathtool(secret)}}, false)
                .status,
            200);
}

TEST(DevServiceLifecycle, AccountsTransfersAndPackagesSurviveARestart) {
  // A service of its own with two accounts and fault injection off.
  DevService service({{{"erin", "erin-pw", 100}, {"frank", "frank-pw", 100}}, false, 0});
  Client erin(service);
  Client frank(service);
  ASSERT_EQ(erin.signIn("erin", "erin-pw").status, 200);
  ASSERT_EQ(frank.signIn("frank", "frank-pw").status, 200);
  std::string id = erin.post("/api/transfer/request", {{"receiverUsername", "frank"}}).object()["transferId"];
  ASSERT_EQ(frank.accept(id, kKey).status, 200);
  const std::string bytes = package(kChunk + 1);
  std::string uploadId = erin.post("/api/transfer/upload-chunked/init", {{"transferId", id},
                                                                         {"fileSize", bytes.size()},
                                                                         {"originalName", "encrypted_package.zip"},
                                                                         {"totalChunks", 2}})
                             .object()["uploadId"];
  // Only chunk 0 of the two is sent before the restart.
  ASSERT_EQ(erin.postRaw("/api/transfer/upload-chunked/" + uploadId + "/0", bytes.substr(0, kChunk)).status, 200);

  const std::string origin = service.origin();
  // The restart must keep the origin; the clients then drop their old connections.
  service.restart();
  EXPECT_EQ(service.origin(), origin) << "a restart keeps the port";
  erin.reconnect();
  frank.reconnect();

  // The session, the half-done upload and the balance are all still there.
  EXPECT_EQ(erin.get("/api/auth/balance").object()["credit"], 89) << "11 started MiB charged";
  // The second chunk, sent after the restart, completes the upload, so the half-done upload
  // survived.
  ASSERT_EQ(erin.postRaw("/api/transfer/upload-chunked/" + uploadId + "/1", bytes.substr(kChunk)).status, 200);
  ASSERT_EQ(erin.post("/api/transfer/upload-chunked/complete", {{"uploadId", uploadId}}).status, 200);

  service.restart();
  frank.reconnect();
  // After the second restart, frank signs in again through both login steps.
  ASSERT_EQ(frank.signIn("frank", "frank-pw").status, 200) << "accounts survive";
  Answer download = frank.get("/api/transfer/download/" + id);
  ASSERT_EQ(download.status, 200);
  EXPECT_TRUE(download.body == bytes);
  json received = frank.get("/api/transfer/my-transfers-receiver").object()["transfers"];
  // This service is new to the test, so frank has exactly this one transfer, now downloaded.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["status"], "downloaded");
}

TEST(DevServiceLifecycle, DeletedAccountsAndTheirTransfersAreGone) {
  DevService service({{{"gina", "gina-pw", 100}, {"hank", "hank-pw", 100}}, false, 0});
  Client gina(service);
  Client hank(service);
  ASSERT_EQ(gina.signIn("gina", "gina-pw").status, 200);
  ASSERT_EQ(hank.signIn("hank", "hank-pw").status, 200);
  ASSERT_EQ(gina.post("/api/transfer/request", {{"receiverUsername", "hank"}}).status, 201);
  ASSERT_EQ(hank.get("/api/transfer/pending").object()["pending"].size(), 1u);

  // Deleting the account is a CSRF-checked DELETE under gina's own session.
  Answer deleted = gina.del("/api/user/account");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(gina.get("/api/auth/balance").status, 401);
  // The deleted account can no longer pass the password step.
  EXPECT_EQ(gina.signIn("gina", "gina-pw").status, 401);
  // gina's pending request to hank is gone with her account.
  EXPECT_EQ(hank.get("/api/transfer/pending").object()["pending"].size(), 0u);
  // A request to the deleted name is 404, as for any unknown user.
  EXPECT_EQ(hank.post("/api/transfer/request", {{"receiverUsername", "gina"}}).status, 404);
}

}  // namespace
