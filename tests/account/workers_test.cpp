// The service's request threads: a job never waits for a busy thread, and idle threads end.
#include "account/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms))
    if (pred()) return true;
  return false;
}

TEST(Workers, EveryJobRunsWhileOthersHoldTheirThreadsAndIdleThreadsEnd) {
  // Jobs that each hold their thread until released: one more job must still run at once (a slow client's request
  // never keeps another waiting), and once all are done, the threads idle out.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0}, done{0};
  auto* workers = new account::Workers<std::unique_ptr<int>>(
      [&](std::unique_ptr<int>& job) {
        ++started;
        if (*job >= 0) released.wait();
        ++done;
      },
      500ms);
  constexpr int kHeld = 20;
  for (int i = 0; i < kHeld; ++i) {
    auto job = std::make_unique<int>(i);
    ASSERT_TRUE(workers->submit(job));
  }
  ASSERT_TRUE(eventually([&] { return started == kHeld; }));
  auto quick = std::make_unique<int>(-1);
  ASSERT_TRUE(workers->submit(quick));
  EXPECT_TRUE(eventually([&] { return done == 1; }));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return done == kHeld + 1; }));

  // Threads are reused while jobs keep coming (fewer threads than jobs), and end once idle.
  for (int i = 0; i < 200; ++i) {
    auto job = std::make_unique<int>(-1);
    ASSERT_TRUE(workers->submit(job));
    if (i % 10 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(eventually([&] { return done == kHeld + 201; }));
  EXPECT_LE(workers->threads(), static_cast<std::size_t>(kHeld + 1));
  EXPECT_TRUE(eventually([&] { return workers->threads() == 0; }));
  std::this_thread::sleep_for(100ms);  // the last thread has counted itself out; let it leave the lock
  delete workers;
}

}  // namespace
