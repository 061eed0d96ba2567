// The file-ends cache: the first and last 4 MiB of up to three provider files, kept in memory for ten minutes so
// that the early range reads of ffmpeg and the converter are answered without a provider request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace ends {

constexpr std::uint64_t kEndSize = 4 * 1024 * 1024;

// One cached file; immutable once stored, shared by reference count.
struct Ends {
  std::string content_type;
  std::string head;  // from offset 0, at most 4 MiB
  std::string tail;  // from tail_start to the end; empty when the head covers the whole file
  std::chrono::steady_clock::time_point created;
  std::uint64_t total = 0;
  std::uint64_t tail_start = 0;
};

struct RangeAnswer {
  enum class Kind { None, Full, Partial };
  Kind kind = Kind::None;
  std::string bytes;  // Full: the asked range; Partial: head bytes from start to the end of the head
  std::uint64_t start = 0;
  std::uint64_t end = 0;          // inclusive
  std::uint64_t head_length = 0;  // Partial only: the rest, head_length..end, comes from the provider
};

// max(min(total, 4 MiB), total - 4 MiB).
std::uint64_t tail_start_for(std::uint64_t total);

// The entry stored for exactly this URL while it is younger than 600 s.
std::shared_ptr<const Ends> lookup(const std::string& url);

// Makes sure the file's ends are being fetched or are there; returns at once.
void warm(const std::string& url);

// Fetches head and tail (at the same time) and stores the entry; false when nothing was stored.
bool fill(const std::string& url);

// True when a fresh entry exists, waiting up to `timeout` while a warm of the URL is under way.
bool wait_ready(const std::string& url, std::chrono::milliseconds timeout);

// What the entry can answer of a Range header value.
RangeAnswer answer_range(const Ends& entry, std::string_view range);

// The route "/warm/<route_token>?url=...": 204 at once after starting the warm, 400 for a missing or bad url.
void serve_warm(net::RequestPtr request, const std::string& url);

// Tests: the clock that dates entries (empty function: the real one), and emptying the cache.
void set_clock_for_test(std::function<std::chrono::steady_clock::time_point()> now);
void clear_for_test();

}  // namespace ends
