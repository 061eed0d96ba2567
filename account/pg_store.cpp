#include <condition_variable>
#include <libpq-fe.h>
#include <mutex>
#include <vector>

#include "store.h"

namespace account {
namespace {

// A small pool: a statement takes a free connection (or opens one, up to the limit) and gives it back after.
class PostgresStore : public Store {
 public:
  explicit PostgresStore(std::string uri, std::size_t max_connections = 16)
      : uri_(std::move(uri)), max_(max_connections) {}
  ~PostgresStore() override {
    for (PGconn* c : idle_) PQfinish(c);
  }

  base::Result<PGconn*> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
    while (!idle_.empty()) {
      PGconn* c = idle_.back();
      idle_.pop_back();
      // A connection the server has closed while it was idle (a restart, an ended backend) is dropped here, before
      // a statement is lost on it: reading what has arrived, without waiting, shows the closed socket.
      PQconsumeInput(c);
      if (PQstatus(c) == CONNECTION_OK) return c;
      PQfinish(c);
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
    return c;
  }

  void give_back(PGconn* c) {
    std::lock_guard lock(mu_);
    if (c && PQstatus(c) == CONNECTION_OK) {
      idle_.push_back(c);
    } else {
      if (c) PQfinish(c);
      --open_;
    }
    cv_.notify_one();
  }

  base::Result<Rows> run(std::string_view sql, const std::vector<Value>& params) override {
    auto conn = take();
    if (!conn) return conn.error();
    auto rows = exec(*conn, sql, params);
    give_back(*conn);
    return rows;
  }

  base::Result<void> run_exclusive(const std::vector<std::string_view>& statements) override {
    auto conn = take();
    if (!conn) return conn.error();
    // A transaction-scoped advisory lock: a second process waits here until the first has committed its tables.
    auto step = exec(*conn, "BEGIN");
    if (step) step = exec(*conn, "SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLock) + ")");
    for (std::size_t i = 0; step && i < statements.size(); ++i) step = exec(*conn, statements[i]);
    if (step) step = exec(*conn, "COMMIT");
    if (!step) (void)exec(*conn, "ROLLBACK");
    give_back(*conn);
    if (!step) return step.error();
    return {};
  }

 private:
  static constexpr std::int64_t kSchemaLock = 4713100;  // the service's own advisory-lock key

  // Runs one statement on this connection; sorts its failure as Store::run says.
  static base::Result<Rows> exec(PGconn* conn, std::string_view sql, const std::vector<Value>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    PGresult* res = PQexecParams(conn, std::string(sql).c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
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
  std::vector<PGconn*> idle_;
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
