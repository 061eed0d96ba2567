// The threads that answer the service's requests: each takes a request from the server itself and answers it, so
// that a request passes from the connection that read it straight to the thread that answers it.
//
// A thread per request cost more than the request itself under load (each start maps a stack and each end unmaps
// it, with the page-table flushes across every core that this takes). A single thread taking every request and
// handing it to a pool was no better: every request then cost one more wake-up of another thread, all of them made
// by that one thread, which became the limit (on this project's virtual machines a wake-up is dear). Here threads
// wait in the source's `next` (one of them, inside `next`, takes new connections) while the others answer, each one
// request at a time. When a thread takes a request and fewer than `keep` others are left waiting, the pool's own
// thread starts more, so that a few slow clients can never hold every thread; a thread that has answered waits
// again, or ends when `spare` others already wait. Under a steady load the threads go round between answering and
// waiting, and no thread starts or is woken beyond the request's own hand-over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "net/thread.h"

namespace account {

// Source: has `Job next()`, which blocks until the next job and gives an empty (false) job once the source ends.
template <class Source, class Job>
class Workers {
 public:
  // keep >= 1 threads wait at the least (more start below it), spare >= keep at the most (more end above it).
  Workers(std::shared_ptr<Source> source, std::function<void(Job&)> handle, std::size_t keep, std::size_t spare)
      : state_(std::make_shared<State>(std::move(source), std::move(handle), keep, spare)) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Keeps at least `keep` threads waiting for jobs until the source ends (its `next` gave an empty job); threads still
  // answering then finish on their own.
  void run() {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.ended) return;
      if (s.waiting >= s.keep) {
        s.cv.wait(lock);
        continue;
      }
      ++s.waiting;
      ++s.threads;
      ++s.starts;
      lock.unlock();
      bool started = true;
      try {
        net::start_detached([state = state_] { work(state); });
      } catch (const std::exception&) {
        started = false;
      }
      lock.lock();
      if (!started) {
        --s.waiting;
        --s.threads;
        --s.starts;
        s.cv.wait_for(lock, std::chrono::milliseconds(100));  // out of threads for now: try again soon
      }
    }
  }

  // Threads started and not yet ended.
  std::size_t threads() const {
    std::lock_guard lock(state_->mu);
    return state_->threads;
  }
  // Threads started so far.
  std::size_t starts() const {
    std::lock_guard lock(state_->mu);
    return state_->starts;
  }

 private:
  struct State {
    State(std::shared_ptr<Source> src, std::function<void(Job&)> h, std::size_t k, std::size_t n)
        : source(std::move(src)), handle(std::move(h)), keep(k), spare(n) {}
    std::shared_ptr<Source> source;
    std::function<void(Job&)> handle;
    std::size_t keep, spare;
    mutable std::mutex mu;
    std::condition_variable cv;  // the pool's thread waits on it for too few waiting threads, or the end
    std::size_t waiting = 0;     // threads waiting in `next` (or about to)
    std::size_t threads = 0;     // threads started and not yet ended
    std::size_t starts = 0;      // threads started so far
    bool ended = false;          // `next` gave an empty job: the source is done
  };

  static void work(const std::shared_ptr<State>& state) {
    State& s = *state;
    for (;;) {
      Job job = s.source->next();
      const bool got = static_cast<bool>(job);  // the handler may let go of the job
      {
        std::lock_guard lock(s.mu);
        --s.waiting;
        if (!got) s.ended = true;
        if (!got || s.waiting < s.keep) s.cv.notify_one();  // the pool's thread starts more (or ends)
      }
      if (got) s.handle(job);
      std::lock_guard lock(s.mu);
      if (!got || s.ended || s.waiting >= s.spare) {
        --s.threads;
        return;
      }
      ++s.waiting;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace account
