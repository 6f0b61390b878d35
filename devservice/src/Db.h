#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace devservice {

// One SQLite connection in WAL mode. Callers hold `lock()` around a unit of work, so one
// request writes at a time; every statement is prepared with bound parameters.
class Db {
 public:
  explicit Db(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  class Stmt {
   public:
    Stmt(sqlite3* db, std::string_view sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, std::string_view value);
    Stmt& bindNull(int index);
    // True while a row is available.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    std::int64_t integer(int column) const;
    std::string text(int column) const;
    bool isNull(int column) const;

   private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
  };

  // A write transaction taken with BEGIN IMMEDIATE; rolled back unless committed.
  class Transaction {
   public:
    explicit Transaction(Db& db);
    ~Transaction();
    void commit();

   private:
    Db& db_;
    bool done_ = false;
  };

  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
  Stmt prepare(std::string_view sql) { return Stmt(db_, sql); }
  void exec(const char* sql);
  std::int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }

 private:
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

void createSchema(Db& db);

}  // namespace devservice
