// The SQLite store under steady writes: the write-ahead log is copied back into the file as it grows, so it stays
// bounded instead of holding every write since the start.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "account/store.h"

namespace {

TEST(SqliteStore, TheWriteAheadLogIsCopiedBackUnderSteadyWrites) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("hv-sqlite-store-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string file = (dir / "account.sqlite3").string();
  {
    auto store = account::open_sqlite(file);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE((*store)->run("CREATE TABLE t (id BIGINT PRIMARY KEY, v TEXT NOT NULL)", {}));
    const std::string value(200, 'x');
    // Each insert is a commit of its own that adds at least one page to the log: some 80 MB without checkpoints.
    for (int i = 0; i < 20000; ++i)
      ASSERT_TRUE((*store)->run("INSERT INTO t (id, v) VALUES ($1, $2)", {std::to_string(i), value}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a checkpoint under way finishes
    auto n = (*store)->run("SELECT COUNT(*) FROM t", {});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->rows[0][0], "20000");
  }
  EXPECT_GT(fs::file_size(file), 2u << 20) << "the rows never reached the file";
  const fs::path wal = file + "-wal";
  if (fs::exists(wal)) {
    EXPECT_LT(fs::file_size(wal), 16u << 20) << "the log kept every write";
  }
  fs::remove_all(dir);
}

}  // namespace
