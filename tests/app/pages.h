// Test support for the page routes: helper-host with its own app log, and a POST.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace hvtest_pages {

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
    for (int i = 0; i < 200; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  static inline int count = 0;
  fs::path home;
  hvtest::Process process;
  std::string token;
};

inline int post(int port, const std::string& target, const std::string& body) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  http::request<http::string_body> req(http::verb::post, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "text/plain;charset=UTF-8");
  req.set(http::field::connection, "close");
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  EXPECT_TRUE(res.body().empty());
  return static_cast<int>(res.result_int());
}

}  // namespace hvtest_pages

