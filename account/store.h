// The account service's storage: one interface over SQLite (the embedded default, a file of the user's) and
// PostgreSQL (an operator's store for many users and several service processes). Every statement is the same SQL
// text for both: parameters are written $1, $2, ..., bound as text (or NULL), and every value comes back as text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace account {

using Value = std::optional<std::string>;  // nullopt is SQL NULL
using Row = std::vector<Value>;

struct Rows {
  std::vector<Row> rows;
  bool empty() const { return rows.empty(); }
};

// Runs statements inside one transaction (Store::run_locked), on its connection.
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual base::Result<Rows> run(std::string_view sql, const std::vector<Value>& params = {}) = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // Runs one statement. A fault that may pass (a locked file, a lost connection) comes back as ErrorKind::Transport,
  // any other as ErrorKind::Other; a statement that breaks a uniqueness rule as ErrorKind::InvalidData.
  virtual base::Result<Rows> run(std::string_view sql, const std::vector<Value>& params = {}) = 0;
  // Runs `work` as one transaction, committed when it succeeds and rolled back when it fails, while no other
  // run_locked of any process of the service that names one of the same `locks` runs: what the work reads stays
  // true until it has written. For steps that must not interleave, such as checking a count and adding to it, or
  // creating the schema, which several processes may do at the same time. The statements of `work` see what every
  // earlier holder of its locks committed.
  virtual base::Result<void> run_locked(const std::vector<std::string>& locks,
                                        const std::function<base::Result<void>(Transaction&)>& work) = 0;
};

// Opens (and creates, private to the user: the folder 0700, the file 0600) a SQLite file.
base::Result<std::unique_ptr<Store>> open_sqlite(const std::string& path);
// Connects to PostgreSQL with a connection URI (postgresql://...); keeps a pool of connections.
base::Result<std::unique_ptr<Store>> open_postgres(const std::string& uri);

// Creates the service's tables when they are missing.
base::Result<void> create_schema(Store& store);

}  // namespace account
