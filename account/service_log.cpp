#include "service_log.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace account {
namespace {

struct Log {
  std::mutex mu;
  std::condition_variable cv;  // the writer waits on it for a first line
  std::string waiting;
  std::size_t dropped = 0;
  std::mutex write_mu;  // one write of a batch at a time (the writer's and flush_log's)
};

Log& the_log() {
  static auto* log = new Log;  // never destroyed: the writer may still use it while the process exits
  return *log;
}

void write_all(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone: the lines are lost, the service goes on
    at += static_cast<std::size_t>(n);
  }
}

// Takes what waits (with the count of dropped lines) and writes it.
void write_waiting(Log& log) {
  std::lock_guard write_lock(log.write_mu);
  std::string batch;
  {
    std::lock_guard lock(log.mu);
    batch.swap(log.waiting);
    if (log.dropped > 0) {
      batch += "account: " + std::to_string(log.dropped) + " log lines dropped (standard error is not read)\n";
      log.dropped = 0;
    }
  }
  write_all(batch);
}

void writer() {
  Log& log = the_log();
  for (;;) {
    {
      std::unique_lock lock(log.mu);
      log.cv.wait(lock, [&] { return !log.waiting.empty(); });
    }
    std::this_thread::sleep_for(kLogDelay);  // the lines of the next moments go out with this one
    write_waiting(log);
  }
}

}  // namespace

void log_line(std::string line) {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(writer).detach(); });
  Log& log = the_log();
  bool first = false;
  {
    std::lock_guard lock(log.mu);
    if (log.waiting.size() + line.size() >= kLogMaxWaiting) {
      ++log.dropped;
      return;
    }
    first = log.waiting.empty();
    log.waiting += line;
    log.waiting += '\n';
  }
  if (first) log.cv.notify_one();
}

void flush_log() { write_waiting(the_log()); }

}  // namespace account
