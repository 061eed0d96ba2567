// The layering of the native modules, written down: which module's headers each module may include. Every
// `#include "<module>/..."` under src/ and account/ is checked against it, so an arrow that points up (a module
// reaching a module above it, or two modules reaching each other) fails here before it becomes a cycle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// module -> the modules whose headers it may include (its own always). From the bottom (base, net) to the top (app).
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"net", {}},  // and base/result.h alone: see kHeaderOnly
    {"base", {"net"}},
    {"shell", {"net"}},
    {"gate", {"base", "net"}},
    {"ends", {"base", "net", "gate"}},
    {"media", {"base", "net"}},
    {"mkv", {"base", "net", "media"}},
    {"mp4", {"base", "net", "media"}},
    {"fmp4", {"base", "net", "media"}},
    {"remux", {"base", "net", "gate", "ends", "media", "mkv", "mp4", "fmp4"}},
    {"convert", {"base", "net", "gate", "ends", "media", "mkv", "mp4", "fmp4", "remux"}},
    {"server", {"base", "net", "gate", "ends", "remux", "convert"}},
    {"app", {"base", "net", "shell", "server"}},
    {"account", {"base", "net"}},
};

// Single headers a lower module may include from a module that otherwise sits above it: the error-as-value shape
// includes nothing of the project, so every module may use it.
const std::set<std::string> kHeaderOnly = {"base/result.h"};

fs::path source_dir() {
  const char* dir = std::getenv("HV_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(HV_SOURCE_DIR_DEFAULT);
}

struct Include {
  std::string file;  // relative to the source folder
  int line = 0;
  std::string header;  // as written between the quotes
};

// Every quoted include of the C++ files below `root`.
std::vector<Include> includes_under(const fs::path& root) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Include> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    std::ifstream in(entry.path());
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
      std::smatch m;
      if (std::regex_search(text, m, kInclude))
        out.push_back({fs::relative(entry.path(), source_dir()).string(), n, m[1]});
    }
  }
  return out;
}

// The module a file belongs to: the folder below src/, or "account".
std::string module_of(const std::string& file) {
  fs::path p(file);
  auto it = p.begin();
  if (*it == "account") return "account";
  ++it;  // "src"
  return it->string();
}

// Every include of a module's header that the table does not allow, as "file:line: header".
std::vector<std::string> violations(const std::vector<Include>& includes) {
  std::vector<std::string> bad;
  for (const auto& inc : includes) {
    const std::string from = module_of(inc.file);
    const auto slash = inc.header.find('/');
    if (slash == std::string::npos) continue;  // a header of the same folder, or generated
    const std::string to = inc.header.substr(0, slash);
    if (!kAllowed.count(to)) continue;  // not a module (a system or generated path)
    const auto allowed = kAllowed.find(from);
    const bool ok =
        to == from || kHeaderOnly.count(inc.header) || (allowed != kAllowed.end() && allowed->second.count(to));
    if (!ok) bad.push_back(inc.file + ":" + std::to_string(inc.line) + ": " + inc.header);
  }
  return bad;
}

TEST(Layering, EveryModuleIsInTheTable) {
  for (const auto& entry : fs::directory_iterator(source_dir() / "src")) {
    if (entry.is_directory()) {
      EXPECT_TRUE(kAllowed.count(entry.path().filename().string())) << entry.path();
    }
  }
}

TEST(Layering, EveryIncludeFollowsTheTable) {
  auto includes = includes_under(source_dir() / "src");
  auto more = includes_under(source_dir() / "account");
  includes.insert(includes.end(), more.begin(), more.end());
  ASSERT_GT(includes.size(), 100u) << "the source folder was not found: " << source_dir();
  std::string report;
  for (const auto& v : violations(includes)) report += v + "\n";
  EXPECT_TRUE(report.empty()) << "includes that point up the layering:\n" << report;
}

TEST(Layering, TheCheckCatchesAnArrowThatPointsUp) {
  const std::vector<Include> planted = {
      {"src/gate/gate.cpp", 1, "server/server.h"},  // a lower module reaching the dispatcher
      {"src/net/client.cpp", 2, "base/log.h"},      // net may take base's error shape only
      {"src/base/log.cpp", 3, "app/handle.h"},     {"src/server/server.cpp", 4, "ends/ends.h"},  // allowed
      {"src/net/http.h", 5, "base/result.h"},                                                    // allowed
  };
  EXPECT_EQ(violations(planted),
            (std::vector<std::string>{"src/gate/gate.cpp:1: server/server.h", "src/net/client.cpp:2: base/log.h",
                                      "src/base/log.cpp:3: app/handle.h"}));
}

}  // namespace
