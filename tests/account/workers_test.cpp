// The service's request threads: a job never waits for a busy thread, threads beyond the spare ones end, and all of
// them end with their source.
#include "account/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms))
    if (pred()) return true;
  return false;
}

// Jobs as a server gives requests: `next` blocks until one comes, and gives nullptr to every caller once closed.
class Jobs {
 public:
  void push(int n) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::make_unique<int>(n));
    cv_.notify_one();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::unique_ptr<int> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return nullptr;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    return job;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<int>> queue_;
  bool closed_ = false;
};

TEST(Workers, EveryJobRunsWhileOthersHoldTheirThreadsAndSpareThreadsEnd) {
  // Jobs that each hold their thread until released: one more job must still run at once (a slow client's request
  // never keeps another waiting); once all are done, the threads beyond the spare ones end, and the rest end with
  // the source.
  constexpr std::size_t kKeep = 2, kSpare = 4;
  constexpr int kHeld = 20;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0}, done{0};
  auto jobs = std::make_shared<Jobs>();
  account::Workers<Jobs, std::unique_ptr<int>> workers(
      jobs,
      [&](std::unique_ptr<int>& job) {
        ++started;
        if (*job >= 0) released.wait();
        ++done;
        job.reset();  // as the service's handler lets go of a request once answered
      },
      kKeep, kSpare);
  std::thread pool([&] { workers.run(); });

  for (int i = 0; i < kHeld; ++i) jobs->push(i);
  ASSERT_TRUE(eventually([&] { return started == kHeld; }));
  jobs->push(-1);
  EXPECT_TRUE(eventually([&] { return done == 1; }));
  EXPECT_GE(workers.threads(), static_cast<std::size_t>(kHeld + kKeep));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return done == kHeld + 1; }));
  EXPECT_TRUE(eventually([&] { return workers.threads() <= kSpare; }));

  // Threads go round while jobs keep coming: far fewer threads, and far fewer starts, than jobs.
  const std::size_t starts_before = workers.starts();
  for (int i = 0; i < 200; ++i) {
    jobs->push(-1);
    if (i % 10 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(eventually([&] { return done == kHeld + 201; }));
  EXPECT_LE(workers.threads(), 10u);
  EXPECT_LE(workers.starts() - starts_before, 20u);

  jobs->close();
  pool.join();  // run() returns once the source has ended
  EXPECT_TRUE(eventually([&] { return workers.threads() == 0; }));
  std::this_thread::sleep_for(100ms);  // the last thread has counted itself out; let it leave the lock
}

}  // namespace
