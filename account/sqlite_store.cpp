#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <sqlite3.h>
#include <thread>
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

  sqlite3* handle() { return db_; }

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

// A transaction begun on a connection: rolled back when it ends without a commit (also when its work throws).
class OpenTransaction : public Transaction {
 public:
  explicit OpenTransaction(Connection& c) : c_(c) {}
  ~OpenTransaction() override {
    if (!committed_) (void)c_.exec("ROLLBACK", {});
  }
  OpenTransaction(const OpenTransaction&) = delete;
  OpenTransaction& operator=(const OpenTransaction&) = delete;

  base::Result<Rows> run(std::string_view sql, const std::vector<Value>& params) override {
    return c_.exec(sql, params);
  }
  base::Result<Rows> commit() {
    auto done = c_.exec("COMMIT", {});
    committed_ = static_cast<bool>(done);
    return done;
  }

 private:
  Connection& c_;
  bool committed_ = false;
};

// True for a statement that only reads: it may run on a reading connection, beside the writing one.
bool reads_only(std::string_view sql) {
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
  if (sql.size() < 7) return false;
  for (std::size_t i = 0; i < 6; ++i)
    if (std::toupper(static_cast<unsigned char>(sql[i])) != "SELECT"[i]) return false;
  return std::isspace(static_cast<unsigned char>(sql[6]));
}

// The writing connection, shared by every thread: the statements run one after another, each by whichever thread
// finds the connection free, which then also runs the statements that other threads queued meanwhile and hands
// each its result. A plain lock did the same in order, but under load its waiters formed a convoy: every release
// woke one waiter, and the connection stood idle until that thread was running again (a wake-up takes from
// 0.1 to several milliseconds on a loaded machine), so writes queued behind wake-ups rather than behind writes.
class Writer {
 public:
  explicit Writer(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  // Runs task(connection) on the writing connection, alone, and gives its result.
  template <class Task>
  base::Result<Rows> run(Task&& task) {
    Pending me;
    me.run = [&](Connection& c) { return task(c); };
    {
      std::unique_lock lock(mu_);
      if (busy_) {
        queue_.push_back(&me);
        lock.unlock();
        me.ready.acquire();
        if (me.result) return std::move(*me.result);
        // Handed the connection (its last runner had run its share): this thread runs on.
      } else {
        busy_ = true;
      }
    }
    me.result = attempt(me);
    std::size_t served = 0;
    for (;;) {
      Pending* next = nullptr;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          busy_ = false;
          break;
        }
        next = queue_.front();
        queue_.pop_front();
        if (served == kServedAtMost) {  // enough for this thread: the next one runs on, this one answers
          next->ready.release();
          break;
        }
      }
      next->result = attempt(*next);
      ++served;
      next->ready.release();
    }
    return std::move(*me.result);
  }

  Connection& connection() { return *conn_; }

 private:
  struct Pending {
    std::function<base::Result<Rows>(Connection&)> run;
    std::optional<base::Result<Rows>> result;
    std::binary_semaphore ready{0};
  };
  // A thread runs at most this many statements of others before it hands the connection on.
  static constexpr std::size_t kServedAtMost = 64;

  base::Result<Rows> attempt(Pending& p) {
    try {
      return p.run(*conn_);
    } catch (const std::exception& e) {
      return base::other_error(std::string("sqlite: ") + e.what());
    }
  }

  std::unique_ptr<Connection> conn_;
  std::mutex mu_;
  std::deque<Pending*> queue_;
  bool busy_ = false;  // a thread runs statements on the connection
};

// A write-ahead log lets readers run beside the one writer: writes go through the writing connection above, reads
// through a free one of several reading connections. The writer does not copy the log back into the file itself
// (a checkpoint, with its file syncs, would hold every write behind it): a thread of its own does, on a connection
// of its own, once the log has grown by kCheckpointPages pages; a checkpoint of that kind waits for no one.
class SqliteStore : public Store {
 public:
  static constexpr std::size_t kReaders = 8;
  static constexpr int kCheckpointPages = 1000;  // SQLite's own default for its automatic checkpoints

  SqliteStore(std::unique_ptr<Connection> writer, std::vector<std::unique_ptr<Connection>> readers,
              std::unique_ptr<Connection> checkpointer)
      : writer_(std::move(writer)), readers_(std::move(readers)), checkpointer_(std::move(checkpointer)) {
    for (auto& r : readers_) free_readers_.push_back(r.get());
    sqlite3_wal_hook(writer_.connection().handle(), &SqliteStore::wal_grown, this);  // replaces the automatic one
    checkpoints_ = std::thread([this] { checkpoint_when_due(); });
  }
  ~SqliteStore() override {
    {
      std::lock_guard lock(checkpoint_mu_);
      closing_ = true;
    }
    checkpoint_cv_.notify_one();
    checkpoints_.join();
  }

  base::Result<Rows> run(std::string_view sql, const std::vector<Value>& params) override {
    if (reads_only(sql)) {
      Connection* reader = take_reader();
      auto rows = reader->exec(sql, params);
      give_back(reader);
      return rows;
    }
    return writer_.run([&](Connection& c) { return c.exec(sql, params); });
  }

  base::Result<void> run_locked(const std::vector<std::string>&,
                                const std::function<base::Result<void>(Transaction&)>& work) override {
    auto done = writer_.run([&](Connection& c) -> base::Result<Rows> {
      // An immediate transaction takes the file's write lock at once (another process waits for it, up to the busy
      // time-out): the whole file is the lock, whatever the names.
      auto begun = c.exec("BEGIN IMMEDIATE", {});
      if (!begun) return begun;
      OpenTransaction tx(c);
      auto worked = work(tx);
      if (!worked) return worked.error();
      return tx.commit();
    });
    if (!done) return done.error();
    return {};
  }

 private:
  Connection* take_reader() {
    std::unique_lock lock(readers_mu_);
    readers_cv_.wait(lock, [&] { return !free_readers_.empty(); });
    Connection* c = free_readers_.back();  // the one used last: its cache is the warmest
    free_readers_.pop_back();
    return c;
  }
  void give_back(Connection* c) {
    {
      std::lock_guard lock(readers_mu_);
      free_readers_.push_back(c);
    }
    readers_cv_.notify_one();
  }

  // Called by SQLite after each commit on the writing connection, with the pages now in the log.
  static int wal_grown(void* self, sqlite3*, const char*, int pages) {
    auto* store = static_cast<SqliteStore*>(self);
    if (pages < kCheckpointPages) return SQLITE_OK;
    {
      std::lock_guard lock(store->checkpoint_mu_);
      if (store->checkpoint_due_) return SQLITE_OK;
      store->checkpoint_due_ = true;
    }
    store->checkpoint_cv_.notify_one();
    return SQLITE_OK;
  }

  void checkpoint_when_due() {
    std::unique_lock lock(checkpoint_mu_);
    for (;;) {
      checkpoint_cv_.wait(lock, [&] { return checkpoint_due_ || closing_; });
      if (closing_) return;
      lock.unlock();
      // Copies what no reader still needs; a failure (another process checkpointing) waits for the next turn.
      (void)sqlite3_wal_checkpoint_v2(checkpointer_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
      checkpoint_due_ = false;
    }
  }

  Writer writer_;
  std::vector<std::unique_ptr<Connection>> readers_;
  std::mutex readers_mu_;
  std::condition_variable readers_cv_;
  std::vector<Connection*> free_readers_;
  std::unique_ptr<Connection> checkpointer_;
  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_cv_;
  bool checkpoint_due_ = false;
  bool closing_ = false;
  std::thread checkpoints_;
};

// How long a statement waits for another process's lock on the file.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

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
  sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
  auto conn = std::make_unique<Connection>(db);
  if (writer) {
    // SQLite answers a change of journal mode that meets another process's lock with "busy" at once, without
    // waiting the busy time-out (two processes opening a new file together meet so): it is tried again as long.
    const auto give_up = std::chrono::steady_clock::now() + kBusyTimeout;
    int changed = SQLITE_OK;
    while ((changed = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr)) == SQLITE_BUSY &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (changed != SQLITE_OK) return conn->fault(changed);
  }
  std::vector<const char*> pragmas = {"PRAGMA foreign_keys=ON"};
  if (writer) pragmas = {"PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"};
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
  std::vector<std::unique_ptr<Connection>> readers;
  for (std::size_t i = 0; i < SqliteStore::kReaders; ++i) {
    auto conn = connect(path, false);
    if (!conn) return conn.error();
    readers.push_back(std::move(*conn));
  }
  auto checkpointer = connect(path, false);
  if (!checkpointer) return checkpointer.error();
  // A connection learns that the file keeps a write-ahead log only when it first reads: until then its checkpoints
  // do nothing.
  if (auto read = (*checkpointer)->exec("SELECT COUNT(*) FROM sqlite_master", {}); !read) return read.error();
  return std::unique_ptr<Store>(
      std::make_unique<SqliteStore>(std::move(*writer), std::move(readers), std::move(*checkpointer)));
}

}  // namespace account
