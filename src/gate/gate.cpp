/*
 * Paces GET requests to a provider, sends them and remembers where they were redirected.
 * fetch_upstream looks for a remembered final address and calls gated_get, which reserves a slot
 * and sleeps if the address asked for counts as a stream file, then sends through the shared
 * upstream agent. Some refusals of stream requests start a cool-down that take_slot applies to
 * later ones. Slots, redirects and the agent each have their own mutex, and none of the three is
 * held during a sleep or a fetch. Later puts fetch_upstream off until its first read.
 */
#include "gate/gate.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/log.h"
#include "base/provider_paths.h"
#include "net/text.h"

namespace gate {

namespace {

using TimePoint = base::TimePoint;
using base::now;
using base::sleep_for;
using namespace std::chrono_literals;

constexpr auto kSpacing = 250ms;
constexpr auto kWindow = 60s;
constexpr std::size_t kCap = 30;
// Takes precedence over spacing, cap and cool-down: with 15 s of cool-down left, a request still
// goes out after 8 s.
constexpr auto kMaxWait = 8s;
constexpr auto kCoolDown = 20s;
constexpr auto kRedirectLife = 300s;

struct GateState {
  // Oldest at the front. Entries can lie in the future, since a slot is recorded before its
  // request has waited for it.
  std::deque<TimePoint> slots;
  // Stays set after it has passed; take_slot ignores an end that is not later than the current
  // time.
  std::optional<TimePoint> cool_down_end;
};
// Guards what gate_state() returns; lock it before the call and keep it while the reference is in
// use.
std::mutex GATE;
GateState& gate_state() {
  static GateState s;
  return s;
}

struct Remembered {
  net::Url final_url;
  TimePoint stored;
};
// Guards the map in the same way. Its keys are the href of the address asked for, not of the
// redirect's target.
std::mutex REDIRECTS;
std::unordered_map<std::string, Remembered>& redirects() {
  static std::unordered_map<std::string, Remembered> m;
  return m;
}

net::ClientSettings upstream_settings() {
  net::ClientSettings s;
  s.connect_timeout = 10s;
  s.read_timeout = 30s;
  s.max_redirects = 5;
  s.user_agent = "Harborview/0.1";
  return s;
}

// Guards the pointer in upstream_slot(), not the agent's use: upstream_shared hands out a copy, so
// replacing the agent does not destroy one that a caller still holds.
std::mutex agent_mutex;
std::shared_ptr<net::Agent>& upstream_slot() {
  static std::shared_ptr<net::Agent> a;
  return a;
}

std::shared_ptr<net::Agent> upstream_shared() {
  std::lock_guard<std::mutex> lock(agent_mutex);
  auto& a = upstream_slot();
  if (!a) a = std::make_shared<net::Agent>(upstream_settings());
  return a;
}

using net::lower_ascii;

// Reserves the request's slot and returns how long to wait for it.
std::chrono::nanoseconds take_slot(TimePoint t) {
  std::lock_guard<std::mutex> lock(GATE);
  auto& g = gate_state();
  while (!g.slots.empty() && t - g.slots.front() > kWindow) g.slots.pop_front();
  TimePoint slot = t;
  if (!g.slots.empty()) {
    // Spacing counts from the last reserved slot, not from the current time. Three requests
    // arriving together at an idle gate get t, t + 250 ms and t + 500 ms.
    slot = std::max(t, g.slots.back() + kSpacing);
    // The slot 30 places from the end must be a full window old before another is given. With
    // exactly 30 entries that is the front one: if it was 55 s ago, the new slot is at least 5 s
    // away.
    if (g.slots.size() >= kCap) slot = std::max(slot, g.slots[g.slots.size() - kCap] + kWindow);
  }
  if (g.cool_down_end && *g.cool_down_end > t) slot = std::max(slot, *g.cool_down_end);
  slot = std::min(slot, t + kMaxWait);
  // Recorded while the lock is still held, so the next caller queues behind this slot although its
  // owner has yet to sleep.
  g.slots.push_back(slot);
  return slot > t ? std::chrono::duration_cast<std::chrono::nanoseconds>(slot - t) : std::chrono::nanoseconds(0);
}

// Media is compressed already, and a range counts bytes of the file as stored: a stream file (is_stream_path), a
// live stream's short address, a segment of an HLS stream, and any range are asked for without content encoding
// (a gzip-encoded media body decodes to far more than it was, for nothing).
bool wants_identity(const net::Url& url, const std::optional<std::string>& range) {
  if (range || is_stream_path(url)) return true;
  if (!url.has_opaque_path() && base::is_short_live_path(url.path_segments())) return true;
  const std::string path = lower_ascii(url.path());
  for (const char* e : {".ts", ".m4s", ".aac"})
    if (path.ends_with(e)) return true;
  return false;
}

}  // namespace

std::optional<base::Error> status_error(const Response& response) {
  if (response.status < 400) return std::nullopt;
  std::string text = response.final_url + ": status code " + std::to_string(response.status);
  if (response.redirects > 0) text += " (redirected from " + response.url + ")";
  return base::other_error(text);
}

bool is_stream_path(const net::Url& url) {
  const std::string href = url.href();
  // The query is cut off first, so a file name inside a parameter does not make the address a
  // stream. Without a '?', find gives npos and the whole text is kept.
  std::string s = lower_ascii(std::string_view(href).substr(0, href.find('?')));
  // Must come before the provider word test, or a playlist under such a path would take up stream
  // slots.
  if (s.ends_with(".m3u8")) return false;
  if (base::has_provider_path_word(s)) return true;
  for (const char* e : {".mkv", ".mp4", ".avi", ".m4v", ".mov", ".flv"})
    if (s.ends_with(e)) return true;
  return false;
}

base::Result<Response> gated_get(const net::Url& gate_url, const std::optional<std::string>& range,
                                 const net::Url& fetch_url) {
  bool stream = is_stream_path(gate_url);
  if (stream) {
    auto wait = take_slot(now());
    if (wait >= 1s) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
      base::log_line("gate: " + base::redact_url(gate_url) + " waits " + std::to_string(ms) + " ms for its turn");
    }
    // Sleeps with no lock held, so other requests can reserve their own slots meanwhile.
    if (wait.count() > 0) sleep_for(wait);
  }
  net::Headers extra;
  if (range) extra.push_back({"Range", *range});
  if (wants_identity(gate_url, range)) extra.push_back({"Accept-Encoding", "identity"});
  auto out = upstream_shared()->get(fetch_url, extra);
  if (out && out->status >= 400 && stream) {
    int st = out->status;
    // Only these statuses start the cool-down; a 404, for instance, leaves the pace unchanged.
    // Each new refusal sets the end afresh to 20 s from its arrival.
    if (st == 401 || st == 406 || st == 429 || st == 458 || st == 509) {
      {
        std::lock_guard<std::mutex> lock(GATE);
        gate_state().cool_down_end = now() + kCoolDown;
      }
      base::log_line("gate: " + std::to_string(st) + " from " + base::redact_url(gate_url) +
                     "; stream requests slow down for 20 s");
    }
  }
  return out;
}

std::optional<net::Url> cached_redirect(const net::Url& url) {
  auto t = now();
  std::lock_guard<std::mutex> lock(REDIRECTS);
  auto& m = redirects();
  auto it = m.find(url.href());
  if (it == m.end()) return std::nullopt;
  if (std::chrono::duration_cast<std::chrono::seconds>(t - it->second.stored) >= kRedirectLife) return std::nullopt;
  return it->second.final_url;
}

base::Result<Response> fetch_upstream(const net::Url& url, const std::optional<std::string>& range) {
  const std::string key = url.href();
  if (auto final_url = cached_redirect(url)) {
    // The gate judges the original address, so pacing and encoding do not depend on what the
    // redirect's target looks like.
    auto r = gated_get(url, range, *final_url);
    if (r && r->status < 400) return r;
    // A remembered target that fails or answers 400 or above is forgotten, and the address itself
    // is tried below. For a stream file that second request takes another slot.
    std::lock_guard<std::mutex> lock(REDIRECTS);
    redirects().erase(key);
  }
  auto r = gated_get(url, range, url);
  if (r && r->status < 400 && r->final_url != key) {
    if (auto final_url = net::Url::parse(r->final_url)) {
      auto t = now();
      std::lock_guard<std::mutex> lock(REDIRECTS);
      auto& m = redirects();
      // Expired entries are dropped only when a new one is stored; cached_redirect passes over
      // them but leaves them in the map.
      std::erase_if(m, [&](const auto& kv) { return t - kv.second.stored >= kRedirectLife; });
      m.insert_or_assign(key, Remembered{std::move(*final_url), t});
    }
  }
  return r;
}

net::Agent& upstream_agent() {
  // Tests may replace the agent; the process keeps each one it made alive for the life of the process.
  static std::mutex keep_mutex;
  // Callers get a bare reference, so the agent behind it must outlive a later replacement of the
  // shared one.
  static std::vector<std::shared_ptr<net::Agent>> keep;
  auto a = upstream_shared();
  std::lock_guard<std::mutex> lock(keep_mutex);
  if (keep.empty() || keep.back() != a) keep.push_back(a);
  return *a;
}

net::Agent& demo_agent() {
  static net::Agent agent([] {
    net::ClientSettings s;
    s.connect_timeout = 5s;
    s.read_timeout = 30s;
    s.max_redirects = 0;
    return s;
  }());
  return agent;
}

void reset_for_test() {
  {
    std::lock_guard<std::mutex> lock(GATE);
    gate_state() = GateState{};
  }
  std::lock_guard<std::mutex> lock(REDIRECTS);
  redirects().clear();
}

void set_upstream_settings_for_test(net::ClientSettings settings) {
  if (!settings.user_agent) settings.user_agent = "Harborview/0.1";
  std::lock_guard<std::mutex> lock(agent_mutex);
  upstream_slot() = std::make_shared<net::Agent>(std::move(settings));
}

std::size_t Later::read(char* buf, std::size_t n) {
  net::Reader* reader = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) throw net::ReadError("cancelled");
    reader = reader_.get();
  }
  if (!reader) {
    // Fetched without holding mu_, so that cancel() need not wait for the gate or the network.
    auto r = fetch_upstream(url_, range_);
    if (!r) throw net::ReadError(r.error().message);
    if (auto refused = status_error(*r)) throw net::ReadError(refused->message);
    if (r->status != 206) throw net::ReadError("status " + std::to_string(r->status));
    std::lock_guard<std::mutex> lock(mu_);
    // cancel() may have come during the fetch, when there was no reader_ to pass it to. Without
    // this second check the body would be opened after all.
    if (cancelled_) throw net::ReadError("cancelled");
    reader_ = std::move(r->body);
    reader = reader_.get();
  }
  // Reads outside the lock so cancel() can reach the reader meanwhile. The raw pointer stays valid
  // because reader_ is not replaced once set.
  return reader->read(buf, n);
}

void Later::cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  if (reader_) reader_->cancel();
}

}  // namespace gate
