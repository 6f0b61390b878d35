/*
 * Wraps one SQLite connection: it opens it with WAL journaling, foreign-key enforcement and a busy
 * timeout, runs literal SQL, prepares statements with bound parameters, reads their columns and
 * scopes write transactions. A Stmt borrows the raw handle of the Db it came from and finalizes
 * itself on destruction, so it must not outlive that Db. A Transaction issues BEGIN IMMEDIATE on
 * construction and ROLLBACK on destruction unless commit() ran first. Every SQLite failure becomes
 * a std::runtime_error carrying SQLite's message, and createSchema builds all tables and indexes.
 */
#include "Db.h"

#include <stdexcept>

namespace devservice {
namespace {

// Builds the exception text from the connection's last SQLite error; with a null handle there is
// no error to ask for, so a fixed phrase is used.
[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw std::runtime_error(std::string("database: ") + what + ": " + (db ? sqlite3_errmsg(db) : "no connection"));
}

}  // namespace

Db::Db(const std::filesystem::path& file) {
  // FULLMUTEX opens the connection in SQLite's serialized threading mode; the Db mutex that
  // callers take is a separate, coarser guard around whole units of work.
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle that holds the error message, so the message is read
    // first and the handle closed after; a null handle means SQLite could not even allocate one.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("database: cannot open " + file.string() + ": " + message);
  }
  // A statement waits up to 10 000 ms for another connection's lock before it fails as busy.
  sqlite3_busy_timeout(db_, 10000);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=ON");
}

Db::~Db() { sqlite3_close(db_); }

void Db::exec(const char* sql) {
  char* error = nullptr;
  // sqlite3_exec runs every statement in the text, which createSchema relies on; SQLite allocates
  // the error string, and sqlite3_free releases it.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("database: " + message);
  }
}

Db::Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  // The explicit byte length lets the view lack a terminator; text after the first statement is
  // ignored.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    fail(db_, "prepare");
}

Db::Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Db::Stmt& Db::Stmt::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Db::Stmt& Db::Stmt::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, because the view may point into a
  // temporary that is gone before step() runs.
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    fail(db_, "bind");
  return *this;
}

Db::Stmt& Db::Stmt::bindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

// Any other result, such as a busy lock after the timeout or a constraint violation like credit
// going below zero, becomes an exception.
bool Db::Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "step");
}

void Db::Stmt::run() {
  while (step()) {
  }
}

std::int64_t Db::Stmt::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

// The length comes from sqlite3_column_bytes rather than a terminator, so embedded zero bytes are
// kept; a NULL column gives an empty string, which only isNull tells apart from ''.
std::string Db::Stmt::text(int column) const {
  const unsigned char* value = sqlite3_column_text(stmt_, column);
  if (!value) return {};
  return std::string(reinterpret_cast<const char*>(value),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Db::Stmt::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// IMMEDIATE takes the write lock at once, so two transactions cannot both read and then collide on
// their first write.
Db::Transaction::Transaction(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

// Rollback errors are swallowed because this destructor can run during stack unwinding, where a
// second exception would terminate the program.
Db::Transaction::~Transaction() {
  if (!done_) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

// done_ is set only after COMMIT succeeds; if COMMIT throws, the destructor still attempts a
// rollback.
void Db::Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

// Each statement uses IF NOT EXISTS, so this runs on every start and leaves an existing database
// as it is; the CHECK on credit makes any debit below zero fail its statement.
void createSchema(Db& db) {
  db.exec(R"SQL(
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT 'user',
  password_hash TEXT NOT NULL,
  totp_secret TEXT NOT NULL,
  credit INTEGER NOT NULL CHECK (credit >= 0),
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS login_tokens(
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sessions(
  token_hash TEXT PRIMARY KEY,
  refresh_hash TEXT NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  csrf_token TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  refresh_expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS transfers(
  id TEXT PRIMARY KEY,
  sender_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  receiver_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  public_key TEXT,
  file_size INTEGER,
  package_file TEXT);
CREATE INDEX IF NOT EXISTS transfers_sender ON transfers(sender_id, created_at);
CREATE INDEX IF NOT EXISTS transfers_receiver ON transfers(receiver_id, created_at);
CREATE TABLE IF NOT EXISTS uploads(
  id TEXT PRIMARY KEY,
  transfer_id TEXT NOT NULL UNIQUE REFERENCES transfers(id) ON DELETE CASCADE,
  file_size INTEGER NOT NULL,
  total_chunks INTEGER NOT NULL,
  next_index INTEGER NOT NULL DEFAULT 0,
  received INTEGER NOT NULL DEFAULT 0,
  part_file TEXT NOT NULL,
  price INTEGER NOT NULL,
  original_name TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS activity(
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  amount INTEGER NOT NULL,
  reason TEXT NOT NULL,
  reference_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS activity_user ON activity(user_id, id);
CREATE TABLE IF NOT EXISTS notifications(
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  message TEXT NOT NULL,
  icon TEXT NOT NULL,
  read INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS notifications_user ON notifications(user_id, id);
)SQL");
}

}  // namespace devservice
