#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <sqlite3.h>
#include <unordered_map>

#include "store.h"

namespace account {
namespace {

// One connection to the file with the statements it has prepared, kept for the next run of the same text (the
// service runs the same few statements over and over: preparing one took longer than running it).
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    for (auto& [sql, stmt] : prepared_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::mutex mu;  // one statement at a time on this connection

  base::Result<Rows> exec(std::string_view sql, const std::vector<Value>& params) {
    auto stmt = statement(sql);
    if (!stmt) return stmt.error();
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{*stmt};
    for (std::size_t i = 0; i < params.size(); ++i) {
      const std::string name = "$" + std::to_string(i + 1);
      const int at = sqlite3_bind_parameter_index(*stmt, name.c_str());
      if (at == 0) continue;  // not used by this statement
      const int rc = params[i] ? sqlite3_bind_text(*stmt, at, params[i]->data(), static_cast<int>(params[i]->size()),
                                                   SQLITE_TRANSIENT)
                               : sqlite3_bind_null(*stmt, at);
      if (rc != SQLITE_OK) return fault(rc);
    }
    Rows out;
    for (;;) {
      const int rc = sqlite3_step(*stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fault(sqlite3_extended_errcode(db_));
      Row row;
      const int n = sqlite3_column_count(*stmt);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(*stmt, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(*stmt, c));
          row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(*stmt, c))));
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

 private:
  // The texts kept: the service's own statements with their filters and columns in the orders a client sends;
  // past this many the kept ones are let go and kept anew.
  static constexpr std::size_t kKept = 200;

  base::Result<sqlite3_stmt*> statement(std::string_view sql) {
    const std::string key(sql);
    if (auto found = prepared_.find(key); found != prepared_.end()) return found->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK)
      return fault(sqlite3_extended_errcode(db_));
    if (prepared_.size() >= kKept) {
      for (auto& [text, kept] : prepared_) sqlite3_finalize(kept);
      prepared_.clear();
    }
    prepared_.emplace(key, stmt);
    return stmt;
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> prepared_;
};

// True for a statement that only reads: it may run on a reading connection, beside the writing one.
bool reads_only(std::string_view sql) {
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
  if (sql.size() < 7) return false;
  for (std::size_t i = 0; i < 6; ++i)
    if (std::toupper(static_cast<unsigned char>(sql[i])) != "SELECT"[i]) return false;
  return std::isspace(static_cast<unsigned char>(sql[6]));
}

// A write-ahead log lets readers run beside the one writer: writes go through one connection (SQLite takes one
// writer at a time anyway, and waiting on a lock here is cheaper than its busy retries), reads through the first
// free one of a few others.
class SqliteStore : public Store {
 public:
  static constexpr std::size_t kReaders = 4;

  SqliteStore(std::unique_ptr<Connection> writer, std::array<std::unique_ptr<Connection>, kReaders> readers)
      : writer_(std::move(writer)), readers_(std::move(readers)) {}

  base::Result<Rows> run(std::string_view sql, const std::vector<Value>& params) override {
    if (reads_only(sql)) {
      for (auto& reader : readers_) {
        std::unique_lock lock(reader->mu, std::try_to_lock);
        if (lock) return reader->exec(sql, params);
      }
      Connection& reader = *readers_[next_reader_++ % kReaders];
      std::lock_guard lock(reader.mu);
      return reader.exec(sql, params);
    }
    std::lock_guard lock(writer_->mu);
    return writer_->exec(sql, params);
  }

  base::Result<void> run_exclusive(const std::vector<std::string_view>& statements) override {
    std::lock_guard lock(writer_->mu);
    // An immediate transaction takes the file's write lock at once: another process waits (the busy time-out).
    auto step = writer_->exec("BEGIN IMMEDIATE", {});
    for (std::size_t i = 0; step && i < statements.size(); ++i) step = writer_->exec(statements[i], {});
    if (step) step = writer_->exec("COMMIT", {});
    if (!step) (void)writer_->exec("ROLLBACK", {});
    if (!step) return step.error();
    return {};
  }

 private:
  std::unique_ptr<Connection> writer_;
  std::array<std::unique_ptr<Connection>, kReaders> readers_;
  std::atomic<unsigned> next_reader_{0};
};

// Opens a connection; the writer also turns the file to a write-ahead log (kept in the file from then on).
base::Result<std::unique_ptr<Connection>> connect(const std::string& path, bool writer) {
  const mode_t old_mask = ::umask(077);  // the file and its journals are made private to the user
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  ::umask(old_mask);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::other_error("cannot open " + path + ": " + text);
  }
  sqlite3_busy_timeout(db, 5000);
  auto conn = std::make_unique<Connection>(db);
  std::vector<const char*> pragmas = {"PRAGMA foreign_keys=ON"};
  if (writer) pragmas = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"};
  for (const char* pragma : pragmas) {
    auto done = conn->exec(pragma, {});
    if (!done) return done.error();
  }
  return conn;
}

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
  auto writer = connect(path, true);
  if (!writer) return writer.error();
  ::chmod(path.c_str(), 0600);
  std::array<std::unique_ptr<Connection>, SqliteStore::kReaders> readers;
  for (auto& reader : readers) {
    auto conn = connect(path, false);
    if (!conn) return conn.error();
    reader = std::move(*conn);
  }
  return std::unique_ptr<Store>(std::make_unique<SqliteStore>(std::move(*writer), std::move(readers)));
}

}  // namespace account
