// helper-host: starts the helper server exactly as the program does, without a window, prints
// "listening on <port> /proxy/<route token>" and serves until killed.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "app/handle.h"
#include "base/clock.h"
#include "net/client.h"
#include "net/http.h"
#include "remux/remux.h"
#include "server/server.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // Test hook: how long a finished stream's subtitle file stays (120 s unless set).
  if (const char* ms = std::getenv("HV_TEST_SUBTITLE_REMOVAL_MS"))
    remux::set_removal_delay(std::chrono::milliseconds(std::atoll(ms)));
  // Test hook: the program's clock runs ahead by the milliseconds written in this file (read at every look).
  if (const char* file = std::getenv("HV_TEST_CLOCK_FILE")) {
    const std::string path = file;
    base::set_clock_for_test({[path] {
                                long long ahead = 0;
                                std::ifstream(path) >> ahead;
                                return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead);
                              },
                              {}});
  }
  // Test hooks for the helper's bounds, so that tests reach them quickly.
  auto env_number = [](const char* name) -> std::optional<long long> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::atoll(v);
  };
  net::ServerLimits limits;
  if (auto n = env_number("HV_TEST_MAX_CONNECTIONS")) limits.max_connections = static_cast<std::size_t>(*n);
  if (auto ms = env_number("HV_TEST_WRITE_TIMEOUT_MS")) limits.write_timeout = std::chrono::milliseconds(*ms);
  server::set_limits(limits);
  if (auto ms = env_number("HV_TEST_HEAD_TIMEOUT_MS")) net::set_head_timeout_for_test(std::chrono::milliseconds(*ms));
  if (auto bytes = env_number("HV_TEST_FIRST_OUTPUT_BYTES"))
    remux::set_first_output_limits(static_cast<std::uint64_t>(*bytes), std::chrono::seconds(90));
  auto port = server::start(app::asset_lookup(app::headless_handle()));
  if (!port) {
    std::fprintf(stderr, "helper-host: %s\n", port.error().message.c_str());
    return 1;
  }
  std::printf("listening on %u %s\n", unsigned(*port), server::started_context().route_path("proxy").c_str());
  std::fflush(stdout);
  for (;;) pause();
}
