/*
 * Fetches the start and end of a remote file through gate::fetch_upstream and answers byte ranges
 * from the stored copy. serve_warm calls warm, which starts a detached thread that runs fill; fill
 * builds an entry and publishes it in the map, where lookup finds it. Two mutexes guard two
 * tables, the entries and the URLs being fetched, and no path holds both at once. wait_ready polls
 * both tables, so a URL must leave the second only after its entry is stored. Entries are shared
 * as pointers to const, so readers use them without a lock.
 */
#include "ends/ends.h"

#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "gate/gate.h"
#include "net/text.h"
#include "net/url.h"

namespace ends {

namespace {

using TimePoint = base::TimePoint;
using base::now;
using namespace std::chrono_literals;

constexpr auto kFresh = 600s;
constexpr std::size_t kCapacity = 3;
constexpr const char* kDefaultType = "video/x-matroska";

std::mutex ENDS_CACHE;
// Callers hold ENDS_CACHE for as long as they use the returned map or an iterator into it.
std::unordered_map<std::string, std::shared_ptr<const Ends>>& cache() {
  static std::unordered_map<std::string, std::shared_ptr<const Ends>> m;
  return m;
}

std::mutex WARMING;
// URLs with a fetch under way, guarded by WARMING; warm adds a key and the thread it starts takes
// it out.
std::unordered_set<std::string>& warming() {
  static std::unordered_set<std::string> s;
  return s;
}

// The age is cut to whole seconds: 599.9 s counts as 599 and is fresh, 600 s is not.
bool fresh(const Ends& e, TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t - e.created) < kFresh;
}

using net::parse_u64;

constexpr auto trim_ws = net::trim_ascii;

// Reads the body to its end but at most `limit` bytes; nullopt on a read error.
std::optional<std::string> read_capped(net::Reader& r, std::uint64_t limit) {
  auto got = net::read_up_to(r, limit);
  if (got.failure) return std::nullopt;
  return std::move(got.bytes);
}

// The range is inclusive, hence total - 1; the caller must pass tail_start < total. Only 206 will
// do, since a 200 body would start at offset 0 instead of tail_start.
std::optional<std::string> fetch_tail(const net::Url& url, std::uint64_t tail_start, std::uint64_t total) {
  auto r = gate::fetch_upstream(url, "bytes=" + std::to_string(tail_start) + "-" + std::to_string(total - 1));
  if (!r || r->status != 206) return std::nullopt;
  return read_capped(*r->body, kEndSize);
}

void evict_old_ends(std::unordered_map<std::string, std::shared_ptr<const Ends>>& m, TimePoint t) {
  std::erase_if(m, [&](const auto& kv) { return !fresh(*kv.second, t); });
}

// Linear scan, cheap at this capacity. An empty map gives end(), so the caller checks the size
// before it dereferences the result.
std::unordered_map<std::string, std::shared_ptr<const Ends>>::iterator pick_oldest(
    std::unordered_map<std::string, std::shared_ptr<const Ends>>& m) {
  auto oldest = m.begin();
  for (auto it = m.begin(); it != m.end(); ++it)
    if (it->second->created < oldest->second->created) oldest = it;
  return oldest;
}

// Body of the detached thread. An exception that left it would end the process, so all are caught
// here. The key goes only after fill has returned, so a waiter that sees it gone can rely on one
// last lookup.
void warm_thread(net::Url url) {
  try {
    fill(url);
  } catch (...) {
    // A failed fill stores nothing; the URL must still leave WARMING.
  }
  std::lock_guard<std::mutex> lock(WARMING);
  warming().erase(url.href());
}

}  // namespace

// The tail never overlaps the head. For 10 MiB the result is 6 MiB; for 5 MiB it is 4 MiB, leaving
// a 1 MiB tail; for 3 MiB it equals the total, which means no tail.
std::uint64_t tail_start_for(std::uint64_t total) {
  std::uint64_t head_cover = std::min(total, kEndSize);
  std::uint64_t from_end = total > kEndSize ? total - kEndSize : 0;
  return std::max(head_cover, from_end);
}

// A stale entry is reported as missing but left in the map; fill removes it later. The returned
// pointer keeps the entry alive even if it is evicted meanwhile.
std::shared_ptr<const Ends> lookup(const net::Url& url) {
  const std::string key = url.href();
  auto t = now();
  std::lock_guard<std::mutex> lock(ENDS_CACHE);
  auto& m = cache();
  auto it = m.find(key);
  if (it == m.end() || !fresh(*it->second, t)) return nullptr;
  return it->second;
}

void warm(const net::Url& url) {
  if (lookup(url)) return;
  const std::string key = url.href();
  {
    std::lock_guard<std::mutex> lock(WARMING);
    // Test and insert happen under one lock, so of several simultaneous callers only one starts a
    // thread.
    if (!warming().insert(key).second) return;
  }
  try {
    std::thread(warm_thread, url).detach();
  } catch (const std::exception&) {
    // No thread: nothing is fetched, and the URL must not stay in WARMING for ever.
    std::lock_guard<std::mutex> lock(WARMING);
    warming().erase(key);
  }
}

bool fill(const net::Url& url) {
  auto started = std::chrono::steady_clock::now();
  auto head = gate::fetch_upstream(url, "bytes=0-" + std::to_string(kEndSize - 1));
  if (!head || head->status >= 400) return false;
  auto cr = head->header("Content-Range");
  if (!cr) return false;
  auto slash = cr->rfind('/');
  if (slash == std::string::npos) return false;
  // For "bytes 0-4194303/10485760" the text after the last slash gives the total, 10485760.
  auto total = parse_u64(std::string_view(*cr).substr(slash + 1));
  if (!total) return false;
  if (head->status != 206) return false;

  auto entry = std::make_shared<Ends>();
  entry->content_type = head->header("Content-Type").value_or(kDefaultType);
  entry->total = *total;
  entry->tail_start = tail_start_for(*total);

  std::future<std::optional<std::string>> tail_future;
  if (entry->tail_start < entry->total) {
    try {
      // The tail request runs while this thread reads the head. std::async copies url and the
      // offsets, so the task holds no reference to the caller's objects.
      tail_future = std::async(std::launch::async, fetch_tail, url, entry->tail_start, entry->total);
    } catch (const std::exception&) {
      return false;  // no thread for the tail: nothing stored
    }
  }
  auto head_bytes = read_capped(*head->body, kEndSize);
  head->body.reset();  // a provider that sends more than 4 MiB is cut here
  // Starts as an empty string, not nullopt: when no tail is needed, its size 0 matches total -
  // tail_start in the check below.
  std::optional<std::string> tail = std::string();
  if (tail_future.valid()) {
    try {
      tail = tail_future.get();
    } catch (...) {
      tail.reset();
    }
  }
  if (!head_bytes) return false;
  // A short tail would shift or truncate later answers, so anything but the exact length is
  // refused.
  if (!tail || tail->size() != entry->total - entry->tail_start) return false;
  entry->head = std::move(*head_bytes);
  entry->tail = std::move(*tail);

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  base::log_line("ends: " + base::redact_url(url) + " ready in " + std::to_string(ms) + " ms");

  auto t = now();
  entry->created = t;
  std::shared_ptr<const Ends> stored = std::move(entry);
  std::shared_ptr<const Ends> dropped;  // released after the lock
  std::vector<std::shared_ptr<const Ends>> evicted;
  {
    std::lock_guard<std::mutex> lock(ENDS_CACHE);
    auto& m = cache();
    // Extra references keep the evicted entries alive until the lock is released, so freeing
    // several megabytes does not hold up other threads.
    for (auto& kv : m)
      if (!fresh(*kv.second, t)) evicted.push_back(kv.second);
    evict_old_ends(m, t);
    // Room is made before the insertion, so the map never exceeds kCapacity.
    while (m.size() >= kCapacity) {
      auto it = pick_oldest(m);
      evicted.push_back(it->second);
      m.erase(it);
    }
    m[url.href()] = stored;
  }
  return true;
}

bool wait_ready(const net::Url& url, std::chrono::milliseconds timeout) {
  const std::string key = url.href();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (lookup(url)) return true;
    bool under_way;
    {
      std::lock_guard<std::mutex> lock(WARMING);
      under_way = warming().count(key) > 0;
    }
    if (!under_way) break;
    std::this_thread::sleep_for(20ms);
  }
  // The fetch may have stored its entry and left WARMING between the lookup and the check above,
  // so look once more.
  return lookup(url) != nullptr;
}

RangeAnswer answer_range(const Ends& e, std::string_view range) {
  RangeAnswer none;
  if (range.rfind("bytes=", 0) != 0) return none;
  std::string_view rest = range.substr(6);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return none;
  auto start = parse_u64(trim_ws(rest.substr(0, dash)));
  if (!start) return none;
  std::string_view end_text = trim_ws(rest.substr(dash + 1));
  // Without this test total - 1 would wrap around for an empty file.
  if (e.total == 0) return none;
  std::uint64_t end = e.total - 1;
  if (!end_text.empty()) {
    auto v = parse_u64(end_text);
    if (!v) return none;
    // An end past the file is clamped to the last byte; a start past the file then fails the test
    // below.
    end = std::min(*v, e.total - 1);
  }
  if (end < *start) return none;
  RangeAnswer a;
  a.start = *start;
  a.end = end;
  if (end < e.head.size()) {
    a.kind = RangeAnswer::Kind::Full;
    a.bytes = e.head.substr(*start, end - *start + 1);
  } else if (*start >= e.tail_start && !e.tail.empty()) {
    // With a total of 10485760 and tail_start 6291456, "bytes=10485000-" takes 760 bytes from tail
    // offset 4193544.
    a.kind = RangeAnswer::Kind::Full;
    a.bytes = e.tail.substr(*start - e.tail_start, end - *start + 1);
  } else if (*start < e.head.size()) {
    // With a 4194304-byte head, "bytes=4194000-" yields 304 bytes here and head_length tells the
    // caller where to go on.
    a.kind = RangeAnswer::Kind::Partial;
    a.bytes = e.head.substr(*start);
    a.head_length = e.head.size();
  } else {
    return none;
  }
  return a;
}

void serve_warm(const base::HelperContext&, net::RequestPtr request) {
  auto target = net::target_http_url(request->target(), "url");
  if (!target) return base::respond_text(std::move(request), 400, "Missing or invalid url");
  warm(*target);
  request->respond(204, {}, nullptr, std::nullopt);
}

// WARMING is left alone, so a fetch still running can store its entry after this.
void clear_for_test() {
  std::lock_guard<std::mutex> lock(ENDS_CACHE);
  cache().clear();
}

}  // namespace ends
