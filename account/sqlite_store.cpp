#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <sqlite3.h>

#include "store.h"

namespace account {
namespace {

class SqliteStore : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  base::Result<Rows> run(std::string_view sql, const std::vector<Value>& params) override {
    std::lock_guard lock(mu_);
    return exec(sql, params);
  }

  base::Result<void> run_exclusive(const std::vector<std::string_view>& statements) override {
    std::lock_guard lock(mu_);
    // An immediate transaction takes the file's write lock at once: another process waits (the busy time-out).
    auto step = exec("BEGIN IMMEDIATE", {});
    for (std::size_t i = 0; step && i < statements.size(); ++i) step = exec(statements[i], {});
    if (step) step = exec("COMMIT", {});
    if (!step) (void)exec("ROLLBACK", {});
    if (!step) return step.error();
    return {};
  }

 private:
  base::Result<Rows> exec(std::string_view sql, const std::vector<Value>& params) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
      return fault(sqlite3_extended_errcode(db_));
    struct Finalize {
      sqlite3_stmt* s;
      ~Finalize() { sqlite3_finalize(s); }
    } finalize{stmt};
    for (std::size_t i = 0; i < params.size(); ++i) {
      const std::string name = "$" + std::to_string(i + 1);
      const int at = sqlite3_bind_parameter_index(stmt, name.c_str());
      if (at == 0) continue;  // not used by this statement
      const int rc = params[i] ? sqlite3_bind_text(stmt, at, params[i]->data(), static_cast<int>(params[i]->size()),
                                                   SQLITE_TRANSIENT)
                               : sqlite3_bind_null(stmt, at);
      if (rc != SQLITE_OK) return fault(rc);
    }
    Rows out;
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fault(sqlite3_extended_errcode(db_));
      Row row;
      const int n = sqlite3_column_count(stmt);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
      out.rows.push_back(std::move(row));
    }
    return out;
  }

  base::Error fault(int rc) const {
    const std::string text = std::string("sqlite: ") + sqlite3_errstr(rc);
    const int primary = rc & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_IOERR)
      return base::transport_error(text);
    if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) return base::invalid_data(text);
    return base::other_error(text);
  }

  sqlite3* db_;
  std::mutex mu_;
};

}  // namespace

base::Result<std::unique_ptr<Store>> open_sqlite(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  std::error_code ec;
  if (file.has_parent_path() && !fs::exists(file.parent_path(), ec)) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return base::other_error("cannot create " + file.parent_path().string() + ": " + ec.message());
    ::chmod(file.parent_path().c_str(), 0700);
  }
  const mode_t old_mask = ::umask(077);  // the file and its journals are made private to the user
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  ::umask(old_mask);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::other_error("cannot open " + path + ": " + text);
  }
  ::chmod(path.c_str(), 0600);
  sqlite3_busy_timeout(db, 5000);
  auto store = std::make_unique<SqliteStore>(db);
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    auto done = store->run(pragma, {});
    if (!done) return done.error();
  }
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace account
