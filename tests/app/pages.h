// Test support for the page routes: helper-host with its own app log, and a POST.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace hvtest_pages {

using hvtest::read_file;

// helper-host with its own HOME, so that its app log is the test's.
struct Helper {
  Helper()
      : home(fs::temp_directory_path() / ("hv-pages-" + std::to_string(::getpid()) + "-" + std::to_string(count++))),
        process((fs::create_directories(home), std::vector<std::string>{hvtest::build_path("helper-host")}),
                {"HOME=" + home.string()}) {
    std::string out = process.output();
    auto at = out.find("/proxy/");
    token = out.substr(at + 7, 32);
  }
  ~Helper() {
    process.stop();
    fs::remove_all(home);
  }
  std::string log() { return read_file(home / "Library/Logs/Harborview/app.log"); }
  // Waits until the app log holds `text` (the log route writes before it answers, so this is quick).
  bool log_has(const std::string& text) {
    return hvtest::eventually([&] { return log().find(text) != std::string::npos; }, std::chrono::seconds(5));
  }
  static inline int count = 0;
  fs::path home;
  hvtest::Process process;
  std::string token;
};

// POSTs the text and expects an answer without a body; the status (0 when the exchange failed).
inline int post(int port, const std::string& target, const std::string& body) {
  auto r = hvtest::http_request(port, "POST", target, {{"Content-Type", "text/plain;charset=UTF-8"}},
                                std::chrono::seconds(30), body);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.body.empty());
  return r.status;
}

}  // namespace hvtest_pages
