// The service's log: lines reach standard error in order and soon, and a log that nobody reads never holds up the
// service (lines are dropped and counted instead).
#include "account/service_log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Standard error as the read end of a pipe, for the length of a test.
class CapturedStderr {
 public:
  CapturedStderr() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(read_fd_);
  }
  // Reads until `text` has arrived (true) or `limit` has passed (false).
  bool read_until(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (got.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string got;

 private:
  int read_fd_ = -1;
  int saved_ = -1;
};

TEST(ServiceLog, LinesArriveInOrderAndAnUnreadLogNeverBlocks) {
  CapturedStderr err;
  account::log_line("account: GET /rest/v1/user_data 200");
  account::log_line("account: PATCH /rest/v1/user_data 200");
  ASSERT_TRUE(err.read_until("account: GET /rest/v1/user_data 200\naccount: PATCH /rest/v1/user_data 200\n",
                             std::chrono::seconds(2)))
      << err.got;

  // Nobody reads: the pipe fills (64 KiB) and then the memory bound; logging goes on without waiting.
  const std::string line(1000, 'x');
  const auto start = Clock::now();
  for (int i = 0; i < 3000; ++i) account::log_line(line);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  // Once read again, what waited comes out, then the count of what was dropped.
  EXPECT_TRUE(err.read_until("log lines dropped (standard error is not read)\n", std::chrono::seconds(5)));
  EXPECT_GT(err.got.size(), account::kLogMaxWaiting / 2);
}

}  // namespace
