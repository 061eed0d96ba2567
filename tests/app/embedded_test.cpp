// The embedded asset set as the build made it: the same files as glade-player/dist, keyed exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/embedded_assets.h"
#include "support/process.h"

namespace fs = std::filesystem;

TEST(EmbeddedAssets, SameFilesAsTheWebBuild) {
  fs::path dist = hvtest::source_path("glade-player/dist");
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string key = "/" + fs::relative(e.path(), dist).generic_string();
    SCOPED_TRACE(key);
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    auto bytes = app::EMBEDDED_ASSETS.get(key);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(*bytes == s.str());
  }
  EXPECT_EQ(app::EMBEDDED_ASSETS.entries.size(), files);
  EXPECT_TRUE(app::EMBEDDED_ASSETS.find("/index.html"));
  EXPECT_FALSE(app::EMBEDDED_ASSETS.find("/"));
  EXPECT_FALSE(app::EMBEDDED_ASSETS.find("/Index.html"));
  EXPECT_FALSE(app::EMBEDDED_ASSETS.find("index.html"));
  ASSERT_GE(app::EMBEDDED_ASSETS.script_hashes.size(), 1u);
  EXPECT_EQ(app::EMBEDDED_ASSETS.script_hashes[0].substr(0, 8), "'sha256-");
}
