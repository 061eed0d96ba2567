// A steady clock that tests can replace, for modules that date entries (the file-ends cache, parked converters).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

namespace server {

class SettableClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The replacement's time, or the steady clock's when none is set.
  TimePoint now() const {
    std::function<TimePoint()> f;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      f = now_;
    }
    return f ? f() : std::chrono::steady_clock::now();
  }

  // An empty function brings back the real clock.
  void set(std::function<TimePoint()> f) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = std::move(f);
  }

 private:
  mutable std::mutex mutex_;
  std::function<TimePoint()> now_;
};

}  // namespace server
