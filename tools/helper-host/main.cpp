// helper-host: starts the helper server exactly as the program does, without a window, prints
// "listening on <port> /proxy/<route token>" and serves until killed.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/handle.h"
#include "base/clock.h"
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
  auto port = server::start(app::asset_lookup(app::headless_handle()));
  if (!port) {
    std::fprintf(stderr, "helper-host: %s\n", port.error().message.c_str());
    return 1;
  }
  std::printf("listening on %u %s\n", unsigned(*port), server::started_context().route_path("proxy").c_str());
  std::fflush(stdout);
  for (;;) pause();
}
