// The one clock of the program's timed rules (the request gate's spacing and slow-down, the redirect memory, the
// file-ends cache, the parked converters): a steady clock with its sleep, which tests replace so that nothing waits
// for real and ages can be stepped.
#pragma once

#include <chrono>
#include <functional>

namespace base {

using TimePoint = std::chrono::steady_clock::time_point;

// The current time: the replacement's when one is set, else std::chrono::steady_clock::now().
TimePoint now();

// Waits `d` on the clock: the replacement's sleep when one is set, else std::this_thread::sleep_for.
void sleep_for(std::chrono::nanoseconds d);

// A replacement clock. An empty `now` or `sleep` keeps the real one for that half.
struct TestClock {
  std::function<TimePoint()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// Replaces the clock for the whole process; a default-constructed TestClock brings back the real one.
void set_clock_for_test(TestClock clock);

}  // namespace base
