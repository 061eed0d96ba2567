#include <string_view>
#include <vector>

#include "store.h"

namespace account {

// The same text for SQLite and PostgreSQL: times are milliseconds since 1970 (BIGINT) or ISO 8601 texts, JSON
// columns are texts the service checks and writes itself.
base::Result<void> create_schema(Store& store) {
  static const std::vector<std::string_view> kTables = {
      "CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, email TEXT NOT NULL, hardware_id TEXT, terms TEXT, "
      "manage_id TEXT UNIQUE, manage_generation BIGINT NOT NULL DEFAULT 0, created_at TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, created_at BIGINT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS sessions_user ON sessions (user_id)",
      "CREATE TABLE IF NOT EXISTS refresh_tokens (token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL, "
      "user_id TEXT NOT NULL, revoked_at BIGINT, created_at BIGINT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS refresh_tokens_session ON refresh_tokens (session_id)",
      "CREATE TABLE IF NOT EXISTS one_time_tokens (token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
      "expires_at BIGINT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS user_data (user_id TEXT PRIMARY KEY, favorites TEXT NOT NULL DEFAULT '{}', "
      "favorites_changed TEXT NOT NULL DEFAULT '{}', progress TEXT NOT NULL DEFAULT '{}', "
      "progress_cleared BIGINT NOT NULL DEFAULT 0, sources TEXT NOT NULL DEFAULT '[]', "
      "sources_updated BIGINT NOT NULL DEFAULT 0, updated_at TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, device_key TEXT NOT NULL, "
      "name TEXT NOT NULL, platform TEXT NOT NULL, last_seen TEXT NOT NULL, UNIQUE (user_id, device_key))",
      "CREATE TABLE IF NOT EXISTS notices (id BIGINT PRIMARY KEY, message TEXT NOT NULL, link TEXT, "
      "platforms TEXT)",
      "CREATE TABLE IF NOT EXISTS pair_codes (code TEXT PRIMARY KEY, secret_hash TEXT NOT NULL, mode TEXT NOT NULL, "
      "device_name TEXT NOT NULL, hardware_id TEXT, user_id TEXT, status TEXT NOT NULL, expires_at BIGINT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS failed_attempts (id TEXT PRIMARY KEY, who TEXT NOT NULL, at BIGINT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS failed_attempts_who ON failed_attempts (who, at)",
  };
  // IF NOT EXISTS alone is not enough: two PostgreSQL sessions creating one table at once both find it missing and
  // one of them fails on the catalogue's unique index. Under the lock one process at a time does this.
  return store.run_locked({"schema"}, [](Transaction& tx) -> base::Result<void> {
    for (const auto statement : kTables)
      if (auto made = tx.run(statement); !made) return made.error();
    return {};
  });
}

}  // namespace account
