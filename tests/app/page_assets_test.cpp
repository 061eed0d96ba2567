// The embedded assets served by the real helper (helper-host) with the page script.
#include "pages.h"

using namespace hvtest_pages;

TEST(PageRoutes, AssetsWithThePageScript) {
  Helper h;
  fs::path dist = hvtest::source_path("glade-player/dist");
  std::string page = read_file(dist / "index.html");
  std::string own_head = page.substr(0, page.find("</head>"));

  for (const char* path : {"/", "/index.html", "/settings/profile?x=1", "/demo", "/INDEX.HTML"}) {
    SCOPED_TRACE(path);
    auto r = hvtest::http_request(h.process.port(), "GET", path);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // The page up to its own "</head>", then the one script, then the page's "</head>" and the rest.
    ASSERT_EQ(r.body.substr(0, own_head.size()), own_head);
    std::string script = "<script>window.__VELVETCAST_HELPER__=\"/proxy/" + h.token + "\";";
    EXPECT_EQ(r.body.substr(own_head.size(), script.size()), script);
    EXPECT_EQ(r.body.substr(r.body.size() - (page.size() - own_head.size())), page.substr(own_head.size()));
    EXPECT_NE(r.body.find("var u=\"/__log/" + h.token + "\";"), std::string::npos);
    EXPECT_EQ(r.body.find("LOG_URL"), std::string::npos);
  }

  struct File {
    const char* prefix;
    const char* type;
  };
  const File files[] = {{"assets/index-", "text/javascript"},
                        {"assets/Outfit_300Light-", "application/font-sfnt"},
                        {"favicon.svg", "image/svg+xml"},
                        {"apple-touch-icon.png", "image/png"}};
  for (const File& f : files) {
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
      std::string rel = fs::relative(e.path(), dist).generic_string();
      if (rel.rfind(f.prefix, 0) != 0 || (std::string(f.type) == "text/javascript" && e.path().extension() != ".js"))
        continue;
      SCOPED_TRACE(rel);
      auto r = hvtest::http_request(h.process.port(), "GET", "/" + rel);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), f.type);
      EXPECT_TRUE(r.body == read_file(e.path()));
    }
  }
}
