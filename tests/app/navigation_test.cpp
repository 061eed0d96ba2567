// The main window's navigation policy and the URL opener it hands web addresses to. The opener is the real one:
// a recording stand-in named xdg-open is put first on PATH. The window's main loop does not wait for the opener
// (tests/e2e/window.test.mjs opens one that never returns).
#include "app/navigation.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/handle.h"
#include "net/url.h"
#include "support/files.h"
#include "support/proc_status.h"

namespace fs = std::filesystem;

namespace {

class RecordingOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hv-opener-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    record_ = dir_ / "opened.txt";
    std::ofstream script(dir_ / "xdg-open");
    // Records every argument on a line of its own, one "--" line per call; then fails, which must not matter.
    script << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" << record_.string() << "'; done\n"
           << "echo -- >> '" << record_.string() << "'\nexit 3\n";
    script.close();
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string recorded() const {
    std::ifstream in(record_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // What the opener was given: the opener runs on its own, so its record is waited for when one is expected, and
  // until it has ended and been reaped (no child of this process is left).
  std::string opened(bool expected) {
    if (expected)
      EXPECT_TRUE(hvtest::eventually([&] {
        return recorded().ends_with("--\n") && hvtest::child_processes(::getpid()).empty();
      })) << "the opener has not ended, or it was not reaped";
    else
      EXPECT_TRUE(hvtest::child_processes(::getpid()).empty()) << "the opener was started";
    const std::string got = recorded();
    fs::remove(record_);
    return got;
  }
  fs::path dir_, record_;
  std::string old_path_;
};

std::shared_ptr<app::Handle> handle_with_opener() {
  auto h = std::make_shared<app::Handle>();
  h->opener = std::make_shared<const shell::UrlOpener>();
  return h;
}

TEST_F(RecordingOpener, PolicyTable) {
  struct Case {
    std::uint16_t port;
    const char* url;
    bool allowed;
    const char* opened;  // what the opener was given ("" when it was not called)
  };
  const Case cases[] = {
      {47130, "http://127.0.0.1:47130/index.html?x=1", true, ""},
      {47130, "http://127.0.0.1:47130/", true, ""},
      {47130, "ws://127.0.0.1:47130/x", true, ""},  // only host and port are looked at
      {47130, "http://127.0.0.1/", false, "http://127.0.0.1/\n--\n"},
      {47130, "http://127.0.0.1:5180/", false, "http://127.0.0.1:5180/\n--\n"},
      {47130, "http://localhost:47130/", false, "http://localhost:47130/\n--\n"},
      {47130, "https://example.com/a b?q=1", false, "https://example.com/a%20b?q=1\n--\n"},
      {47130, "HTTPS://Example.COM:443/", false, "https://example.com/\n--\n"},
      {47130, "about:blank", true, ""},
      {47130, "about:blank#top", false, ""},
      {47130, "about:srcdoc", false, ""},
      {47130, "mailto:someone@example.com", false, ""},
      {47130, "tel:+15550100", false, ""},
      {47130, "file:///etc/passwd", false, ""},
      {47130, "data:text/html,hi", false, ""},
      {47130, "blob:http://127.0.0.1:47130/abc", false, ""},
      // The helper had to take another port: the window follows that one, and 47130 is elsewhere.
      {51234, "http://127.0.0.1:51234/settings", true, ""},
      {51234, "http://127.0.0.1:47130/", false, "http://127.0.0.1:47130/\n--\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = net::Url::parse(c.url);
    ASSERT_TRUE(url);
    app::NavigationPolicy policy{handle_with_opener(), c.port};
    EXPECT_EQ(app::allow_navigation(policy, *url), c.allowed);
    EXPECT_EQ(opened(*c.opened != '\0'), c.opened);
  }
}

TEST_F(RecordingOpener, MissingOpenerIsIgnored) {
  ::setenv("PATH", dir_.string().c_str(), 1);
  fs::remove(dir_ / "xdg-open");
  app::NavigationPolicy policy{handle_with_opener(), 47130};
  EXPECT_FALSE(app::allow_navigation(policy, *net::Url::parse("https://example.com/")));
}

}  // namespace
