// The file-ends cache: the first and last 4 MiB of up to three provider files, kept in memory for ten minutes so
// that the early range reads of ffmpeg and the converter are answered without a provider request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/http.h"
#include "net/url.h"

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

// Entries are keyed by the address's standard serialisation.

// The entry stored for exactly this URL while it is younger than 600 s.
std::shared_ptr<const Ends> lookup(const net::Url& url);

// Makes sure the file's ends are being fetched or are there; returns at once.
void warm(const net::Url& url);

// Fetches head and tail (at the same time) and stores the entry; false when nothing was stored.
bool fill(const net::Url& url);

// True when a fresh entry exists, waiting up to `timeout` while a warm of the URL is under way.
bool wait_ready(const net::Url& url, std::chrono::milliseconds timeout);

// What the entry can answer of a Range header value.
RangeAnswer answer_range(const Ends& entry, std::string_view range);

// The route "/warm/<route_token>?url=...": 204 at once after starting the warm, 400 for a missing or bad url.
void serve_warm(const base::HelperContext& context, net::RequestPtr request);

// Tests: empties the cache. (Entries are dated by base::now.)
void clear_for_test();

}  // namespace ends
