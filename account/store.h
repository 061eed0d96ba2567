// The account service's storage: one interface over SQLite (the embedded default, a file of the user's) and
// PostgreSQL (an operator's store for many users and several service processes). Every statement is the same SQL
// text for both: parameters are written $1, $2, ..., bound as text (or NULL), and every value comes back as text.
#pragma once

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

class Store {
 public:
  virtual ~Store() = default;
  // Runs one statement. A fault that may pass (a locked file, a lost connection) comes back as ErrorKind::Transport,
  // any other as ErrorKind::Other; a statement that breaks a uniqueness rule as ErrorKind::InvalidData.
  virtual base::Result<Rows> run(std::string_view sql, const std::vector<Value>& params = {}) = 0;
  // Runs the statements (without parameters) in order as one transaction, while no other process of the service
  // does the same on this store: for the schema, which several processes may create at the same time.
  virtual base::Result<void> run_exclusive(const std::vector<std::string_view>& statements) = 0;
};

// Opens (and creates, private to the user: the folder 0700, the file 0600) a SQLite file.
base::Result<std::unique_ptr<Store>> open_sqlite(const std::string& path);
// Connects to PostgreSQL with a connection URI (postgresql://...); keeps a pool of connections.
base::Result<std::unique_ptr<Store>> open_postgres(const std::string& uri);

// Creates the service's tables when they are missing.
base::Result<void> create_schema(Store& store);

}  // namespace account
