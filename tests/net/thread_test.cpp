// Detached threads: a start after a task has ended takes the thread that ran it; waiting threads are few and end.

#include "net/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

long threads_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  return -1;
}

bool eventually(const auto& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Runs one task to its end and returns the thread it ran on.
pid_t run_one() {
  auto ran = std::make_shared<std::promise<pid_t>>();
  auto got = ran->get_future();
  net::start_detached([ran] { ran->set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
  return got.get();
}

TEST(DetachedThreads, AStartAfterATaskHasEndedTakesItsThread) {
  ASSERT_TRUE(eventually([] { return net::parked_threads() == 0; }));
  const long before = threads_now();
  const pid_t first = run_one();
  ASSERT_TRUE(eventually([] { return net::parked_threads() == 1; }));
  // one after the other, every task runs on the thread that ran the first: no thread is made for them
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(run_one(), first) << "task " << i;
    ASSERT_TRUE(eventually([] { return net::parked_threads() == 1; }));
  }
  EXPECT_EQ(threads_now(), before + 1);
  // and once no task has come for a while, the thread ends
  EXPECT_TRUE(eventually([&] { return threads_now() == before; })) << threads_now() << " threads, " << before;
  EXPECT_EQ(net::parked_threads(), 0u);
}

TEST(DetachedThreads, FewWaitAfterABurstAndAllEnd) {
  ASSERT_TRUE(eventually([] { return net::parked_threads() == 0; }));
  const long before = threads_now();
  constexpr int kBurst = 40;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> running{0}, ended{0};
  std::set<pid_t> tids;
  for (int i = 0; i < kBurst; ++i) {
    net::start_detached([&] {
      std::unique_lock lock(mu);
      tids.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
      ++running;
      cv.wait(lock, [&] { return go; });
      ++ended;
    });
  }
  ASSERT_TRUE(eventually([&] { return running == kBurst; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(tids.size(), static_cast<std::size_t>(kBurst)) << "tasks that run at once have a thread each";
    go = true;
    cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return ended == kBurst; }));
  ASSERT_TRUE(eventually([&] { return threads_now() <= before + static_cast<long>(net::kMaxParked); }))
      << threads_now() << " threads after the burst, " << before << " before";
  EXPECT_LE(net::parked_threads(), net::kMaxParked);
  EXPECT_TRUE(eventually([&] { return threads_now() == before; })) << threads_now() << " threads, " << before;
}

}  // namespace
