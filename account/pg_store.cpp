#include <algorithm>
#include <condition_variable>
#include <libpq-fe.h>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store.h"

namespace account {
namespace {

// A connection with the statements it has prepared: the service runs the same few statements over and over, and a
// prepared one is neither parsed nor planned again.
struct Conn {
  PGconn* pg;
  std::unordered_map<std::string, std::string> prepared;  // text -> name
};

// A small pool: a statement takes a free connection (or opens one, up to the limit) and gives it back after. At
// 2,000 requests/s on a loaded machine 16 connections were sometimes all busy (a statement's round trip then takes
// milliseconds) and requests queued for one; two processes at 32 stay within PostgreSQL's default 100 connections.
class PostgresStore : public Store {
 public:
  explicit PostgresStore(std::string uri, std::size_t max_connections = 32)
      : uri_(std::move(uri)), max_(max_connections) {}
  ~PostgresStore() override {
    for (Conn* c : idle_) {
      PQfinish(c->pg);
      delete c;
    }
  }

  base::Result<Conn*> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
    while (!idle_.empty()) {
      Conn* c = idle_.back();
      idle_.pop_back();
      // A connection the server has closed while it was idle (a restart, an ended backend) is dropped here, before
      // a statement is lost on it: reading what has arrived, without waiting, shows the closed socket.
      PQconsumeInput(c->pg);
      if (PQstatus(c->pg) == CONNECTION_OK) return c;
      PQfinish(c->pg);
      delete c;
      --open_;
    }
    ++open_;
    lock.unlock();
    PGconn* c = PQconnectdb(uri_.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::string text = "postgresql: " + std::string(PQerrorMessage(c));
      PQfinish(c);
      give_back(nullptr);
      return base::transport_error(text);
    }
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    return new Conn{c, {}};
  }

  void give_back(Conn* c) {
    std::lock_guard lock(mu_);
    if (c && PQstatus(c->pg) == CONNECTION_OK) {
      idle_.push_back(c);
    } else {
      if (c) {
        PQfinish(c->pg);
        delete c;
      }
      --open_;
    }
    cv_.notify_one();
  }

  base::Result<Rows> run(std::string_view sql, const std::vector<Value>& params) override {
    auto conn = take();
    if (!conn) return conn.error();
    auto rows = exec_prepared(**conn, sql, params);
    give_back(*conn);
    return rows;
  }

  base::Result<void> run_locked(const std::vector<std::string>& locks,
                                const std::function<base::Result<void>(Transaction&)>& work) override {
    auto conn = take();
    if (!conn) return conn.error();
    struct GiveBack {  // also when `work` throws
      PostgresStore& store;
      Conn* conn;
      ~GiveBack() { store.give_back(conn); }
    } give_back_after{*this, *conn};
    return locked_on(**conn, locks, work);
  }

 private:
  // The service's own class of advisory locks: a name is locked as the pair (kLockClass, hash of the name).
  static constexpr int kLockClass = 4713100;

  // A transaction begun on a connection: rolled back when it ends without a commit (also when its work throws).
  class OpenTransaction : public Transaction {
   public:
    explicit OpenTransaction(Conn& c) : c_(c) {}
    ~OpenTransaction() override {
      if (!committed_) (void)exec(c_.pg, "ROLLBACK");
    }
    OpenTransaction(const OpenTransaction&) = delete;
    OpenTransaction& operator=(const OpenTransaction&) = delete;

    base::Result<Rows> run(std::string_view sql, const std::vector<Value>& params) override {
      return exec_prepared(c_, sql, params);
    }
    base::Result<Rows> commit() {
      auto done = exec(c_.pg, "COMMIT");
      committed_ = static_cast<bool>(done);
      return done;
    }

   private:
    Conn& c_;
    bool committed_ = false;
  };

  // Transaction-scoped advisory locks, taken in one order (so that two holders never wait for each other), are let
  // go at the commit; every statement after them, in PostgreSQL's default isolation, sees what the previous holder
  // committed.
  static base::Result<void> locked_on(Conn& conn, std::vector<std::string> locks,
                                      const std::function<base::Result<void>(Transaction&)>& work) {
    std::sort(locks.begin(), locks.end());
    locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
    auto begun = exec(conn.pg, "BEGIN");
    if (!begun) return begun.error();
    OpenTransaction tx(conn);
    for (const auto& name : locks) {
      auto held = tx.run("SELECT pg_advisory_xact_lock(" + std::to_string(kLockClass) + ", hashtext($1))", {name});
      if (!held) return held.error();
    }
    auto worked = work(tx);
    if (!worked) return worked;
    auto committed = tx.commit();
    if (!committed) return committed.error();
    return {};
  }

  // The texts kept prepared on one connection; past this many they are let go and prepared anew.
  static constexpr std::size_t kKept = 200;

  // Runs one statement on this connection, prepared the first time its text comes.
  static base::Result<Rows> exec_prepared(Conn& conn, std::string_view sql, const std::vector<Value>& params) {
    const std::string text(sql);
    auto found = conn.prepared.find(text);
    if (found == conn.prepared.end()) {
      if (conn.prepared.size() >= kKept) {
        auto gone = exec(conn.pg, "DEALLOCATE ALL");
        if (!gone) return gone.error();
        conn.prepared.clear();
      }
      const std::string name = "s" + std::to_string(conn.prepared.size() + 1);
      auto made = sorted(conn.pg, PQprepare(conn.pg, name.c_str(), text.c_str(), 0, nullptr));
      if (!made) return made.error();
      found = conn.prepared.emplace(text, name).first;
    }
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    return sorted(conn.pg, PQexecPrepared(conn.pg, found->second.c_str(), static_cast<int>(values.size()),
                                          values.data(), nullptr, nullptr, 0));
  }

  // Runs one statement on this connection without preparing it.
  static base::Result<Rows> exec(PGconn* conn, std::string_view sql, const std::vector<Value>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    return sorted(conn, PQexecParams(conn, std::string(sql).c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0));
  }

  // The rows of a result (which it frees), or its failure sorted as Store::run says.
  static base::Result<Rows> sorted(PGconn* conn, PGresult* res) {
    const ExecStatusType status = PQresultStatus(res);
    Rows out;
    std::optional<base::Error> failure;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      const int n = PQntuples(res), m = PQnfields(res);
      out.rows.reserve(static_cast<std::size_t>(n));
      for (int r = 0; r < n; ++r) {
        Row row;
        for (int c = 0; c < m; ++c)
          row.emplace_back(PQgetisnull(res, r, c) ? Value()
                                                  : Value(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c))));
        out.rows.push_back(std::move(row));
      }
    } else {
      const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
      const std::string code = state ? state : "";
      const std::string text = "postgresql: " + std::string(PQresultErrorMessage(res));
      if (code == "23505")
        failure = base::invalid_data(text);
      else if (PQstatus(conn) != CONNECTION_OK || code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0 ||
               code == "40001" || code == "40P01" || code == "53300")
        failure = base::transport_error(text);
      else
        failure = base::other_error(text);
    }
    PQclear(res);
    if (failure) return *failure;
    return out;
  }

  std::string uri_;
  std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn*> idle_;
  std::size_t open_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Store>> open_postgres(const std::string& uri) {
  auto store = std::make_unique<PostgresStore>(uri);
  auto probe = store->run("SELECT 1", {});
  if (!probe) return probe.error();
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace account
