#include "net/client.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <vector>

#include "net/text.h"
#include "net/url.h"

namespace net {

namespace {

// The caller's abandon check of this thread (AbandonWatch); empty when there is none.
thread_local std::function<bool()> t_abandoned;
std::atomic<long long> g_head_timeout_ms{-1};  // the test hook's value; -1: none

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// One transfer: an easy handle driven by a multi handle of its own for as long as it runs, so that the caller pulls
// the body. The multi handle comes from the agent's pool and goes back to it with the idle connection it keeps.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers_list = nullptr;
  std::shared_ptr<Agent::Shared> shared;  // keeps the agent's pool alive while the body is read
  std::chrono::milliseconds read_timeout{30000};
  int max_redirects = 0;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Head of the response being received (reset at each new status line, so the final one remains).
  Headers headers;
  long status_line_code = 0;
  bool headers_done = false;

  std::string pending;  // the piece of body handed over by libcurl, not yet read by the caller
  size_t pending_pos = 0;
  // The caller's buffer during a read: libcurl's piece is copied straight into it, only the rest goes to `pending`.
  char* dest = nullptr;
  size_t dest_cap = 0;
  size_t dest_len = 0;
  // Or the caller's sink during a read_into: libcurl's pieces go to it straight from libcurl's buffer.
  Sink* sink = nullptr;
  size_t sink_cap = 0;
  size_t sink_len = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  uint64_t progress = 0;  // bytes seen (head and body), to tell a stalled peer from a slow one
  bool timed_out = false;
  bool head_timed_out = false;
  std::atomic<bool> cancelled{false};  // set from another thread: the reader's caller no longer wants the body
  bool was_cancelled = false;

  ~Transfer();

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    t->progress += len;
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
      t->headers.clear();
      t->headers_done = false;
      auto sp = line.find(' ');
      t->status_line_code = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      // End of one head. It is the final one unless libcurl is about to follow a redirect from it.
      bool redirect = t->status_line_code >= 300 && t->status_line_code < 400 && t->max_redirects > 0;
      bool has_location = false;
      for (const auto& h : t->headers)
        if (iequals_ascii(h.name, "location")) has_location = true;
      // (libcurl follows it, or fails the transfer when the limit is passed.)
      if (!(redirect && has_location) && t->status_line_code >= 200) t->headers_done = true;
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t->headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ascii(line.substr(colon + 1)))});
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->pending_pos < t->pending.size() || t->dest_len > 0 || (t->sink && t->sink_len >= t->sink_cap)) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->progress += len;
    t->headers_done = true;
    size_t direct = 0;
    if (t->dest) {
      direct = std::min(len, t->dest_cap);
      std::memcpy(t->dest, data, direct);
      t->dest_len = direct;
    } else if (t->sink) {
      // Passed on from libcurl's own buffer, as many pieces as it has, up to the caller's limit.
      direct = std::min(len, t->sink_cap - t->sink_len);
      t->sink_len += direct;
      if (!t->sink->put(data, direct)) return 0;  // the caller's peer has gone: the transfer ends here
    }
    t->pending.assign(data + direct, len - direct);
    t->pending_pos = 0;
    return len;
  }

  // Lets libcurl do what it can without waiting.
  void step() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
  }

  // Drives the transfer until `ready()` or the end; a peer silent for read_timeout ends it as a time-out.
  template <class Pred>
  void pump(Pred ready, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    auto last = std::chrono::steady_clock::now();
    uint64_t seen = progress;
    while (!done && !ready()) {
      if (cancelled || (t_abandoned && t_abandoned())) {
        done = true;
        was_cancelled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      step();
      if (done || ready()) break;
      int fds = 0;
      curl_multi_poll(multi, nullptr, 0, 100, &fds);
      auto now = std::chrono::steady_clock::now();
      if (progress != seen) {
        seen = progress;
        last = now;
      } else if (now - last >= read_timeout) {
        done = true;
        timed_out = true;
        result = CURLE_OPERATION_TIMEDOUT;
      }
      if (!done && deadline && now >= *deadline) {
        done = true;
        head_timed_out = true;
        result = CURLE_OPERATION_TIMEDOUT;
      }
    }
  }

  std::string error_text() const {
    if (timed_out) return "timed out reading response";
    if (head_timed_out) return "timed out waiting for the response head";
    if (was_cancelled) return "transfer cancelled";
    std::string text = curl_easy_strerror(result);
    if (errbuf[0] && std::strcmp(errbuf, text.c_str()) != 0) text += ": " + std::string(errbuf);
    return text;
  }
};

class TransferReader : public Reader {
 public:
  explicit TransferReader(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}

  // Ends a read waiting for the server: the transfer stops and its connection is not reused.
  void cancel() override {
    t_->cancelled = true;
    curl_multi_wakeup(t_->multi);
  }

  std::optional<size_t> read_ready(char* buf, size_t n) override {
    Transfer& t = *t_;
    if (n == 0 || t.pending_pos < t.pending.size() || t.done || t.cancelled) return read(buf, n);
    // One look at the socket without waiting: what libcurl gets from it goes straight into buf.
    t.dest = buf;
    t.dest_cap = n;
    t.dest_len = 0;
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    if (t.dest_len == 0) t.step();
    size_t got = t.dest_len;
    t.dest = nullptr;
    t.dest_cap = 0;
    t.dest_len = 0;
    if (got > 0) return got;
    if (t.pending_pos < t.pending.size() || t.done) return read(buf, n);
    return std::nullopt;
  }

  std::optional<size_t> read_into(Sink& sink, size_t n) override {
    Transfer& t = *t_;
    if (n == 0 || t.pending_pos < t.pending.size() || t.done || t.cancelled) return std::nullopt;  // `read` does these
    t.sink = &sink;
    t.sink_cap = n;
    t.sink_len = 0;
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may hand over the held piece at once
    }
    t.pump([&] { return t.sink_len > 0 || t.pending_pos < t.pending.size(); });
    size_t got = t.sink_len;
    t.sink = nullptr;
    t.sink_cap = 0;
    t.sink_len = 0;
    if (got > 0) return got;
    if (t.pending_pos < t.pending.size()) return std::nullopt;
    if (t.result != CURLE_OK) throw ReadError(t.error_text());
    return 0;
  }

  size_t read(char* buf, size_t n) override {
    if (n == 0) return 0;
    Transfer& t = *t_;
    if (t.pending_pos >= t.pending.size() && !t.done) {
      t.dest = buf;
      t.dest_cap = n;
      t.dest_len = 0;
      if (t.paused) {
        t.paused = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may hand over the held piece at once
      }
      t.pump([&] { return t.dest_len > 0 || t.pending_pos < t.pending.size(); });
      size_t got = t.dest_len;
      t.dest = nullptr;
      t.dest_cap = 0;
      t.dest_len = 0;
      if (got > 0) return got;
    }
    if (t.pending_pos < t.pending.size()) {
      size_t k = std::min(n, t.pending.size() - t.pending_pos);
      std::memcpy(buf, t.pending.data() + t.pending_pos, k);
      t.pending_pos += k;
      if (t.pending_pos == t.pending.size()) {
        t.pending.clear();
        t.pending_pos = 0;
      }
      return k;
    }
    if (t.result != CURLE_OK) throw ReadError(t.error_text());
    return 0;
  }

 private:
  std::unique_ptr<Transfer> t_;
};

// A gzip-encoded body (or a deflate one: zlib's header is told from gzip's by zlib), decoded as it is read: each
// read decodes only what fits the caller's buffer, so what waits meanwhile is the encoded bytes (the transfer's
// piece and kInput here), never the decoded ones. A body that ends before its gzip stream does ends the decoded
// body there; bytes after the end of the gzip stream are ignored.
class GzipReader : public Reader {
 public:
  explicit GzipReader(std::unique_ptr<Reader> encoded) : encoded_(std::move(encoded)) {
    ok_ = inflateInit2(&z_, 15 + 32) == Z_OK;  // 32: a gzip or a zlib header, whichever it is
  }
  ~GzipReader() override {
    if (ok_) inflateEnd(&z_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  void cancel() override { encoded_->cancel(); }

  size_t read(char* buf, size_t n) override {
    if (!ok_) throw ReadError("cannot decode the gzip body: out of memory");
    if (ended_ || n == 0) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    const uInt room = z_.avail_out;
    for (;;) {
      if (z_.avail_in == 0) {
        const size_t k = encoded_->read(input_, sizeof input_);
        if (k == 0) {
          ended_ = true;
          return room - z_.avail_out;
        }
        z_.next_in = reinterpret_cast<Bytef*>(input_);
        z_.avail_in = static_cast<uInt>(k);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t got = room - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return got;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        throw ReadError(std::string("cannot decode the gzip body: ") + (z_.msg ? z_.msg : "broken data"));
      if (got > 0) return got;
    }
  }

 private:
  static constexpr size_t kInput = 16 * 1024;
  std::unique_ptr<Reader> encoded_;
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  char input_[kInput];
};

// A body whose content encoding cannot be decoded: its first read fails.
class UndecodableReader : public Reader {
 public:
  explicit UndecodableReader(std::string encoding) : encoding_(std::move(encoding)) {}
  size_t read(char*, size_t) override { throw ReadError("unsupported content encoding: " + encoding_); }

 private:
  std::string encoding_;
};

// The body reader of a response: the transfer's bytes, decoded when its Content-Encoding (the codings in the order
// applied; "identity" is none) is gzip, x-gzip or deflate.
std::unique_ptr<Reader> decoded_body(const ClientResponse& response, std::unique_ptr<Reader> transfer) {
  std::vector<std::string> codings;
  for (const auto& h : response.headers) {
    if (!iequals_ascii(h.name, "Content-Encoding")) continue;
    std::string_view list = h.value;
    for (;;) {
      const auto comma = list.find(',');
      const std::string coding = lower_ascii(trim_ascii(list.substr(0, comma)));
      if (!coding.empty() && coding != "identity") codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (codings.empty()) return transfer;
  if (codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "x-gzip" || codings[0] == "deflate"))
    return std::make_unique<GzipReader>(std::move(transfer));
  std::string all;
  for (const auto& c : codings) all += (all.empty() ? "" : ", ") + c;
  return std::make_unique<UndecodableReader>(all);
}

}  // namespace

// What the agent's transfers share. Idle connections live in the connection caches of pooled multi handles, each
// used by one transfer at a time: libcurl does not support sharing a connection cache (CURL_LOCK_DATA_CONNECT)
// between threads that run transfers at the same moment. Only the DNS cache and the TLS sessions go through the share.
// A pooled multi handle costs three descriptors: its connection and the socket pair of curl_multi_wakeup.
struct Agent::Shared {
  static constexpr std::size_t kMaxIdle = 16;

  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mutex;
  std::vector<CURLM*> idle;  // most recently returned last

  Shared() {
    share = curl_share_init();
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data d, curl_lock_access, void* u) { static_cast<Shared*>(u)->locks[d].lock(); });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* u) { static_cast<Shared*>(u)->locks[d].unlock(); });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    for (CURLM* m : idle) curl_multi_cleanup(m);  // closes their idle connections before the share goes
    curl_share_cleanup(share);
  }

  CURLM* take_multi() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  void give_back(CURLM* m) {
    {
      std::lock_guard lock(pool_mutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

Transfer::~Transfer() {
  if (multi && easy && !done && !cancelled && headers_done) {
    // A body read to its announced length may still be held paused by libcurl, or its end not yet taken in: one
    // more look without waiting lets such a transfer finish, so that its connection is kept.
    pending.clear();
    pending_pos = 0;
    if (paused) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    if (!done) step();
  }
  if (multi && easy) curl_multi_remove_handle(multi, easy);  // a finished connection stays in the multi's cache
  if (easy) curl_easy_cleanup(easy);
  // Only a transfer that ran to its end leaves a connection to reuse: one that failed, was cancelled or was left
  // unread has had its connection closed, and its multi handle would hold nothing but its wake-up socket pair.
  if (multi) {
    if (done && result == CURLE_OK)
      shared->give_back(multi);
    else
      curl_multi_cleanup(multi);
  }
  if (headers_list) curl_slist_free_all(headers_list);
}

std::optional<std::string> ClientResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) return h.value;
  return std::nullopt;
}

AbandonWatch::AbandonWatch(std::function<bool()> abandoned) : previous_(std::move(t_abandoned)) {
  t_abandoned = std::move(abandoned);
}

AbandonWatch::~AbandonWatch() { t_abandoned = std::move(previous_); }

void set_head_timeout_for_test(std::optional<std::chrono::milliseconds> timeout) {
  g_head_timeout_ms = timeout ? timeout->count() : -1;
}

Agent::Agent(ClientSettings settings) : settings_(std::move(settings)) {
  global_init();
  shared_ = std::make_shared<Shared>();
}

Agent::~Agent() = default;

base::Result<ClientResponse> Agent::get(const Url& url, const Headers& extra) {
  // Sent in its standard form (spaces and non-ASCII percent-encoded, as browsers do); libcurl refuses raw spaces.
  return get_wire(url.href(), extra, false);
}

base::Result<ClientResponse> Agent::get_as_sent(std::string_view address, const Headers& extra) {
  return get_wire(std::string(address), extra, true);
}

base::Result<ClientResponse> Agent::get_wire(const std::string& wire, const Headers& extra, bool path_as_is) {
  auto t = std::make_unique<Transfer>();
  t->shared = shared_;
  t->read_timeout = settings_.read_timeout;
  t->max_redirects = settings_.max_redirects;
  t->easy = curl_easy_init();
  t->multi = shared_->take_multi();
  if (!t->easy || !t->multi) {
    return base::transport_error("could not create a transfer");
  }
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, wire.c_str());
  // Dot segments ("/../") are sent as they stand instead of being removed.
  if (path_as_is) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  // The body comes as it was sent and is decoded as it is read (GzipReader): libcurl's own decoding holds all it
  // decodes from one read of the socket (up to 64 MiB) while the caller does not read.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Reads of up to 256 KiB from the provider, each passed on whole: fewer, larger writes to the client.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (settings_.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(settings_.max_redirects));
  }
  if (settings_.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.user_agent->c_str());
  bool asks_encoding = false;
  for (const auto& h : extra) {
    t->headers_list = curl_slist_append(t->headers_list, (h.name + ": " + h.value).c_str());
    asks_encoding = asks_encoding || iequals_ascii(h.name, "Accept-Encoding");
  }
  if (!asks_encoding) t->headers_list = curl_slist_append(t->headers_list, "Accept-Encoding: gzip");
  if (t->headers_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers_list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_multi_add_handle(t->multi, e);

  Transfer& tr = *t;
  auto head_timeout = settings_.head_timeout;
  if (long long hook = g_head_timeout_ms.load(); hook >= 0) head_timeout = std::chrono::milliseconds(hook);
  tr.pump([&] { return tr.headers_done; }, std::chrono::steady_clock::now() + head_timeout);
  if (!tr.headers_done && (tr.result != CURLE_OK || !tr.done)) {
    return base::transport_error(tr.error_text());
  }
  if (!tr.headers_done) {
    // Finished without a head we could see as final (should not happen); report what libcurl knows.
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0) {
      return base::transport_error("no response");
    }
  }
  ClientResponse res;
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0) code = tr.status_line_code;
  res.status = static_cast<std::uint16_t>(code);
  res.headers = tr.headers;
  char* eff = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
  curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &res.redirects);
  // Without a redirect the final address is the one asked for, as given.
  res.url = wire;
  res.final_url = (eff && res.redirects > 0) ? eff : wire;
  res.body = decoded_body(res, std::make_unique<TransferReader>(std::move(t)));
  return res;
}

}  // namespace net
