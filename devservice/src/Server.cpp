/*
 * Runs the HTTPS API over a SQLite database and a directory of package files: a two-step login
 * (password, then TOTP) that yields hashed session and refresh tokens, CSRF checks on
 * state-changing calls, transfers that the receiver accepts with a public key, chunked uploads
 * paid for in tokens, and downloads. Service owns the database, the fault table and the dashboard
 * rate limiter. install registers each route through unauthed or authed, which first apply any
 * queued test fault; authed then resolves the caller from the session. Handlers hold the Db lock
 * around each unit of work and keep file I/O outside it where they can, while chunkMutex_
 * serializes chunk writes. serve builds the TLS server, binds it to loopback and blocks while
 * listening.
 */
#include "Server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "Crypto.h"
#include "Db.h"
#include "Faults.h"
#include "Limits.h"

namespace devservice {
namespace {

using json = nlohmann::json;
using httplib::Request;
using httplib::Response;
namespace fs = std::filesystem;

// Wall-clock milliseconds since the epoch; every created_at and expiry value in the database uses
// this unit.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Truncates any chrono duration to whole milliseconds, for example the 24-hour session lifetime to
// 86 400 000.
template <class Duration>
std::int64_t ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Formats UTC with millisecond precision: 1500 gives 1970-01-01T00:00:01.500Z. gmtime_r is the
// reentrant form, which matters because workers run concurrently.
std::string isoTime(std::int64_t millis) {
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", buffer, static_cast<int>(millis % 1000));
  return out;
}

// Counts whole days, rounded down: an account created 36 hours ago gives '1 day' and one created
// 48 hours ago gives '2 days'; a creation time in the future clamps to 0.
std::string accountAge(std::int64_t createdMs) {
  std::int64_t days = (nowMs() - createdMs) / ms(std::chrono::hours(24));
  if (days < 0) days = 0;
  return std::to_string(days) + (days == 1 ? " day" : " days");
}

// Gives two decimals of MiB, so 1 572 864 bytes becomes '1.50'.
std::string sizeInMiB(std::int64_t bytes) {
  char out[32];
  std::snprintf(out, sizeof out, "%.2f", static_cast<double>(bytes) / static_cast<double>(limits::kMiB));
  return out;
}

// Ids that the service hands out: UUID text, lowercase.
std::string newId() {
  // Sets the version nibble to 4 and the variant bits to 10, the layout of a random UUID, then
  // puts dashes after hex digits 8, 12, 16 and 20.
  auto raw = randomBytes(16);
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);
  std::string hex = toHex(raw.data(), raw.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Accepts exactly the form newId produces: 36 characters, dashes at 8, 13, 18 and 23, and
// lowercase hex elsewhere. transferFor, findUpload and adminPackage check this before querying.
bool isId(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Only plain digits are accepted, with no sign. At most nine digits keeps the value below 10^9, so
// the sum cannot overflow. '007' gives 7; '' and '1e3' give nothing.
std::optional<std::int64_t> parseIndex(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Every JSON answer goes through here, with the body serialized compactly.
void sendJson(Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// title and body are inserted without escaping, so callers pass fixed markup.
void webPage(Response& res, const std::string& title, const std::string& body) {
  res.status = 200;
  res.set_content("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
                      " - palvex-devservice</title></head>\n<body><h1>" + title + "</h1>\n" + body +
                      "\n</body></html>\n",
                  "text/html; charset=utf-8");
}

void sendError(Response& res, int status, const std::string& message) {
  sendJson(res, status, {{"success", false}, {"message", message}});
}

// Parses a JSON object body; on failure the answer is already written.
std::optional<json> objectBody(const Request& req, Response& res) {
  // The size is checked before parsing, so an oversized body is never parsed; parsing with
  // exceptions off returns a discarded value instead of throwing on bad JSON.
  if (req.body.size() > limits::kMaxJsonBody) {
    sendError(res, 413, "Request body too large");
    return std::nullopt;
  }
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    sendError(res, 400, "Request body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

// Only a JSON string counts; a number or null under that name is treated as absent.
std::optional<std::string> textMember(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only an integral JSON number counts: 5 qualifies, while 5.0 and "5" do not.
std::optional<std::int64_t> integerMember(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Walks the ';'-separated pairs, skipping each one's leading spaces. For 'a=1; jwt=xyz' and the
// name 'jwt', the second pair matches and 'xyz' is returned; 'jwtx=1' is skipped because the
// character after the name must be '='. The result is empty when the cookie is absent.
std::string cookieValue(const std::string& header, const std::string& name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    // For an all-space pair, find_first_not_of can return npos or a position past end, and the
    // start < end test skips both.
    std::size_t start = header.find_first_not_of(' ', pos);
    if (start < end) {
      std::string_view pair(header.data() + start, end - start);
      if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
        return std::string(pair.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return {};
}

// HttpOnly keeps the token from page scripts and SameSite=Strict keeps other sites' requests from
// carrying it; Max-Age equals the session lifetime, 86 400 seconds.
std::string sessionCookie(const std::string& token) {
  return "jwt=" + token + "; HttpOnly; Secure; SameSite=Strict; Path=/; Max-Age=" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits::kSessionLifetime).count());
}

// Carries the same attributes as the session cookie so that it replaces the stored cookie;
// Max-Age=0 makes the browser drop it.
constexpr const char* kClearedCookie = "jwt=; HttpOnly; Secure; SameSite=Strict; Path=/; Max-Age=0";

// Paths that a signed-in caller may hit with a state-changing method without the x-csrf-token
// header; only handlers wrapped by authed consult this set.
const std::set<std::string> kCsrfExempt = {"/api/auth/login/password",  "/api/auth/login/totp",
                                           "/api/auth/register/verify", "/api/auth/refresh",
                                           "/api/csrf-token",           "/api/csp-violation"};

// Only these methods need the CSRF header; GET and other methods pass without it.
bool isStateChanging(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The signed-in user as resolved from the session; tokenHash identifies the session row, which
// logout deletes by it.
struct Caller {
  std::int64_t userId = 0;
  std::string username;
  std::string csrfToken;
  std::string tokenHash;
};

// One row read with kTransferColumns. The optional members stay NULL until the receiver accepts
// (publicKey) or the upload completes (fileSize, packageFile).
struct Transfer {
  std::string id;
  std::int64_t senderId = 0;
  std::int64_t receiverId = 0;
  std::string sender;
  std::string receiver;
  std::string status;
  std::int64_t createdAt = 0;
  std::optional<std::string> publicKey;
  std::optional<std::int64_t> fileSize;
  std::optional<std::string> packageFile;

  // Builds the client-facing shape. fileSize stays JSON null until an upload has finished, and the
  // public key and package file name are never included.
  json record() const {
    json out = {{"transferId", id}, {"sender", sender},       {"receiver", receiver},
                {"status", status}, {"createdAt", createdAt}, {"fileSize", nullptr}};
    if (fileSize) out["fileSize"] = *fileSize;
    return out;
  }
};

// Ends in a space so that callers can append a WHERE clause directly; readTransfer reads the
// columns by their position in this list.
constexpr const char* kTransferColumns =
    "SELECT t.id, t.sender_id, t.receiver_id, s.username, r.username, t.status, t.created_at, t.public_key, "
    "t.file_size, t.package_file FROM transfers t JOIN users s ON s.id = t.sender_id "
    "JOIN users r ON r.id = t.receiver_id ";

// Must be given a statement built from kTransferColumns and positioned on a row.
Transfer readTransfer(const Db::Stmt& st) {
  Transfer t;
  t.id = st.text(0);
  t.senderId = st.integer(1);
  t.receiverId = st.integer(2);
  t.sender = st.text(3);
  t.receiver = st.text(4);
  t.status = st.text(5);
  t.createdAt = st.integer(6);
  if (!st.isNull(7)) t.publicKey = st.text(7);
  if (!st.isNull(8)) t.fileSize = st.integer(8);
  if (!st.isNull(9)) t.packageFile = st.text(9);
  return t;
}

// Prevents one user from flooding the dashboard; counts the calls it served in the last minute.
class RateLimiter {
 public:
  explicit RateLimiter(int perMinute) : perMinute_(perMinute) {}

  // Keeps a sliding window per user: timestamps older than a minute are dropped, then the call is
  // allowed if fewer than perMinute_ remain. With 30, the 31st call within 60 seconds is refused
  // and not recorded, so refusals do not extend the wait. steady_clock keeps changes to the wall
  // clock out of the count.
  bool allow(std::int64_t userId) {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    auto& calls = calls_[userId];
    while (!calls.empty() && now - calls.front() >= std::chrono::minutes(1)) calls.pop_front();
    if (static_cast<int>(calls.size()) >= perMinute_) return false;
    calls.push_back(now);
    return true;
  }

 private:
  int perMinute_;
  std::mutex mutex_;
  std::map<std::int64_t, std::deque<std::chrono::steady_clock::time_point>> calls_;
};

// Per request, on the thread that serves it: cut the answer short; leave an injected answer as it is.
thread_local bool tCutAnswer = false;
// The pre-routing handler resets both flags at the start of every request on the worker thread
// that serves it.
thread_local bool tInjectedAnswer = false;

class Service {
 public:
  // Members initialize in declaration order, so db_ is open before createSchema runs in the body;
  // the packages directory is created before dropOrphans iterates over it.
  Service(const ServeOptions& options)
      : state_(options.state),
        db_(options.state.database()),
        dashboardLimiter_(options.dashboardPerMinute > 0 ? options.dashboardPerMinute
                                                         : limits::kDefaultDashboardPerMinute),
        faultsEnabled_(options.faults) {
    createSchema(db_);
    fs::create_directories(state_.packages());
    dropOrphans();
  }

  void install(httplib::Server& svr);

 private:
  // Parts of uploads that the database no longer knows (a crash between the two) are removed.
  void dropOrphans() {
    // Collects under the lock every part and package file name that the database knows, then
    // deletes any other entry of the packages directory. Errors go into ec, so a missing directory
    // or a file that cannot be removed does not stop startup.
    std::set<std::string> known;
    {
      auto lock = db_.lock();
      auto st = db_.prepare("SELECT part_file FROM uploads");
      while (st.step()) known.insert(st.text(0));
      auto pk = db_.prepare("SELECT package_file FROM transfers WHERE package_file IS NOT NULL");
      while (pk.step()) known.insert(pk.text(0));
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state_.packages(), ec))
      if (!known.count(entry.path().filename().string())) fs::remove(entry.path(), ec);
  }

  // A Bearer header takes precedence over the jwt cookie, and tokens longer than 256 characters
  // are refused before hashing. Only the SHA-256 of a token is stored, so the lookup goes by that
  // hash and also requires the session to be unexpired.
  std::optional<Caller> authenticate(const Request& req) {
    std::string token;
    std::string authorization = req.get_header_value("Authorization");
    if (authorization.rfind("Bearer ", 0) == 0) token = authorization.substr(7);
    if (token.empty()) token = cookieValue(req.get_header_value("Cookie"), "jwt");
    if (token.empty() || token.size() > 256) return std::nullopt;
    std::string hash = sha256Hex(token);
    auto lock = db_.lock();
    auto st = db_.prepare(
        "SELECT u.id, u.username, s.csrf_token FROM sessions s JOIN users u ON u.id = s.user_id "
        "WHERE s.token_hash = ?1 AND s.expires_at > ?2");
    st.bind(1, hash).bind(2, nowMs());
    if (!st.step()) return std::nullopt;
    return Caller{st.integer(0), st.text(1), st.text(2), hash};
  }

  using AuthedHandler = std::function<void(const Request&, Response&, const Caller&)>;

  // Every route, signed in or not, first lets a queued fault answer in its place.
  httplib::Server::Handler unauthed(httplib::Server::Handler handler) {
    return [this, handler = std::move(handler)](const Request& req, Response& res) {
      if (applyFault(req, res)) return;
      handler(req, res);
    };
  }

  // The checks run in order: fault, then authentication (401), then CSRF (403), then the handler.
  // The header is compared in constant time with the CSRF token stored for this session.
  httplib::Server::Handler authed(AuthedHandler handler) {
    return [this, handler = std::move(handler)](const Request& req, Response& res) {
      if (applyFault(req, res)) return;
      auto caller = authenticate(req);
      if (!caller) return sendError(res, 401, "Not authenticated");
      if (isStateChanging(req.method) && !kCsrfExempt.count(req.path) &&
          !constantTimeEquals(req.get_header_value("x-csrf-token"), caller->csrfToken))
        return sendError(res, 403, "Invalid CSRF token");
      handler(req, res, *caller);
    };
  }

  bool applyFault(const Request& req, Response& res);
  void postRouting(const Request& req, Response& res);

  // The raw tokens, handed to the client once; the database keeps only their hashes.
  struct NewSession {
    std::string token;
    std::string refreshToken;
  };
  NewSession createSession(std::int64_t userId);
  // Opens a session for `userId` in `tx`, commits it and answers with the session's cookie, its
  // tokens and `message`; `more` adds members to the answer.
  void answerWithNewSession(Response& res, Db::Transaction& tx, std::int64_t userId, const std::string& message,
                            const json& more = json::object());
  void notify(std::int64_t userId, const std::string& title, const std::string& message, const std::string& icon);
  void addActivity(std::int64_t userId, std::int64_t amount, const std::string& reason, const std::string& reference);
  std::optional<Transfer> transferFor(const std::string& id, const Caller& caller);

  void loginPassword(const Request& req, Response& res);
  void loginTotp(const Request& req, Response& res);
  void refresh(const Request& req, Response& res);
  void logout(const Request& req, Response& res, const Caller& caller);
  void csrfToken(const Request& req, Response& res);
  void balance(const Request& req, Response& res, const Caller& caller);
  void profile(const Request& req, Response& res, const Caller& caller);
  void dashboard(const Request& req, Response& res, const Caller& caller);
  void deleteAccount(const Request& req, Response& res, const Caller& caller);
  void listNotifications(const Request& req, Response& res, const Caller& caller);
  void markNotificationsRead(const Request& req, Response& res, const Caller& caller);
  void deleteNotification(const Request& req, Response& res, const Caller& caller);
  void requestTransfer(const Request& req, Response& res, const Caller& caller);
  void listTransfers(Response& res, const Caller& caller, const char* where, const char* member);
  void acceptTransfer(const Request& req, Response& res, const Caller& caller);
  void rejectTransfer(const Request& req, Response& res, const Caller& caller);
  void publicKey(const Request& req, Response& res, const Caller& caller);
  void transferStatus(const Request& req, Response& res, const Caller& caller);
  void download(const Request& req, Response& res, const Caller& caller);
  void uploadInit(const Request& req, Response& res, const Caller& caller);
  void uploadChunk(const Request& req, Response& res, const Caller& caller);
  void uploadComplete(const Request& req, Response& res, const Caller& caller);
  void uploadAbort(const Request& req, Response& res, const Caller& caller);
  void adminFaults(const Request& req, Response& res);
  void adminRotateCsrf(const Request& req, Response& res);
  void adminPackage(const Request& req, Response& res);

  StateDir state_;
  Db db_;
  RateLimiter dashboardLimiter_;
  bool faultsEnabled_;
  FaultTable faults_;
  // Chunks of all uploads are written one at a time, so the order check and the write agree.
  std::mutex chunkMutex_;
  // Compared against when the user name is unknown, so both refusals cost the same.
  std::string dummyHash_ = hashPassword(randomToken(16));
};

// Runs after httplib has read the body: answering earlier would leave it on a kept-alive connection.
bool Service::applyFault(const Request& req, Response& res) {
  // Cleared on every call, so a cut from an earlier request on this thread cannot carry over.
  tCutAnswer = false;
  if (!faultsEnabled_) return false;
  auto fault = faults_.take(req.method, req.path);
  if (!fault) return false;
  // The delay runs on the worker thread and holds it for up to 600 000 ms before the fault answers
  // or the request continues.
  if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
  if (fault->status != 0) {
    res.status = fault->status;
    std::string type = fault->contentType;
    // Without an explicit content type, a body that parses as JSON is sent as JSON and anything
    // else as plain text.
    if (type.empty()) type = json::accept(fault->body) ? "application/json" : "text/plain; charset=utf-8";
    res.set_content(fault->body, type.c_str());
    // Marks the answer so that the error handler, which runs for error statuses, leaves the
    // injected body alone.
    tInjectedAnswer = true;
    return true;
  }
  // A cut without a status lets the real handler answer; postRouting or download then truncates
  // that answer.
  tCutAnswer = fault->cut;
  return false;
}

void Service::postRouting(const Request&, Response& res) {
  // Does nothing for an empty body, as with download's streamed answer, which applies the cut
  // itself.
  if (!tCutAnswer || res.body.empty()) return;
  tCutAnswer = false;
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  // The full size is announced as the length, but the provider sends only the first half and then
  // returns false, which makes httplib abandon the connection: a 1000-byte body sends 500 bytes.
  // Content-Type is saved and erased first so that set_content_provider does not add a second one.
  std::size_t half = body->size() / 2;
  res.set_content_provider(body->size(), type.c_str(),
                           [body, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset < half) return sink.write(body->data() + offset, half - offset);
                             return false;
                           });
}

// Must run inside the caller's lock and transaction, and purges expired sessions first. Both
// tokens are stored hashed; the CSRF token is stored as it is, because authed compares it directly
// and csrfToken returns it.
Service::NewSession Service::createSession(std::int64_t userId) {
  NewSession session{randomToken(32), randomToken(32)};
  std::int64_t now = nowMs();
  db_.prepare("DELETE FROM sessions WHERE refresh_expires_at <= ?1").bind(1, now).run();
  db_.prepare(
         "INSERT INTO sessions(token_hash, refresh_hash, user_id, csrf_token, expires_at, refresh_expires_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, sha256Hex(session.token))
      .bind(2, sha256Hex(session.refreshToken))
      .bind(3, userId)
      .bind(4, randomToken(32))
      .bind(5, now + ms(limits::kSessionLifetime))
      .bind(6, now + ms(limits::kRefreshLifetime))
      .run();
  return session;
}

void Service::answerWithNewSession(Response& res, Db::Transaction& tx, std::int64_t userId, const std::string& message,
                                   const json& more) {
  // The commit happens before the answer is written, so a client never receives tokens for a
  // session that was rolled back.
  NewSession session = createSession(userId);
  tx.commit();
  res.set_header("Set-Cookie", sessionCookie(session.token));
  json answer = {
      {"success", true}, {"token", session.token}, {"refreshToken", session.refreshToken}, {"message", message}};
  // update lets more add or overwrite members, as loginTotp does with user.
  answer.update(more);
  sendJson(res, 200, answer);
}

void Service::notify(std::int64_t userId, const std::string& title, const std::string& message,
                     const std::string& icon) {
  db_.prepare("INSERT INTO notifications(user_id, title, message, icon, created_at) VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, userId)
      .bind(2, title)
      .bind(3, message)
      .bind(4, icon)
      .bind(5, nowMs())
      .run();
}

// amount is signed (a charge is negative, a refund positive), and reference holds the transfer id.
void Service::addActivity(std::int64_t userId, std::int64_t amount, const std::string& reason,
                          const std::string& reference) {
  db_.prepare("INSERT INTO activity(user_id, amount, reason, reference_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, userId)
      .bind(2, amount)
      .bind(3, reason)
      .bind(4, reference)
      .bind(5, nowMs())
      .run();
}

// The transfer, when it exists and the caller is one of its two parties; the database lock is held.
std::optional<Transfer> Service::transferFor(const std::string& id, const Caller& caller) {
  // A malformed id is refused without a query. A transfer between other users is returned as
  // missing, so both cases get the same 404.
  if (!isId(id)) return std::nullopt;
  auto st = db_.prepare(std::string(kTransferColumns) + "WHERE t.id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  Transfer t = readTransfer(st);
  if (t.senderId != caller.userId && t.receiverId != caller.userId) return std::nullopt;
  return t;
}

void Service::loginPassword(const Request& req, Response& res) {
  auto body = objectBody(req, res);
  if (!body) return;
  auto username = textMember(*body, "username");
  auto password = textMember(*body, "password");
  if (!username || !password || username->empty() || password->empty())
    return sendError(res, 400, "Username and password are required");
  // An overlong password gets the ordinary refusal without being hashed, so the hash never runs on
  // more than 1024 bytes.
  if (password->size() > limits::kMaxPassword) return sendError(res, 401, "Invalid username or password");

  std::optional<std::int64_t> userId;
  // When the name is unknown, verifyPassword runs against dummyHash_ instead, so the work done is
  // the same whether or not the account exists.
  std::string hash = dummyHash_;
  {
    auto lock = db_.lock();
    auto st = db_.prepare("SELECT id, password_hash FROM users WHERE username = ?1");
    st.bind(1, *username);
    if (st.step()) {
      userId = st.integer(0);
      hash = st.text(1);
    }
  }
  // The password is verified after the lock is released, so the slow argon2 hash does not hold up
  // other requests' database work.
  bool valid = verifyPassword(hash, *password);
  if (!userId || !valid) return sendError(res, 401, "Invalid username or password");

  std::string loginToken = randomToken(32);
  {
    auto lock = db_.lock();
    std::int64_t now = nowMs();
    // Expired login tokens are purged on each successful password check.
    db_.prepare("DELETE FROM login_tokens WHERE expires_at <= ?1").bind(1, now).run();
    db_.prepare("INSERT INTO login_tokens(token_hash, user_id, expires_at) VALUES (?1, ?2, ?3)")
        .bind(1, sha256Hex(loginToken))
        .bind(2, *userId)
        .bind(3, now + ms(limits::kLoginTokenLifetime))
        .run();
  }
  // Only a loginToken, valid for 5 minutes, is returned here; the session itself comes from
  // loginTotp.
  sendJson(res, 200,
           {{"success", true},
            {"loginToken", loginToken},
            {"totpRequired", true},
            {"message", "Password verified. Enter the code from your authenticator app."}});
}

void Service::loginTotp(const Request& req, Response& res) {
  auto body = objectBody(req, res);
  if (!body) return;
  auto loginToken = textMember(*body, "loginToken");
  std::optional<std::string> code = textMember(*body, "token");
  // The code may arrive as a string or a number. A number loses its leading zeros in JSON, so 42
  // is padded to '000042' for six digits; negative numbers count as absent.
  if (!code) {
    if (auto number = integerMember(*body, "token"); number && *number >= 0) {
      code = std::to_string(*number);
      if (code->size() < static_cast<std::size_t>(limits::kTotpDigits))
        code->insert(0, static_cast<std::size_t>(limits::kTotpDigits) - code->size(), '0');
    }
  }
  if (!loginToken || !code) return sendError(res, 400, "loginToken and token are required");

  // lock is declared before tx, so on every early return the transaction rolls back while the lock
  // is still held.
  auto lock = db_.lock();
  Db::Transaction tx(db_);
  std::string tokenHash = sha256Hex(*loginToken);
  auto st = db_.prepare(
      "SELECT l.user_id, l.attempts, u.totp_secret, u.username FROM login_tokens l "
      "JOIN users u ON u.id = l.user_id WHERE l.token_hash = ?1 AND l.expires_at > ?2");
  st.bind(1, tokenHash).bind(2, nowMs());
  if (!st.step()) return sendError(res, 401, "Login expired. Sign in with your password again.");
  std::int64_t userId = st.integer(0);
  std::int64_t attempts = st.integer(1);
  auto secret = base32Decode(st.text(2));
  std::string username = st.text(3);

  auto unixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The failed attempt is counted and committed even though the answer is an error, so the count
  // persists. With 5 allowed, a token that already has 4 failures is deleted on the fifth, and the
  // user must start again with the password.
  if (!totpMatches(secret, *code, unixSeconds)) {
    if (attempts + 1 >= limits::kLoginTokenAttempts)
      db_.prepare("DELETE FROM login_tokens WHERE token_hash = ?1").bind(1, tokenHash).run();
    else
      db_.prepare("UPDATE login_tokens SET attempts = attempts + 1 WHERE token_hash = ?1").bind(1, tokenHash).run();
    tx.commit();
    return sendError(res, 401, "Invalid authentication code");
  }
  // The login token is deleted in the same transaction that creates the session, so it works only
  // once.
  db_.prepare("DELETE FROM login_tokens WHERE token_hash = ?1").bind(1, tokenHash).run();
  answerWithNewSession(res, tx, userId, "Login successful", {{"user", {{"username", username}}}});
}

void Service::refresh(const Request& req, Response& res) {
  auto body = objectBody(req, res);
  if (!body) return;
  auto refreshToken = textMember(*body, "refreshToken");
  if (!refreshToken) return sendError(res, 400, "refreshToken is required");
  auto lock = db_.lock();
  Db::Transaction tx(db_);
  auto st = db_.prepare("SELECT user_id FROM sessions WHERE refresh_hash = ?1 AND refresh_expires_at > ?2");
  st.bind(1, sha256Hex(*refreshToken)).bind(2, nowMs());
  if (!st.step()) return sendError(res, 401, "Invalid refresh token");
  std::int64_t userId = st.integer(0);
  // The old session is deleted along with its refresh token, so each refresh token works once and
  // the old session token stops working at the same time.
  db_.prepare("DELETE FROM sessions WHERE refresh_hash = ?1").bind(1, sha256Hex(*refreshToken)).run();
  answerWithNewSession(res, tx, userId, "Session refreshed");
}

void Service::logout(const Request&, Response& res, const Caller& caller) {
  {
    auto lock = db_.lock();
    db_.prepare("DELETE FROM sessions WHERE token_hash = ?1").bind(1, caller.tokenHash).run();
  }
  // The cookie is cleared even if the session row was already gone.
  res.set_header("Set-Cookie", kClearedCookie);
  sendJson(res, 200, {{"success", true}, {"message", "Logged out"}});
}

void Service::csrfToken(const Request& req, Response& res) {
  // Without a session no state-changing call is accepted anyway, so an unbound token is harmless.
  auto caller = authenticate(req);
  sendJson(res, 200, {{"csrfToken", caller ? caller->csrfToken : randomToken(32)}});
}

void Service::balance(const Request&, Response& res, const Caller& caller) {
  auto lock = db_.lock();
  auto st = db_.prepare("SELECT credit FROM users WHERE id = ?1");
  st.bind(1, caller.userId);
  // A 404 here means the user row is gone even though the session query just joined it.
  if (!st.step()) return sendError(res, 404, "User not found");
  sendJson(res, 200, {{"success", true}, {"credit", st.integer(0)}});
}

void Service::profile(const Request&, Response& res, const Caller& caller) {
  auto lock = db_.lock();
  auto st = db_.prepare("SELECT username, email, credit, role, created_at FROM users WHERE id = ?1");
  st.bind(1, caller.userId);
  if (!st.step()) return sendError(res, 404, "User not found");
  // totp_enabled is always true because every login in this service goes through the TOTP step.
  sendJson(res, 200,
           {{"success", true},
            {"username", st.text(0)},
            {"email", st.text(1)},
            {"credit", st.integer(2)},
            {"role", st.text(3)},
            {"totp_enabled", true},
            {"created_at", isoTime(st.integer(4))}});
}

void Service::dashboard(const Request&, Response& res, const Caller& caller) {
  // The rate limit is checked before the database lock, so refused calls cost no database work.
  if (!dashboardLimiter_.allow(caller.userId)) return sendError(res, 429, "Too many requests. Please slow down.");
  auto lock = db_.lock();
  auto user = db_.prepare("SELECT credit, created_at FROM users WHERE id = ?1");
  user.bind(1, caller.userId);
  if (!user.step()) return sendError(res, 404, "User not found");
  // Runs a single-row COUNT query with ?1 bound to the caller's id.
  auto count = [&](const char* sql) {
    auto st = db_.prepare(sql);
    st.bind(1, caller.userId);
    st.step();
    return st.integer(0);
  };
  json activity = json::array();
  // ORDER BY id DESC returns the newest entries first, limited to kRecentActivity, which is 10.
  auto st = db_.prepare(
      "SELECT amount, reason, created_at, reference_id FROM activity WHERE user_id = ?1 "
      "ORDER BY id DESC LIMIT ?2");
  st.bind(1, caller.userId).bind(2, static_cast<std::int64_t>(limits::kRecentActivity));
  while (st.step())
    activity.push_back({{"amount", st.integer(0)},
                        {"reason", st.text(1)},
                        {"created_at", isoTime(st.integer(2))},
                        {"reference_id", st.text(3)}});
  sendJson(res, 200,
           {{"success", true},
            {"credit", user.integer(0)},
            {"sentCount", count("SELECT COUNT(*) FROM transfers WHERE sender_id = ?1")},
            {"receivedCount", count("SELECT COUNT(*) FROM transfers WHERE receiver_id = ?1")},
            {"accountAge", accountAge(user.integer(1))},
            {"recentActivity", activity}});
}

void Service::deleteAccount(const Request&, Response& res, const Caller& caller) {
  // Deleting the user cascades to sessions, transfers on either side, their uploads, activity and
  // notifications, so the file names must be read in the same transaction before the delete. The
  // files are removed after commit and outside the lock.
  std::vector<std::string> files;
  {
    auto lock = db_.lock();
    Db::Transaction tx(db_);
    auto packages = db_.prepare(
        "SELECT package_file FROM transfers WHERE (sender_id = ?1 OR receiver_id = ?1) "
        "AND package_file IS NOT NULL");
    packages.bind(1, caller.userId);
    while (packages.step()) files.push_back(packages.text(0));
    auto parts = db_.prepare(
        "SELECT u.part_file FROM uploads u JOIN transfers t ON t.id = u.transfer_id "
        "WHERE t.sender_id = ?1 OR t.receiver_id = ?1");
    parts.bind(1, caller.userId);
    while (parts.step()) files.push_back(parts.text(0));
    db_.prepare("DELETE FROM users WHERE id = ?1").bind(1, caller.userId).run();
    tx.commit();
  }
  std::error_code ec;
  // Removal errors are ignored; a file left behind is no longer named in the database, so
  // dropOrphans deletes it at the next start.
  for (const auto& file : files) fs::remove(state_.packages() / file, ec);
  res.set_header("Set-Cookie", kClearedCookie);
  sendJson(res, 200, {{"success", true}, {"message", "Account deleted"}});
}

void Service::listNotifications(const Request&, Response& res, const Caller& caller) {
  auto lock = db_.lock();
  auto st = db_.prepare(
      "SELECT id, title, message, icon, read, created_at FROM notifications WHERE user_id = ?1 "
      "ORDER BY id DESC");
  st.bind(1, caller.userId);
  json list = json::array();
  while (st.step())
    list.push_back({{"id", st.integer(0)},
                    {"title", st.text(1)},
                    {"message", st.text(2)},
                    {"icon", st.text(3)},
                    {"read", st.integer(4) != 0},
                    {"created_at", isoTime(st.integer(5))}});
  sendJson(res, 200, {{"success", true}, {"notifications", list}});
}

void Service::markNotificationsRead(const Request& req, Response& res, const Caller& caller) {
  auto body = objectBody(req, res);
  if (!body) return;
  auto lock = db_.lock();
  // all must be the boolean true; false or a non-boolean value falls through to the id form.
  if (auto all = body->find("all"); all != body->end() && all->is_boolean() && all->get<bool>()) {
    db_.prepare("UPDATE notifications SET read = 1 WHERE user_id = ?1").bind(1, caller.userId).run();
    // changes() reports the rows matched by the last statement, so this counts all of the caller's
    // notifications, whether they were already read or not.
    return sendJson(res, 200, {{"success", true}, {"updated", db_.changes()}});
  }
  auto id = integerMember(*body, "id");
  if (!id) return sendError(res, 400, "id or all is required");
  db_.prepare("UPDATE notifications SET read = 1 WHERE id = ?1 AND user_id = ?2")
      .bind(1, *id)
      .bind(2, caller.userId)
      .run();
  // A notification of another user matches no row and gets the same 404 as a missing one.
  if (db_.changes() == 0) return sendError(res, 404, "Notification not found");
  sendJson(res, 200, {{"success", true}});
}

void Service::deleteNotification(const Request& req, Response& res, const Caller& caller) {
  // A non-numeric id in the path gets the same 404 as a missing notification.
  auto id = parseIndex(req.matches[1]);
  if (!id) return sendError(res, 404, "Notification not found");
  auto lock = db_.lock();
  db_.prepare("DELETE FROM notifications WHERE id = ?1 AND user_id = ?2").bind(1, *id).bind(2, caller.userId).run();
  if (db_.changes() == 0) return sendError(res, 404, "Notification not found");
  sendJson(res, 200, {{"success", true}});
}

void Service::requestTransfer(const Request& req, Response& res, const Caller& caller) {
  auto body = objectBody(req, res);
  if (!body) return;
  auto receiver = textMember(*body, "receiverUsername");
  if (!receiver || receiver->empty()) return sendError(res, 400, "receiverUsername is required");
  // The name is compared before any lookup, because the caller's username comes from the same
  // users table.
  if (*receiver == caller.username) return sendError(res, 400, "You cannot send a file to yourself");
  auto lock = db_.lock();
  auto st = db_.prepare("SELECT id FROM users WHERE username = ?1");
  st.bind(1, *receiver);
  if (!st.step()) return sendError(res, 404, "Receiver not found");
  std::int64_t receiverId = st.integer(0);
  std::string id = newId();
  // The pending transfer and the receiver's notification are committed together or not at all.
  Db::Transaction tx(db_);
  db_.prepare(
         "INSERT INTO transfers(id, sender_id, receiver_id, status, created_at) VALUES (?1, ?2, ?3, 'pending', ?4)")
      .bind(1, id)
      .bind(2, caller.userId)
      .bind(3, receiverId)
      .bind(4, nowMs())
      .run();
  notify(receiverId, "New transfer request", caller.username + " wants to send you a file.", "fa-file");
  tx.commit();
  sendJson(res, 201, {{"success", true}, {"transferId", id}, {"message", "Transfer request sent to " + *receiver}});
}

// where must bind ?1 to the caller. The rowid tie-breaker orders transfers created in the same
// millisecond by insertion, newest first.
void Service::listTransfers(Response& res, const Caller& caller, const char* where, const char* member) {
  auto lock = db_.lock();
  auto st = db_.prepare(std::string(kTransferColumns) + where + " ORDER BY t.created_at DESC, t.rowid DESC");
  st.bind(1, caller.userId);
  json list = json::array();
  while (st.step()) list.push_back(readTransfer(st).record());
  sendJson(res, 200, {{"success", true}, {member, list}});
}

void Service::acceptTransfer(const Request& req, Response& res, const Caller& caller) {
  // Both values arrive as parts of a multipart form. The key must be 1 to 16 384 bytes of
  // printable ASCII, tab, CR or LF.
  if (!req.is_multipart_form_data() || !req.has_file("transferId") || !req.has_file("publicKey"))
    return sendError(res, 400, "A multipart form with transferId and publicKey is required");
  std::string id = req.get_file_value("transferId").content;
  std::string key = req.get_file_value("publicKey").content;
  if (key.empty() || key.size() > limits::kMaxPublicKeyBytes)
    return sendError(res, 400, "The public key is missing or too large");
  for (unsigned char c : key)
    if (!(c == '\n' || c == '\r' || c == '\t' || (c >= 0x20 && c < 0x7f)))
      return sendError(res, 400, "The public key must be text");

  auto lock = db_.lock();
  auto transfer = transferFor(id, caller);
  if (!transfer) return sendError(res, 404, "Transfer not found");
  if (transfer->receiverId != caller.userId) return sendError(res, 403, "Only the receiver can accept this transfer");
  // The status check and the update happen under the same lock, so two accepts or an accept and a
  // reject cannot both pass the pending test.
  if (transfer->status != "pending") return sendError(res, 409, "This transfer is already " + transfer->status);
  Db::Transaction tx(db_);
  db_.prepare("UPDATE transfers SET status = 'accepted', public_key = ?1 WHERE id = ?2").bind(1, key).bind(2, id).run();
  notify(transfer->senderId, "Transfer accepted",
         caller.username + " accepted your transfer request. Check the fingerprint, then send the file.", "fa-check");
  tx.commit();
  sendJson(res, 200, {{"success", true}, {"status", "accepted"}, {"message", "Transfer accepted"}});
}

void Service::rejectTransfer(const Request& req, Response& res, const Caller& caller) {
  auto body = objectBody(req, res);
  if (!body) return;
  auto id = textMember(*body, "transferId");
  if (!id) return sendError(res, 400, "transferId is required");
  auto lock = db_.lock();
  auto transfer = transferFor(*id, caller);
  if (!transfer) return sendError(res, 404, "Transfer not found");
  if (transfer->receiverId != caller.userId) return sendError(res, 403, "Only the receiver can reject this transfer");
  if (transfer->status != "pending") return sendError(res, 409, "This transfer is already " + transfer->status);
  Db::Transaction tx(db_);
  db_.prepare("UPDATE transfers SET status = 'rejected' WHERE id = ?1").bind(1, *id).run();
  notify(transfer->senderId, "Transfer rejected", caller.username + " rejected your transfer request.",
         "fa-exclamation-triangle");
  tx.commit();
  sendJson(res, 200, {{"success", true}, {"status", "rejected"}, {"message", "Transfer rejected"}});
}

void Service::publicKey(const Request& req, Response& res, const Caller& caller) {
  auto lock = db_.lock();
  auto transfer = transferFor(req.matches[1], caller);
  if (!transfer) return sendError(res, 404, "Transfer not found");
  if (transfer->senderId != caller.userId) return sendError(res, 403, "Only the sender can fetch this key");
  // The key is returned as plain text, exactly as the receiver submitted it.
  if (!transfer->publicKey) return sendError(res, 404, "The receiver has not accepted yet");
  res.status = 200;
  res.set_content(*transfer->publicKey, "text/plain; charset=utf-8");
}

void Service::transferStatus(const Request& req, Response& res, const Caller& caller) {
  auto lock = db_.lock();
  auto transfer = transferFor(req.matches[1], caller);
  if (!transfer) return sendError(res, 404, "Transfer not found");
  json out = transfer->record();
  out["success"] = true;
  // Unlike record(), a transfer without a stored file reports fileSize 0 and fileSizeMB '0.00'.
  std::int64_t size = transfer->fileSize.value_or(0);
  out["fileSize"] = size;
  out["fileSizeMB"] = sizeInMiB(size);
  sendJson(res, 200, out);
}

void Service::download(const Request& req, Response& res, const Caller& caller) {
  // This handler consumes the cut flag. Its answer streams from a provider, so postRouting sees an
  // empty body; the cut happens here by stopping at half the file.
  bool cut = tCutAnswer;
  tCutAnswer = false;
  Transfer transfer;
  {
    auto lock = db_.lock();
    auto found = transferFor(req.matches[1], caller);
    if (!found) return sendError(res, 404, "Transfer not found");
    // The transfer is copied out so the lock is released before the file is opened and streamed.
    transfer = *found;
  }
  if (transfer.receiverId != caller.userId) return sendError(res, 403, "Only the receiver can download this file");
  // A transfer that is already 'downloaded' can still be fetched again.
  if ((transfer.status != "uploaded" && transfer.status != "downloaded") || !transfer.packageFile)
    return sendError(res, 409, "The file has not been uploaded yet");

  int fd = ::open((state_.packages() / *transfer.packageFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sendError(res, 410, "The file is no longer available");
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return sendError(res, 500, "The file cannot be read");
  }
  // The descriptor is shared by every copy of the provider that httplib keeps and is closed when
  // the last copy is destroyed, after the stream ends or fails.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  auto size = static_cast<std::size_t>(info.st_size);
  std::size_t stopAt = cut ? size / 2 : size;
  res.set_header("Content-Disposition", "attachment; filename=\"encrypted_package.zip\"");
  res.set_content_provider(
      size, "application/octet-stream",
      [file, stopAt](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Each call reads at most 256 KiB with pread at the given offset, so no shared file
        // position is involved; a read that returns zero or fails ends the stream. For a cut 10
        // MiB file, stopAt is 5 MiB.
        if (offset >= stopAt) return false;
        std::array<char, 256 * 1024> buffer;
        std::size_t want = std::min({length, buffer.size(), stopAt - offset});
        ssize_t got = ::pread(*file, buffer.data(), want, static_cast<off_t>(offset));
        if (got <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      },
      [this, id = transfer.id, cut](bool success) {
        // Runs when the stream ends. Only a full, uncut delivery moves 'uploaded' to 'downloaded',
        // and the status condition leaves later downloads without effect.
        if (!success || cut) return;
        auto lock = db_.lock();
        db_.prepare("UPDATE transfers SET status = 'downloaded' WHERE id = ?1 AND status = 'uploaded'")
            .bind(1, id)
            .run();
      });
}

void Service::uploadInit(const Request& req, Response& res, const Caller& caller) {
  auto body = objectBody(req, res);
  if (!body) return;
  auto id = textMember(*body, "transferId");
  auto fileSize = integerMember(*body, "fileSize");
  auto totalChunks = integerMember(*body, "totalChunks");
  auto originalName = textMember(*body, "originalName");
  if (!id || !fileSize || !totalChunks || !originalName)
    return sendError(res, 400, "transferId, fileSize, originalName and totalChunks are required");
  if (*fileSize < 1 || *fileSize > limits::kMaxPackageBytes)
    return sendError(res, 413, "fileSize must be between 1 byte and 4 GiB");
  // totalChunks must equal the number of 10 MiB pieces rounded up: 25 MiB needs 3, and exactly 20
  // MiB needs 2.
  if (*totalChunks != (*fileSize + limits::kChunkBytes - 1) / limits::kChunkBytes)
    return sendError(res, 400, "totalChunks does not match fileSize in pieces of 10 MiB");
  // The name must hold no slash, backslash or control character.
  if (originalName->empty() || originalName->size() > limits::kMaxOriginalName ||
      originalName->find_first_of("/\\") != std::string::npos)
    return sendError(res, 400, "originalName must be a plain file name");
  for (unsigned char c : *originalName)
    if (c < 0x20 || c == 0x7f) return sendError(res, 400, "originalName must be a plain file name");

  // The price is one token per started MiB, so 10 485 761 bytes cost 11 tokens.
  std::int64_t price = limits::priceOf(*fileSize);
  std::string uploadId = newId();
  // The part file name is random and never derived from originalName.
  std::string partFile = randomToken(16) + ".part";
  std::optional<std::string> replacedPart;
  {
    auto lock = db_.lock();
    auto transfer = transferFor(*id, caller);
    if (!transfer) return sendError(res, 404, "Transfer not found");
    if (transfer->senderId != caller.userId) return sendError(res, 403, "Only the sender can upload the file");
    if (transfer->status != "accepted")
      return sendError(res, 409, "The transfer is " + transfer->status + ", not accepted");
    Db::Transaction tx(db_);
    // A new start replaces an upload the client gave up on, and gives its tokens back first.
    auto earlier = db_.prepare("SELECT id, part_file, price FROM uploads WHERE transfer_id = ?1");
    earlier.bind(1, *id);
    // The refund and the new charge share one transaction. If the new price cannot be paid, the
    // early return rolls back the refund too, and the earlier upload stays as it was.
    if (earlier.step()) {
      replacedPart = earlier.text(1);
      std::int64_t refund = earlier.integer(2);
      db_.prepare("DELETE FROM uploads WHERE id = ?1").bind(1, earlier.text(0)).run();
      db_.prepare("UPDATE users SET credit = credit + ?1 WHERE id = ?2").bind(1, refund).bind(2, caller.userId).run();
      addActivity(caller.userId, refund, "upload_refund", *id);
    }
    auto credit = db_.prepare("SELECT credit FROM users WHERE id = ?1");
    credit.bind(1, caller.userId);
    credit.step();
    std::int64_t available = credit.integer(0);
    // Credit is read after any refund, so tokens returned from the replaced upload count toward
    // this price.
    if (available < price)
      return sendError(res, 402,
                       "Insufficient tokens: this upload costs " + std::to_string(price) + ", you have " +
                           std::to_string(available));
    db_.prepare("UPDATE users SET credit = credit - ?1 WHERE id = ?2").bind(1, price).bind(2, caller.userId).run();
    addActivity(caller.userId, -price, "file_upload", *id);
    db_.prepare(
           "INSERT INTO uploads(id, transfer_id, file_size, total_chunks, part_file, price, original_name, "
           "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind(1, uploadId)
        .bind(2, *id)
        .bind(3, *fileSize)
        .bind(4, *totalChunks)
        .bind(5, partFile)
        .bind(6, price)
        .bind(7, *originalName)
        .bind(8, nowMs())
        .run();
    // The empty part file is created before the commit; if it cannot be created, the return rolls
    // back the charge and the upload row.
    int fd = ::open((state_.packages() / partFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return sendError(res, 500, "Cannot store the upload");
    ::close(fd);
    tx.commit();
  }
  // The replaced part file is removed only after the commit that dropped its row.
  if (replacedPart) {
    std::error_code ec;
    fs::remove(state_.packages() / *replacedPart, ec);
  }
  sendJson(res, 200,
           {{"success", true},
            {"uploadId", uploadId},
            {"chunkSize", limits::kChunkBytes},
            {"totalChunks", *totalChunks},
            {"price", price},
            {"message", "Upload started"}});
}

// An upload row joined with the two parties of its transfer. nextIndex is the only chunk index
// accepted next, and received is the number of bytes confirmed so far.
struct UploadRow {
  std::string id;
  std::string transferId;
  std::int64_t senderId = 0;
  std::int64_t receiverId = 0;
  std::int64_t fileSize = 0;
  std::int64_t totalChunks = 0;
  std::int64_t nextIndex = 0;
  std::int64_t received = 0;
  std::string partFile;
  std::int64_t price = 0;
};

// Callers hold the database lock; a malformed id returns nothing without a query.
std::optional<UploadRow> findUpload(Db& db, const std::string& id) {
  if (!isId(id)) return std::nullopt;
  auto st = db.prepare(
      "SELECT u.id, u.transfer_id, t.sender_id, t.receiver_id, u.file_size, u.total_chunks, "
      "u.next_index, u.received, u.part_file, u.price FROM uploads u "
      "JOIN transfers t ON t.id = u.transfer_id WHERE u.id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return UploadRow{st.text(0),    st.text(1),    st.integer(2), st.integer(3), st.integer(4),
                   st.integer(5), st.integer(6), st.integer(7), st.text(8),    st.integer(9)};
}

// Refusal for an upload that is missing or not the caller's: written into `res`, true when refused.
bool refuseUpload(const std::optional<UploadRow>& upload, const Caller& caller, Response& res) {
  // An upload between other users is reported as missing; the receiver gets 403 instead.
  if (!upload || (upload->senderId != caller.userId && upload->receiverId != caller.userId)) {
    sendError(res, 404, "Upload not found");
    return true;
  }
  if (upload->senderId != caller.userId) {
    sendError(res, 403, "Only the sender can upload the file");
    return true;
  }
  return false;
}

void Service::uploadChunk(const Request& req, Response& res, const Caller& caller) {
  // chunkMutex_ is held for the whole request, so the order check against nextIndex and the write
  // cannot interleave with another chunk, a complete or an abort; the database lock is taken only
  // briefly inside it.
  std::lock_guard chunkLock(chunkMutex_);
  std::optional<UploadRow> upload;
  {
    auto lock = db_.lock();
    upload = findUpload(db_, req.matches[1]);
  }
  if (refuseUpload(upload, caller, res)) return;
  auto index = parseIndex(req.matches[2]);
  if (!index) return sendError(res, 400, "The chunk index must be a decimal number");
  // index must be in range and equal nextIndex, so resending a stored chunk or skipping ahead is
  // refused with 409.
  if (*index >= upload->totalChunks)
    return sendError(res, 400,
                     "Chunk index out of range: the upload has " + std::to_string(upload->totalChunks) + " chunks");
  if (*index != upload->nextIndex)
    return sendError(res, 409, "Chunk out of order: expected index " + std::to_string(upload->nextIndex));
  auto size = static_cast<std::int64_t>(req.body.size());
  if (size > limits::kChunkBytes) return sendError(res, 413, "A chunk holds at most 10 MiB");
  bool last = *index == upload->totalChunks - 1;
  // Every chunk but the last is exactly 10 MiB, and the last holds the rest. For a 25 MiB file,
  // chunks 0 and 1 are 10 MiB and chunk 2 must be fileSize - received = 5 MiB. A larger chunk gets
  // 413, a smaller one 400.
  std::int64_t expected = last ? upload->fileSize - upload->received : limits::kChunkBytes;
  if (size != expected)
    return sendError(res, size > expected ? 413 : 400,
                     "Chunk " + std::to_string(*index) + " must hold " + std::to_string(expected) + " bytes, not " +
                         std::to_string(size));

  int fd = ::open((state_.packages() / upload->partFile).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return sendError(res, 500, "Cannot store the chunk");
  // The length the database confirmed wins over bytes of a chunk that was cut off half-written.
  bool ok = ::ftruncate(fd, static_cast<off_t>(upload->received)) == 0;
  std::size_t written = 0;
  // pwrite may write less than asked, so the loop continues from the confirmed offset plus the
  // bytes written so far; a zero or failed write stops it.
  while (ok && written < req.body.size()) {
    ssize_t n = ::pwrite(fd, req.body.data() + written, req.body.size() - written,
                         static_cast<off_t>(upload->received + static_cast<std::int64_t>(written)));
    if (n <= 0)
      ok = false;
    else
      written += static_cast<std::size_t>(n);
  }
  // close is checked as well, since a write error can surface only at close.
  ok = ::close(fd) == 0 && ok;
  if (!ok) return sendError(res, 500, "Cannot store the chunk");
  {
    auto lock = db_.lock();
    // The database counts the chunk only after its bytes are on disk. If this step never happens,
    // received keeps its old value, and the next write truncates the file back to it.
    db_.prepare("UPDATE uploads SET next_index = next_index + 1, received = received + ?1 WHERE id = ?2")
        .bind(1, size)
        .bind(2, upload->id)
        .run();
  }
  sendJson(res, 200,
           {{"success", true},
            {"chunkIndex", *index},
            {"receivedBytes", upload->received + size},
            {"message", "Chunk " + std::to_string(*index) + " received"}});
}

void Service::uploadComplete(const Request& req, Response& res, const Caller& caller) {
  auto body = objectBody(req, res);
  if (!body) return;
  auto uploadId = textMember(*body, "uploadId");
  if (!uploadId) return sendError(res, 400, "uploadId is required");
  // The chunk mutex is taken before the database lock, the same order as in uploadChunk and
  // uploadAbort.
  std::lock_guard chunkLock(chunkMutex_);
  auto lock = db_.lock();
  auto upload = findUpload(db_, *uploadId);
  if (refuseUpload(upload, caller, res)) return;
  // Both the chunk count and the byte total must match the values that init accepted.
  if (upload->nextIndex != upload->totalChunks || upload->received != upload->fileSize)
    return sendError(res, 400,
                     "Upload incomplete: " + std::to_string(upload->nextIndex) + " of " +
                         std::to_string(upload->totalChunks) + " chunks received");
  std::string packageFile = randomToken(16) + ".pkg";
  std::error_code ec;
  // The part file is renamed to a fresh .pkg name before the transaction starts; a rename within
  // one directory replaces the name in a single step.
  fs::rename(state_.packages() / upload->partFile, state_.packages() / packageFile, ec);
  if (ec) return sendError(res, 500, "Cannot store the package");
  Db::Transaction tx(db_);
  db_.prepare("UPDATE transfers SET status = 'uploaded', file_size = ?1, package_file = ?2 WHERE id = ?3")
      .bind(1, upload->fileSize)
      .bind(2, packageFile)
      .bind(3, upload->transferId)
      .run();
  // Once the transfer names the package, the upload row is dropped; from then on dropOrphans finds
  // the file through transfers.
  db_.prepare("DELETE FROM uploads WHERE id = ?1").bind(1, upload->id).run();
  notify(upload->receiverId, "File ready", caller.username + " sent you a file. It is ready to download.", "fa-upload");
  tx.commit();
  sendJson(res, 200,
           {{"success", true}, {"transferId", upload->transferId}, {"message", "File uploaded successfully!"}});
}

void Service::uploadAbort(const Request& req, Response& res, const Caller& caller) {
  auto body = objectBody(req, res);
  if (!body) return;
  auto uploadId = textMember(*body, "uploadId");
  if (!uploadId) return sendError(res, 400, "uploadId is required");
  std::lock_guard chunkLock(chunkMutex_);
  std::optional<UploadRow> upload;
  {
    auto lock = db_.lock();
    upload = findUpload(db_, *uploadId);
    if (refuseUpload(upload, caller, res)) return;
    Db::Transaction tx(db_);
    // The row is deleted and the full price refunded in one transaction; the part file is removed
    // only after the commit.
    db_.prepare("DELETE FROM uploads WHERE id = ?1").bind(1, upload->id).run();
    db_.prepare("UPDATE users SET credit = credit + ?1 WHERE id = ?2")
        .bind(1, upload->price)
        .bind(2, caller.userId)
        .run();
    addActivity(caller.userId, upload->price, "upload_refund", upload->transferId);
    tx.commit();
  }
  std::error_code ec;
  fs::remove(state_.packages() / upload->partFile, ec);
  sendJson(res, 200,
           {{"success", true},
            {"refunded", upload->price},
            {"message", "Upload aborted; " + std::to_string(upload->price) + " tokens refunded"}});
}

bool fromLoopback(const Request& req, Response& res) {
  // Admin routes answer only peers whose address is IPv4 or IPv6 loopback.
  if (req.remote_addr == "127.0.0.1" || req.remote_addr == "::1") return true;
  sendError(res, 403, "Loopback only");
  return false;
}

void Service::adminFaults(const Request& req, Response& res) {
  if (!fromLoopback(req, res)) return;
  if (req.method == "GET") return sendJson(res, 200, {{"faults", faults_.list()}});
  if (req.method == "DELETE") {
    faults_.clear();
    return sendJson(res, 200, {{"success", true}});
  }
  // The body may be a single rule or an array of rules.
  json rule = json::parse(req.body, nullptr, false);
  if (rule.is_discarded()) return sendError(res, 400, "The fault must be JSON");
  try {
    // Rules are added one at a time, so the entries before a failing one in an array stay in the
    // table.
    if (rule.is_array())
      for (const auto& one : rule) faults_.add(one);
    else
      faults_.add(rule);
  } catch (const std::exception& e) {
    return sendError(res, 400, e.what());
  }
  sendJson(res, 200, {{"success", true}, {"faults", faults_.list()}});
}

// Gives every session a new CSRF token, so a client's stored one goes stale.
void Service::adminRotateCsrf(const Request& req, Response& res) {
  if (!fromLoopback(req, res)) return;
  auto lock = db_.lock();
  Db::Transaction tx(db_);
  std::vector<std::string> sessions;
  // All hashes are read before any update, so the SELECT has finished stepping before the table is
  // written; each session gets its own new token.
  auto st = db_.prepare("SELECT token_hash FROM sessions");
  while (st.step()) sessions.push_back(st.text(0));
  for (const auto& hash : sessions)
    db_.prepare("UPDATE sessions SET csrf_token = ?1 WHERE token_hash = ?2")
        .bind(1, randomToken(32))
        .bind(2, hash)
        .run();
  tx.commit();
  sendJson(res, 200, {{"success", true}, {"rotated", sessions.size()}});
}

// Where the stored package of a transfer lies, for tests that tamper with it.
void Service::adminPackage(const Request& req, Response& res) {
  if (!fromLoopback(req, res)) return;
  std::string id = req.matches[1];
  if (!isId(id)) return sendError(res, 404, "Transfer not found");
  auto lock = db_.lock();
  auto st = db_.prepare("SELECT package_file FROM transfers WHERE id = ?1 AND package_file IS NOT NULL");
  st.bind(1, id);
  if (!st.step()) return sendError(res, 404, "No stored package");
  sendJson(res, 200, {{"path", (state_.packages() / st.text(0)).string()}});
}

void Service::install(httplib::Server& svr) {
  // Bodies larger than one chunk are refused by httplib before any handler runs, and the error
  // handler then supplies the JSON message.
  svr.set_payload_max_length(static_cast<std::size_t>(limits::kChunkBytes));
  // Worker threads serve many requests in turn, so the thread-local flags are reset before each
  // one is routed; Unhandled lets routing continue.
  svr.set_pre_routing_handler([](const Request&, Response&) {
    tCutAnswer = false;
    tInjectedAnswer = false;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_post_routing_handler([this](const Request& req, Response& res) { postRouting(req, res); });
  svr.set_error_handler([](const Request&, Response& res) {
    // A body a handler already wrote, or an injected fault answer even with an empty body, is left
    // untouched; any other error status gets a generic JSON message.
    if (!res.body.empty() || tInjectedAnswer) return;
    const char* message = res.status == 404   ? "Not found"
                          : res.status == 413 ? "Request body too large"
                          : res.status == 400 ? "Bad request"
                                              : "Request failed";
    res.set_content(json{{"success", false}, {"message", message}}.dump(), "application/json");
  });
  // Exceptions from handlers, including database errors, are logged with the method and path and
  // answered with 500; unwinding has already rolled back any open Transaction.
  svr.set_exception_handler([](const Request& req, Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      std::cerr << "palvex-devservice: " << req.method << " " << req.path << ": " << e.what() << std::endl;
    } catch (...) {
    }
    sendError(res, 500, "Internal server error");
  });
  // Logs one line per request with its final status, including injected and cut answers.
  svr.set_logger([](const Request& req, const Response& res) {
    std::cerr << req.method << " " << req.path << " " << res.status << "\n";
  });

  svr.Post("/api/auth/login/password", unauthed([this](const Request& q, Response& s) { loginPassword(q, s); }));
  svr.Post("/api/auth/login/totp", unauthed([this](const Request& q, Response& s) { loginTotp(q, s); }));
  svr.Post("/api/auth/refresh", unauthed([this](const Request& q, Response& s) { refresh(q, s); }));
  svr.Post("/api/auth/logout", authed([this](auto& q, auto& s, auto& c) { logout(q, s, c); }));
  svr.Get("/api/csrf-token", unauthed([this](const Request& q, Response& s) { csrfToken(q, s); }));
  // CSP reports are only logged, truncated to 512 bytes, and answered with 204.
  svr.Post("/api/csp-violation", unauthed([](const Request& q, Response& s) {
             std::cerr << "csp-violation: " << q.body.substr(0, 512) << "\n";
             s.status = 204;
           }));
  svr.Get("/api/auth/balance", authed([this](auto& q, auto& s, auto& c) { balance(q, s, c); }));
  svr.Get("/api/user/profile", authed([this](auto& q, auto& s, auto& c) { profile(q, s, c); }));
  svr.Get("/api/user/dashboard", authed([this](auto& q, auto& s, auto& c) { dashboard(q, s, c); }));
  svr.Delete("/api/user/account", authed([this](auto& q, auto& s, auto& c) { deleteAccount(q, s, c); }));
  svr.Get("/api/user/notifications", authed([this](auto& q, auto& s, auto& c) { listNotifications(q, s, c); }));
  svr.Put("/api/user/notifications/read",
          authed([this](auto& q, auto& s, auto& c) { markNotificationsRead(q, s, c); }));
  svr.Delete(R"(/api/user/notifications/([^/]+))",
             authed([this](auto& q, auto& s, auto& c) { deleteNotification(q, s, c); }));

  svr.Post("/api/transfer/request", authed([this](auto& q, auto& s, auto& c) { requestTransfer(q, s, c); }));
  svr.Get("/api/transfer/pending", authed([this](auto&, auto& s, auto& c) {
            listTransfers(s, c, "WHERE t.receiver_id = ?1 AND t.status = 'pending'", "pending");
          }));
  svr.Get("/api/transfer/my-transfers-sender",
          authed([this](auto&, auto& s, auto& c) { listTransfers(s, c, "WHERE t.sender_id = ?1", "transfers"); }));
  svr.Get("/api/transfer/my-transfers-receiver",
          authed([this](auto&, auto& s, auto& c) { listTransfers(s, c, "WHERE t.receiver_id = ?1", "transfers"); }));
  svr.Post("/api/transfer/accept", authed([this](auto& q, auto& s, auto& c) { acceptTransfer(q, s, c); }));
  svr.Post("/api/transfer/reject", authed([this](auto& q, auto& s, auto& c) { rejectTransfer(q, s, c); }));
  svr.Get(R"(/api/transfer/public-key/([^/]+))", authed([this](auto& q, auto& s, auto& c) { publicKey(q, s, c); }));
  svr.Get(R"(/api/transfer/status/([^/]+))", authed([this](auto& q, auto& s, auto& c) { transferStatus(q, s, c); }));
  svr.Get(R"(/api/transfer/download/([^/]+))", authed([this](auto& q, auto& s, auto& c) { download(q, s, c); }));
  svr.Post("/api/transfer/upload-chunked/init", authed([this](auto& q, auto& s, auto& c) { uploadInit(q, s, c); }));
  svr.Post("/api/transfer/upload-chunked/complete",
           authed([this](auto& q, auto& s, auto& c) { uploadComplete(q, s, c); }));
  svr.Post("/api/transfer/upload-chunked/abort", authed([this](auto& q, auto& s, auto& c) { uploadAbort(q, s, c); }));
  // The pattern needs two segments after upload-chunked, the upload id and then the chunk index,
  // so the single-segment init, complete and abort paths do not match it.
  svr.Post(R"(/api/transfer/upload-chunked/([^/]+)/([^/]+))",
           authed([this](auto& q, auto& s, auto& c) { uploadChunk(q, s, c); }));

  // The login page opens these web pages of the real service in the browser; the stand-in has
  // no web site, so they say how its accounts are made instead of answering 404.
  svr.Get("/register", [](const Request&, Response& s) {
    webPage(s, "Create an account",
            "<p>This is palvex-devservice, the local stand-in for the Palvex service. It has no sign-up "
            "page: accounts are created on its command line.</p>"
            "<pre>palvex-devservice adduser NAME --password PASSWORD --state DIR</pre>"
            "<p>It prints the account's TOTP secret for an authenticator app; "
            "<code>palvex-devservice totp NAME --state DIR</code> prints the current code.</p>");
  });
  svr.Get("/password-reset", [](const Request&, Response& s) {
    webPage(s, "Reset a password",
            "<p>This is palvex-devservice, the local stand-in for the Palvex service. It does not reset "
            "passwords: make another account on its command line instead.</p>"
            "<pre>palvex-devservice adduser NAME --password PASSWORD --state DIR</pre>");
  });

  // Without faults enabled the admin routes are never registered and answer 404.
  if (faultsEnabled_) {
    auto admin = [this](const Request& q, Response& s) { adminFaults(q, s); };
    svr.Get("/admin/faults", admin);
    svr.Post("/admin/faults", admin);
    svr.Delete("/admin/faults", admin);
    svr.Post("/admin/rotate-csrf", [this](const Request& q, Response& s) { adminRotateCsrf(q, s); });
    svr.Get(R"(/admin/packages/([^/]+))", [this](const Request& q, Response& s) { adminPackage(q, s); });
  }
}

}  // namespace

int serve(const ServeOptions& options, const std::function<void(const std::string& origin)>& onListening,
          std::function<void(std::function<void()> stop)> installStop) {
  Service service(options);
  // The certificate and key come from the state directory; is_valid is false when they cannot be
  // loaded.
  httplib::SSLServer svr(options.state.serverCert().c_str(), options.state.serverKey().c_str());
  if (!svr.is_valid()) {
    std::cerr << "palvex-devservice: cannot load the TLS material in " << options.state.tls() << "\n";
    return 1;
  }
  // Every open connection holds a worker for as long as it lives, idle or not, and one still
  // waiting for a worker is not even taken into TLS. So the pool is far larger than the few
  // connections one client keeps, and an idle connection gives its worker back soon: after the
  // keep-alive timeout while waiting for its next request, after the read timeout for a peer
  // that stays silent in the handshake or inside a request. These limits count only time
  // without a byte, so a slow upload or download that keeps moving is never cut.
  svr.new_task_queue = [] { return new httplib::ThreadPool(limits::kServerWorkers); };
  svr.set_keep_alive_timeout(limits::kServerKeepAliveTimeout);
  svr.set_read_timeout(limits::kServerReadTimeout);
  svr.set_write_timeout(limits::kServerWriteTimeout);
  // An answer's head and body go out as separate writes; without this the body's first segment
  // would wait for the client's delayed acknowledgement of the head, once per exchange. Set on
  // the listening socket, it holds for every connection accepted from it.
  svr.set_tcp_nodelay(true);
  service.install(svr);

  int port = options.port;
  if (port == 0) {
    // bind_to_any_port returns the port it chose, or a value of zero or less on failure.
    port = svr.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::cerr << "palvex-devservice: cannot bind a port on 127.0.0.1\n";
      return 1;
    }
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    std::cerr << "palvex-devservice: cannot bind 127.0.0.1:" << port << "\n";
    return 1;
  }
  // The stop callback captures svr by reference, so it is valid only while serve is still running.
  installStop([&svr] { svr.stop(); });
  onListening("https://127.0.0.1:" + std::to_string(port));
  return svr.listen_after_bind() ? 0 : 1;
}

}  // namespace devservice
