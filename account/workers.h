// The threads that answer the service's requests: a pool that grows when every thread is busy and shrinks when
// threads stay idle.
//
// A thread per request cost more than the request itself under load (each start maps a stack and each end unmaps
// it, with the page-table flushes across every core that this takes); a fixed pool, on the other hand, would let a
// few clients that send their bodies slowly hold every thread. Here a request goes to an idle thread when there is
// one, and a new thread starts only when there is none; a thread idle for `idle_for` ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "net/thread.h"

namespace account {

template <class Job>
class Workers {
 public:
  Workers(std::function<void(Job&)> handle, std::chrono::milliseconds idle_for)
      : handle_(std::move(handle)), idle_for_(idle_for) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Hands the job to an idle thread or a new one; false (the job untouched) when no thread can start.
  bool submit(Job& job) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(job));
    if (queue_.size() <= idle_) {
      cv_.notify_one();
      return true;
    }
    ++threads_;
    lock.unlock();
    try {
      net::start_detached([this] { work(); });
      return true;
    } catch (const std::exception&) {
      lock.lock();
      --threads_;
      if (idle_ > 0) {  // an idle thread takes it after all
        cv_.notify_one();
        return true;
      }
      job = std::move(queue_.back());
      queue_.pop_back();
      return false;
    }
  }

  std::size_t threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool got = cv_.wait_for(lock, idle_for_, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) break;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      handle_(job);
      lock.lock();
    }
    --threads_;
  }

  std::function<void(Job&)> handle_;
  std::chrono::milliseconds idle_for_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;     // threads waiting for a job
  std::size_t threads_ = 0;  // threads started and not yet ended
};

}  // namespace account
