// Test support: the fake provider (build/fake-provider) started for one test or suite.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"

namespace hvtest {

class FakeProvider {
 public:
  struct LogEntry {
    std::string method, target, range, user_agent;  // "-" when the request had no such header
  };

  // Serves the given directories (and the built-in routes); extra_args e.g. {"--latency-ms", "20"}.
  explicit FakeProvider(std::vector<std::string> dirs = {}, std::vector<std::string> extra_args = {})
      : proc_(make_argv(dirs, extra_args)) {}

  int port() const { return proc_.port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Absolute URL of a path (with its query), e.g. url("/movie/u/p/gen-1000.mkv?delay_ms=50").
  std::string url(const std::string& path_and_query) const { return base() + path_and_query; }

  // Every request seen so far (the /__log route itself is not recorded).
  std::vector<LogEntry> log() const {
    std::vector<LogEntry> out;
    std::istringstream in(http_get(port(), "/__log").body);
    std::string line;
    while (std::getline(in, line)) {
      LogEntry e;
      std::istringstream f(line);
      std::getline(f, e.method, '\t');
      std::getline(f, e.target, '\t');
      std::getline(f, e.range, '\t');
      std::getline(f, e.user_agent);
      out.push_back(e);
    }
    return out;
  }
  // Log entries whose target starts with `prefix`.
  std::vector<LogEntry> log_for(const std::string& prefix) const {
    std::vector<LogEntry> out;
    for (auto& e : log())
      if (e.target.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  void clear_log() const { http_get(port(), "/__log?clear=1"); }
  // Query options (e.g. "status=429") that every later request gets besides its own; "" clears them.
  void set_faults(const std::string& options) const { http_get(port(), "/__faults?" + options); }

  // The bytes that a generated body (a path ending in gen-<size>[.ext]) holds at [offset, offset + n).
  static uint8_t gen_byte(uint64_t i) { return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24) ^ (i >> 32)); }
  static std::string gen_bytes(uint64_t offset, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(gen_byte(offset + i));
    return s;
  }

  Process& process() { return proc_; }

 private:
  static std::vector<std::string> make_argv(const std::vector<std::string>& dirs,
                                            const std::vector<std::string>& extra) {
    std::vector<std::string> argv{build_path("fake-provider")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), dirs.begin(), dirs.end());
    return argv;
  }
  Process proc_;
};

}  // namespace hvtest
