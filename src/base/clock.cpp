#include "base/clock.h"

#include <mutex>
#include <thread>
#include <utility>

namespace base {

namespace {
std::mutex CLOCK_LOCK;
TestClock CLOCK;  // read under CLOCK_LOCK; copied out before a call so that a replacement may itself take time

TestClock current() {
  std::lock_guard lock(CLOCK_LOCK);
  return CLOCK;
}
}  // namespace

TimePoint now() {
  auto clock = current();
  return clock.now ? clock.now() : std::chrono::steady_clock::now();
}

void sleep_for(std::chrono::nanoseconds d) {
  auto clock = current();
  if (clock.sleep)
    clock.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

void set_clock_for_test(TestClock clock) {
  std::lock_guard lock(CLOCK_LOCK);
  CLOCK = std::move(clock);
}

}  // namespace base
