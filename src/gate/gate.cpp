#include "gate/gate.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "net/text.h"
#include "server/log.h"

namespace gate {

namespace {

using Clock_ = std::chrono::steady_clock;
using TimePoint = Clock_::time_point;
using namespace std::chrono_literals;

constexpr auto kSpacing = 250ms;
constexpr auto kWindow = 60s;
constexpr std::size_t kCap = 30;
constexpr auto kMaxWait = 8s;
constexpr auto kCoolDown = 20s;
constexpr auto kRedirectLife = 300s;

std::mutex clock_mutex;
Clock test_clock;

TimePoint now() {
  std::function<TimePoint()> f;
  {
    std::lock_guard<std::mutex> lock(clock_mutex);
    f = test_clock.now;
  }
  return f ? f() : Clock_::now();
}

void sleep_for(std::chrono::nanoseconds d) {
  std::function<void(std::chrono::nanoseconds)> f;
  {
    std::lock_guard<std::mutex> lock(clock_mutex);
    f = test_clock.sleep;
  }
  if (f) f(d);
  else std::this_thread::sleep_for(d);
}

struct GateState {
  std::deque<TimePoint> slots;
  std::optional<TimePoint> cool_down_end;
};
std::mutex GATE;
GateState& gate_state() {
  static GateState s;
  return s;
}

struct Remembered {
  std::string final_url;
  TimePoint stored;
};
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
    slot = std::max(t, g.slots.back() + kSpacing);
    if (g.slots.size() >= kCap) slot = std::max(slot, g.slots[g.slots.size() - kCap] + kWindow);
  }
  if (g.cool_down_end && *g.cool_down_end > t) slot = std::max(slot, *g.cool_down_end);
  slot = std::min(slot, t + kMaxWait);
  g.slots.push_back(slot);
  return slot > t ? std::chrono::duration_cast<std::chrono::nanoseconds>(slot - t) : std::chrono::nanoseconds(0);
}

FetchResult to_result(net::ClientResult r, const std::string& fetch_url) {
  FetchResult out;
  if (!r.response) {
    out.kind = FetchResult::Kind::TransportError;
    out.error = std::move(r.error);
    return out;
  }
  net::ClientResponse& c = *r.response;
  Response res;
  res.status = c.status;
  res.headers = std::move(c.headers);
  res.final_url = std::move(c.final_url);
  res.body = std::move(c.body);
  if (res.status >= 400) {
    out.kind = FetchResult::Kind::StatusError;
    out.error = res.final_url + ": status code " + std::to_string(res.status);
    if (c.redirects > 0) out.error += " (redirected from " + fetch_url + ")";
  } else {
    out.kind = FetchResult::Kind::Answer;
  }
  out.response = std::move(res);
  return out;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (lower_ascii(h.name) == lower_ascii(name)) return h.value;
  return std::nullopt;
}

bool is_stream_path(std::string_view url) {
  std::string s = lower_ascii(url.substr(0, url.find('?')));
  if (s.ends_with(".m3u8")) return false;
  for (const char* m : {"/movie/", "/series/", "/timeshift/", "/live/"})
    if (s.find(m) != std::string::npos) return true;
  for (const char* e : {".mkv", ".mp4", ".avi", ".m4v", ".mov", ".flv"})
    if (s.ends_with(e)) return true;
  return false;
}

FetchResult gated_get(const std::string& gate_url, const std::optional<std::string>& range, const std::string& fetch_url) {
  bool stream = is_stream_path(gate_url);
  if (stream) {
    auto wait = take_slot(now());
    if (wait >= 1s) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
      server::log_line("gate: " + server::redact_url(gate_url) + " waits " + std::to_string(ms) + " ms for its turn");
    }
    if (wait.count() > 0) sleep_for(wait);
  }
  net::Headers extra;
  if (range) extra.push_back({"Range", *range});
  FetchResult out = to_result(upstream_shared()->get(fetch_url, extra), fetch_url);
  if (out.kind == FetchResult::Kind::StatusError && stream) {
    int st = out.response->status;
    if (st == 401 || st == 406 || st == 429 || st == 458 || st == 509) {
      {
        std::lock_guard<std::mutex> lock(GATE);
        gate_state().cool_down_end = now() + kCoolDown;
      }
      server::log_line("gate: " + std::to_string(st) + " from " + server::redact_url(gate_url) +
                       "; stream requests slow down for 20 s");
    }
  }
  return out;
}

std::optional<std::string> cached_redirect(const std::string& url) {
  auto t = now();
  std::lock_guard<std::mutex> lock(REDIRECTS);
  auto& m = redirects();
  auto it = m.find(url);
  if (it == m.end()) return std::nullopt;
  if (std::chrono::duration_cast<std::chrono::seconds>(t - it->second.stored) >= kRedirectLife) return std::nullopt;
  return it->second.final_url;
}

FetchResult fetch_upstream(const std::string& url, const std::optional<std::string>& range) {
  if (auto final_url = cached_redirect(url)) {
    FetchResult r = gated_get(url, range, *final_url);
    if (r.ok()) return r;
    std::lock_guard<std::mutex> lock(REDIRECTS);
    redirects().erase(url);
  }
  FetchResult r = gated_get(url, range, url);
  if (r.ok() && r.response->final_url != url) {
    auto t = now();
    std::lock_guard<std::mutex> lock(REDIRECTS);
    auto& m = redirects();
    std::erase_if(m, [&](const auto& kv) { return t - kv.second.stored >= kRedirectLife; });
    m[url] = Remembered{r.response->final_url, t};
  }
  return r;
}

net::Agent& upstream_agent() {
  // Tests may replace the agent; the process keeps each one it made alive for the life of the process.
  static std::mutex keep_mutex;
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

void set_clock_for_test(Clock clock) {
  std::lock_guard<std::mutex> lock(clock_mutex);
  test_clock = std::move(clock);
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

}  // namespace gate

namespace server {

std::size_t Later::read(char* buf, std::size_t n) {
  net::Reader* reader = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) throw net::ReadError("cancelled");
    reader = reader_.get();
  }
  if (!reader) {
    gate::FetchResult r = gate::fetch_upstream(url_, range_);
    if (r.kind != gate::FetchResult::Kind::Answer) throw net::ReadError(r.error);
    if (r.response->status != 206) throw net::ReadError("status " + std::to_string(r.response->status));
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) throw net::ReadError("cancelled");
    reader_ = std::move(r.response->body);
    reader = reader_.get();
  }
  return reader->read(buf, n);
}

void Later::cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  if (reader_) reader_->cancel();
}

}  // namespace server
