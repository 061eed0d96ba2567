// Detached threads with a small stack, for the helper's thread per connection and per request.
//
// Hundreds of such threads start and end every second under load. With the default stack (8 MiB, from the stack
// limit) glibc keeps only five ended stacks for reuse (its cache holds 40 MiB), so nearly every start maps a new
// stack and nearly every end unmaps one while holding the lock that every start also takes: the thread that
// accepts connections then waits behind ending threads, and a new connection with it. A thread that has run its task
// also waits a moment for the next one (see thread.cpp), so that under load a start is mostly a wake-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace net {

// The stack of these threads: their deepest use is a 64 KiB read buffer and the upstream client below it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kThreadStack = 4 * 1024 * 1024;  // AddressSanitizer's frames are several times larger
#else
inline constexpr std::size_t kThreadStack = 1024 * 1024;
#endif

// A thread that has run its task waits at most this long for another, and at most this many wait at once.
inline constexpr std::chrono::milliseconds kParkedFor{2000};
inline constexpr std::size_t kMaxParked = 16;

namespace detail {
// Starts run(arg) on a new detached thread with a stack of kThreadStack; throws std::system_error when it cannot.
void start_detached(void* (*run)(void*), void* arg);
}  // namespace detail

// Runs fn (which may hold what can only be moved) on a detached thread with a stack of kThreadStack: one that waits
// after its last task, else a new one; throws std::system_error when none can start, as std::thread does. What fn
// leaves in thread_local variables stays on the thread for its next task.
template <class F>
void start_detached(F&& fn) {
  using Task = std::decay_t<F>;
  auto task = std::make_unique<Task>(std::forward<F>(fn));
  detail::start_detached(
      +[](void* arg) -> void* {
        std::unique_ptr<Task>(static_cast<Task*>(arg))->operator()();
        return nullptr;
      },
      task.get());
  task.release();  // the thread owns it now
}

// How many threads wait for a task now.
std::size_t parked_threads();

}  // namespace net
