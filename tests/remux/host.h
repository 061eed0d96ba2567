// Test support for the remux routes: a helper-host of its own per test, in a folder that holds the chosen
// sidecar as "ffmpeg" (none, the stand-in, Debian's ffmpeg, or a file that cannot run), with its own HOME (app
// log), TMPDIR (subtitle files) and clock file (the program's clock, which a test can move ahead); and a streaming
// client that can hang up in the middle of a body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"

namespace remuxtest {

namespace fs = std::filesystem;

enum class Sidecar { None, StandIn, Debian, NotExecutable };

using hvtest::eventually;
using hvtest::read_file;
using hvtest::write_file;

class Host {
 public:
  Host(Sidecar sidecar, std::chrono::milliseconds removal_delay = std::chrono::minutes(2),
       std::vector<std::string> env = {}) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (auto& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
    dir_ = fs::path(hvtest::build_path("fixtures")) / "remux-hosts" / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    place(hvtest::build_path("helper-host"), dir_ / "helper-host");
    switch (sidecar) {
      case Sidecar::None:
        break;
      case Sidecar::StandIn:
        place(hvtest::build_path("stand-in-ffmpeg"), dir_ / "ffmpeg");
        break;
      case Sidecar::Debian:
        fs::create_symlink("/usr/bin/ffmpeg", dir_ / "ffmpeg");
        break;
      case Sidecar::NotExecutable:
        write_file(dir_ / "ffmpeg", "not a program\n");
        fs::permissions(dir_ / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
        break;
    }
    write_file(dir_ / "clock", "0");
    proc_ = std::make_unique<hvtest::Process>(
        std::vector<std::string>{(dir_ / "helper-host").string()},
        with(std::move(env), {"HOME=" + (dir_ / "home").string(), "TMPDIR=" + (dir_ / "tmp").string(),
                              "HV_TEST_SUBTITLE_REMOVAL_MS=" + std::to_string(removal_delay.count()),
                              "HV_TEST_CLOCK_FILE=" + (dir_ / "clock").string()}));
    std::smatch m;
    const std::string out = proc_->output();
    if (std::regex_search(out, m, std::regex(R"(listening on \d+ (/proxy/\S+))"))) proxy_path_ = m[1];
    token_ = proxy_path_.substr(std::string("/proxy/").size());
  }
  ~Host() {
    proc_.reset();
    std::error_code ec;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ec);
  }

  int port() const { return proc_->port(); }
  int pid() const { return proc_->pid(); }
  const std::string& proxy_path() const { return proxy_path_; }
  const fs::path& dir() const { return dir_; }
  fs::path tmp() const { return dir_ / "tmp"; }
  std::string remux(const std::string& query) const { return "/remux/" + token_ + "?" + query; }
  std::string subs(const std::string& query) const { return "/subs/" + token_ + "?" + query; }
  hvtest::HttpResponse get(const std::string& target) const { return hvtest::http_get(port(), target); }
  // Moves the helper's clock (base::now) ahead of the real one.
  void clock_ahead(std::chrono::milliseconds ahead) const { write_file(dir_ / "clock", std::to_string(ahead.count())); }

  // The app log's lines (without their time stamps).
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "home/Library/Logs/Harborview/app.log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  std::vector<std::string> log_matching(const std::string& pattern) const {
    std::vector<std::string> out;
    for (auto& l : log())
      if (std::regex_search(l, std::regex(pattern))) out.push_back(l);
    return out;
  }

  // The stand-in's files.
  void stand_in_stdout(const std::string& bytes) const { write_file(dir_ / "stdout", bytes); }
  void stand_in_stderr(const std::string& text) const { write_file(dir_ / "stderr", text); }
  void stand_in_hangs() const { write_file(dir_ / "hang", ""); }
  void stand_in_waits() const { write_file(dir_ / "wait", ""); }
  void forget_stand_in_run() const {
    fs::remove(dir_ / "args");
    fs::remove(dir_ / "pid");
  }
  bool stand_in_ran() const { return fs::exists(dir_ / "args"); }
  std::vector<std::string> stand_in_args() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "args"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  int stand_in_pid() const { return std::atoi(read_file(dir_ / "pid").c_str()); }

 private:
  static std::vector<std::string> with(std::vector<std::string> more, std::vector<std::string> env) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  static void place(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }

  fs::path dir_;
  std::string proxy_path_, token_;
  std::unique_ptr<hvtest::Process> proc_;
};

// True while a process with this id exists (a zombie counts: it has not been reaped).
inline bool process_exists(int pid) { return pid > 0 && fs::exists("/proc/" + std::to_string(pid)); }

// True while a process with this id runs: it exists and has not ended (a zombie has ended, whether or not whoever
// took it over when its parent went reaps it).
inline bool process_runs(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// A GET whose body is read only as far as the test wants; closing the socket hangs up mid-stream.
class StreamingGet {
 public:
  StreamingGet(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)!::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~StreamingGet() { hang_up(); }

  // Reads until `received` holds at least n bytes (head and raw body together) or the peer closes.
  bool read_at_least(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (received.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return received.size() >= n;
      received.append(buf, static_cast<std::size_t>(got));
    }
    return received.size() >= n;
  }
  std::string head() {
    read_at_least(received.find("\r\n\r\n") == std::string::npos ? received.size() + 1 : 0);
    while (received.find("\r\n\r\n") == std::string::npos && read_at_least(received.size() + 1)) {
    }
    return received.substr(0, received.find("\r\n\r\n") + 4);
  }
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string received;

 private:
  int fd_ = -1;
};

// The headers of a response in order, as "Name: value" texts.
inline std::vector<std::string> header_lines(const hvtest::HttpResponse& r) {
  std::vector<std::string> out;
  for (auto& [k, v] : r.headers) out.push_back(k + ": " + v);
  return out;
}

}  // namespace remuxtest
