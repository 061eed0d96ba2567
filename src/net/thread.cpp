#include "net/thread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

namespace net::detail {

namespace {

// A thread that has run its task waits a while for another before it ends: under load most starts then take a
// waiting thread (a wake-up) instead of making one (a new stack, and glibc's stack lock shared with every thread
// that ends). At most kMaxParked wait at once, each at most kParkedFor; once the load is over they are gone.

struct Task {
  void* (*run)(void*);
  void* arg;
};

struct Parked {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> tasks;  // handed to waiting threads, not yet taken
  std::size_t waiting = 0;
};

Parked& parked() {
  static auto* p = new Parked;  // never destroyed: detached threads may still use it while the process exits
  return *p;
}

void* run_tasks(void* first) {
  Task task = *static_cast<Task*>(first);
  delete static_cast<Task*>(first);
  Parked& p = parked();
  for (;;) {
    task.run(task.arg);
    std::unique_lock lock(p.mu);
    if (p.waiting >= kMaxParked) return nullptr;
    ++p.waiting;
    const bool got = p.cv.wait_for(lock, kParkedFor, [&] { return !p.tasks.empty(); });
    --p.waiting;
    if (!got) return nullptr;
    task = p.tasks.front();
    p.tasks.pop_front();
  }
}

}  // namespace

void start_detached(void* (*run)(void*), void* arg) {
  Parked& p = parked();
  {
    std::lock_guard lock(p.mu);
    if (p.waiting > p.tasks.size()) {  // a waiting thread is free to take it
      p.tasks.push_back(Task{run, arg});
      p.cv.notify_one();
      return;
    }
  }
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category(), "thread");
  ::pthread_attr_setstacksize(&attr, kThreadStack);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* first = new Task{run, arg};
  pthread_t id;
  const int rc = ::pthread_create(&id, &attr, run_tasks, first);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete first;
    throw std::system_error(rc, std::generic_category(), "thread");
  }
}

}  // namespace net::detail

namespace net {

std::size_t parked_threads() {
  auto& p = detail::parked();
  std::lock_guard lock(p.mu);
  return p.waiting;
}

}  // namespace net
