#include "ends/ends.h"

#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "gate/gate.h"
#include "net/text.h"
#include "net/url.h"
#include "server/context.h"
#include "server/log.h"
#include "server/settable_clock.h"

namespace ends {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

constexpr auto kFresh = 600s;
constexpr std::size_t kCapacity = 3;
constexpr const char* kDefaultType = "video/x-matroska";

server::SettableClock cache_clock;

TimePoint now() { return cache_clock.now(); }

std::mutex ENDS_CACHE;
std::unordered_map<std::string, std::shared_ptr<const Ends>>& cache() {
  static std::unordered_map<std::string, std::shared_ptr<const Ends>> m;
  return m;
}

std::mutex WARMING;
std::unordered_set<std::string>& warming() {
  static std::unordered_set<std::string> s;
  return s;
}

bool fresh(const Ends& e, TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t - e.created) < kFresh; }

using net::parse_u64;

constexpr auto trim_ws = net::trim_ascii;

// Reads the body to its end but at most `limit` bytes; nullopt on a read error.
std::optional<std::string> read_capped(net::Reader& r, std::uint64_t limit) {
  std::string out;
  char buf[64 * 1024];
  try {
    while (out.size() < limit) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
      std::size_t n = r.read(buf, want);
      if (n == 0) break;
      out.append(buf, n);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> fetch_tail(const std::string& url, std::uint64_t tail_start, std::uint64_t total) {
  auto r = gate::fetch_upstream(url, "bytes=" + std::to_string(tail_start) + "-" + std::to_string(total - 1));
  if (!r.ok() || r.response->status != 206) return std::nullopt;
  return read_capped(*r.response->body, kEndSize);
}

void evict_old_ends(std::unordered_map<std::string, std::shared_ptr<const Ends>>& m, TimePoint t) {
  std::erase_if(m, [&](const auto& kv) { return !fresh(*kv.second, t); });
}

std::unordered_map<std::string, std::shared_ptr<const Ends>>::iterator pick_oldest(
    std::unordered_map<std::string, std::shared_ptr<const Ends>>& m) {
  auto oldest = m.begin();
  for (auto it = m.begin(); it != m.end(); ++it)
    if (it->second->created < oldest->second->created) oldest = it;
  return oldest;
}

void warm_thread(std::string url) {
  try {
    fill(url);
  } catch (...) {
    // A failed fill stores nothing; the URL must still leave WARMING.
  }
  std::lock_guard<std::mutex> lock(WARMING);
  warming().erase(url);
}

}  // namespace

std::uint64_t tail_start_for(std::uint64_t total) {
  std::uint64_t head_cover = std::min(total, kEndSize);
  std::uint64_t from_end = total > kEndSize ? total - kEndSize : 0;
  return std::max(head_cover, from_end);
}

std::shared_ptr<const Ends> lookup(const std::string& url) {
  auto t = now();
  std::lock_guard<std::mutex> lock(ENDS_CACHE);
  auto& m = cache();
  auto it = m.find(url);
  if (it == m.end() || !fresh(*it->second, t)) return nullptr;
  return it->second;
}

void warm(const std::string& url) {
  if (lookup(url)) return;
  {
    std::lock_guard<std::mutex> lock(WARMING);
    if (!warming().insert(url).second) return;
  }
  try {
    std::thread(warm_thread, url).detach();
  } catch (const std::exception&) {
    // No thread: nothing is fetched, and the URL must not stay in WARMING for ever.
    std::lock_guard<std::mutex> lock(WARMING);
    warming().erase(url);
  }
}

bool fill(const std::string& url) {
  auto started = std::chrono::steady_clock::now();
  auto head = gate::fetch_upstream(url, "bytes=0-" + std::to_string(kEndSize - 1));
  if (!head.ok()) return false;
  auto cr = head.response->header("Content-Range");
  if (!cr) return false;
  auto slash = cr->rfind('/');
  if (slash == std::string::npos) return false;
  auto total = parse_u64(std::string_view(*cr).substr(slash + 1));
  if (!total) return false;
  if (head.response->status != 206) return false;

  auto entry = std::make_shared<Ends>();
  entry->content_type = head.response->header("Content-Type").value_or(kDefaultType);
  entry->total = *total;
  entry->tail_start = tail_start_for(*total);

  std::future<std::optional<std::string>> tail_future;
  if (entry->tail_start < entry->total) {
    try {
      tail_future = std::async(std::launch::async, fetch_tail, url, entry->tail_start, entry->total);
    } catch (const std::exception&) {
      return false;  // no thread for the tail: nothing stored
    }
  }
  auto head_bytes = read_capped(*head.response->body, kEndSize);
  head.response->body.reset();  // a provider that sends more than 4 MiB is cut here
  std::optional<std::string> tail = std::string();
  if (tail_future.valid()) {
    try {
      tail = tail_future.get();
    } catch (...) {
      tail.reset();
    }
  }
  if (!head_bytes) return false;
  if (!tail || tail->size() != entry->total - entry->tail_start) return false;
  entry->head = std::move(*head_bytes);
  entry->tail = std::move(*tail);

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  server::log_line("ends: " + server::redact_url(url) + " ready in " + std::to_string(ms) + " ms");

  auto t = now();
  entry->created = t;
  std::shared_ptr<const Ends> stored = std::move(entry);
  std::shared_ptr<const Ends> dropped;  // released after the lock
  std::vector<std::shared_ptr<const Ends>> evicted;
  {
    std::lock_guard<std::mutex> lock(ENDS_CACHE);
    auto& m = cache();
    for (auto& kv : m)
      if (!fresh(*kv.second, t)) evicted.push_back(kv.second);
    evict_old_ends(m, t);
    while (m.size() >= kCapacity) {
      auto it = pick_oldest(m);
      evicted.push_back(it->second);
      m.erase(it);
    }
    m[url] = stored;
  }
  return true;
}

bool wait_ready(const std::string& url, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (lookup(url)) return true;
    bool under_way;
    {
      std::lock_guard<std::mutex> lock(WARMING);
      under_way = warming().count(url) > 0;
    }
    if (!under_way) break;
    std::this_thread::sleep_for(20ms);
  }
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
  if (e.total == 0) return none;
  std::uint64_t end = e.total - 1;
  if (!end_text.empty()) {
    auto v = parse_u64(end_text);
    if (!v) return none;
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
    a.kind = RangeAnswer::Kind::Full;
    a.bytes = e.tail.substr(*start - e.tail_start, end - *start + 1);
  } else if (*start < e.head.size()) {
    a.kind = RangeAnswer::Kind::Partial;
    a.bytes = e.head.substr(*start);
    a.head_length = e.head.size();
  } else {
    return none;
  }
  return a;
}

void serve_warm(net::RequestPtr request, const std::string& url) {
  std::optional<std::string> target = net::target_query_param(url, "url");
  if (!target || !(target->rfind("http://", 0) == 0 || target->rfind("https://", 0) == 0)) {
    server::respond_text(std::move(request), 400, "Missing or invalid url");
    return;
  }
  warm(*target);
  request->respond(204, {}, nullptr, std::nullopt);
}

void set_clock_for_test(std::function<TimePoint()> f) {
  cache_clock.set(std::move(f));
}

void clear_for_test() {
  std::lock_guard<std::mutex> lock(ENDS_CACHE);
  cache().clear();
}

}  // namespace ends
