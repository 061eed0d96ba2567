// The service's log on standard error: one line per answer and per fault, written by a thread of its own.
//
// A request that wrote its own line waited for the write and for the lock of standard error, which every other
// request took too: under load that put milliseconds on requests (and a wake-up of whatever reads the log per
// line). Lines now wait in memory and go out together, at most kLogDelay after the first of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace account {

inline constexpr std::chrono::milliseconds kLogDelay{20};
// Past this many bytes waiting (standard error not read), further lines are dropped and counted.
inline constexpr std::size_t kLogMaxWaiting = 1 << 20;

// Queues `line` (a line feed is added) for standard error; never blocks on the write.
void log_line(std::string line);
// Writes what waits, now: before the process ends on its own.
void flush_log();

}  // namespace account
