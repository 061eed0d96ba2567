// fake-provider: a small HTTP/1.1 server that stands in for an IPTV provider in tests and benchmarks.
// Usage: fake-provider [--port N] [--latency-ms N] [--log FILE] [DIR...]
// Prints "listening on <port>" as its first line. See README.md for routes and query options.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "fake.h"
#include "net/thread.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace fake {
namespace {

// Accepts HTTP connections on the loopback address and serves each on its own detached thread.
// serve_connection parses a request, logs it, adds the stored fault options and passes it to
// dispatch, which tries a redirect, then the registered routes by longest prefix, then generated
// bodies and files. The resulting Reply goes through send_reply, where query options change its
// status, headers, pacing or ending. The log and the stored faults are shared between threads,
// each under its own mutex. Command-line settings and routes have no lock, so they must be in
// place before the first connection is served.
std::vector<std::string> g_roots;
// Added to a request's own delay_ms, not a replacement for it. It also slows the answers of /__log
// and /__faults, since they pass through send_reply too.
int g_latency_ms = 0;
std::string g_log_file;
std::mutex g_log_mutex;
// Kept in memory for /__log whether or not a log file is set; it grows until a request with
// clear=1 empties it.
std::vector<std::string> g_log;
// The options of the last /__faults request: they hold for every request after it.
std::mutex g_faults_mutex;
std::vector<std::pair<std::string, std::string>> g_faults;
// The port really bound, which differs from the option when that is 0. Request::origin falls back
// on it when a request has no Host header.
uint16_t g_port = 0;

struct RouteEntry {
  std::string prefix;
  Handler handler;
};
// A function-local static is built on first use, so add_route works even when it is called while
// static objects of other source files are still being initialised.
std::vector<RouteEntry>& registry() {
  static std::vector<RouteEntry> r;
  return r;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 0x7F give where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs; a '%' not followed by two hex digits is copied as it stands. plus_space is
// set for query strings, where '+' means a space, and left off for paths, where it is a literal
// plus. For example "a%20b+c" gives "a b c" with it and "a b+c" without.
std::string pct_decode(std::string_view s, bool plus_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else if (plus_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Accepts plain decimal digits and nothing else: an empty string, a sign or a space gives nullopt.
// Callers rely on that to tell a missing or malformed number from 0.
std::optional<uint64_t> to_u64(const std::string& s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

void log_request(const Request& r) {
  auto range = r.header("Range").value_or("-");
  auto ua = r.header("User-Agent").value_or("-");
  std::string line = r.method + "\t" + r.target + "\t" + range + "\t" + ua;
  // One lock covers both the list and the file, so lines from parallel connections stay whole and
  // in the same order in both.
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.push_back(line);
  if (!g_log_file.empty()) {
    std::ofstream f(g_log_file, std::ios::app);
    f << line << "\n";
  }
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 406:
      return "Not Acceptable";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // The status option can ask for codes outside this table; the status line still needs some
      // text, and clients go by the number.
      return "Status";
  }
}

// send may accept just part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL
// turns a write to a closed connection into an error return instead of a SIGPIPE. False means the
// connection can't be used further.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Blocks until the peer closes the connection (or after `max_ms`).
void wait_for_peer_close(int fd, int max_ms = 600000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 200 ms limit lets the loop look at its deadline even when the peer stays silent.
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      // Whatever the peer still sends is read and dropped. Left unread, it would make poll return
      // at once on each pass, and the close behind it would not be seen.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
    }
  }
}

std::string gzip_bytes(const std::string& in) {
  z_stream z{};
  // Window bits 31 are 15 for the largest window plus 16, which asks zlib for a gzip header and
  // trailer instead of its own format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream; the string is then cut to total_out.
  out.resize(deflateBound(&z, in.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Range {
  uint64_t start, end;  // inclusive
};

// Parses a single "bytes=a-b" / "bytes=a-" / "bytes=-n". nullopt: ignore the header; start>end: unsatisfiable.
std::optional<Range> parse_range(const std::string& v, uint64_t size) {
  if (v.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string ranges = v.substr(6);
  // A list of ranges would need a multipart answer, so the header is ignored and the whole body is
  // sent.
  if (ranges.find(',') != std::string::npos) return std::nullopt;
  auto dash = ranges.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
  while (!a.empty() && a.back() == ' ') a.pop_back();
  while (!b.empty() && b.front() == ' ') b.erase(b.begin());
  // No first number means the last n bytes. With a size of 1000, "bytes=-200" gives 800 to 999,
  // and "bytes=-5000" is cut to the whole body.
  if (a.empty()) {
    auto n = to_u64(b);
    if (!n) return std::nullopt;
    // Start 1 with end 0 is the marker for an unsatisfiable range, which send_reply turns into a
    // 416.
    if (*n == 0 || size == 0) return Range{1, 0};
    uint64_t len = std::min(*n, size);
    return Range{size - len, size - 1};
  }
  auto s = to_u64(a);
  if (!s) return std::nullopt;
  uint64_t e = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto eb = to_u64(b);
    if (!eb) return std::nullopt;
    // An end before the start is a malformed range, so the header is ignored; this must not reach
    // the caller as start > end, which would mean 416.
    if (*eb < *s) return std::nullopt;
    // An end past the body is cut to the last byte: with a size of 1000, "bytes=900-2000" gives
    // 900 to 999.
    e = std::min(*eb, e);
  }
  // With a size of 1000, "bytes=1000-" starts one past the last byte and is unsatisfiable. An
  // empty body ends up here for any start.
  if (*s >= size) return Range{1, 0};
  return Range{*s, e};
}

// Counts down through the address itself, so the server keeps no state: /a?redirect=3&x=1 leads to
// /a?redirect=2&x=1, and /a?redirect=1&x=1 to /a?x=1. It works on the raw query, so the escapes
// and order of the other options survive into the next request.
Reply redirect_reply(const Request& req, uint64_t hops) {
  // Same target with redirect=hops-1 (the parameter dropped when it reaches 0).
  std::string q;
  size_t pos = 0;
  const std::string& raw = req.query;
  while (pos <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', pos);
    std::string item = raw.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (item.rfind("redirect=", 0) == 0) {
      if (hops > 1)
        item = "redirect=" + std::to_string(hops - 1);
      else
        item.clear();
    }
    if (!item.empty()) q += (q.empty() ? "" : "&") + item;
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  // Taken from the raw target rather than the decoded path, so that percent escapes in the path
  // are still valid in the Location header.
  std::string raw_path = req.target.substr(0, req.target.find('?'));
  std::string loc = raw_path + (q.empty() ? "" : "?" + q);
  if (req.param("redirect_abs") == "1") loc = req.origin() + loc;
  if (req.param("redirect_rel") == "1") {
    // A bare relative reference: the last segment only.
    auto slash = loc.rfind('/', loc.find('?') == std::string::npos ? std::string::npos : loc.find('?'));
    loc = loc.substr(slash + 1);
  }
  // A redirect_code that isn't a number falls back to 302 as well.
  int code = static_cast<int>(to_u64(req.param("redirect_code").value_or("302")).value_or(302));
  Reply r = Reply::text(code, "redirecting\n");
  r.header("Location", loc);
  r.ranges = false;
  return r;
}

std::optional<Reply> file_route(const Request& req) {
  // The path is already percent-decoded here, so an escaped "%2e%2e" is refused too. The check is
  // coarse: two dots anywhere refuse the path, even inside a file name.
  if (req.path.find("..") != std::string::npos) return Reply::text(403, "forbidden\n");
  // Generated bodies: any path whose last segment is gen-<size>[.ext].
  auto slash = req.path.rfind('/');
  std::string last = req.path.substr(slash + 1);
  if (last.rfind("gen-", 0) == 0) {
    // For "gen-1000.mkv" the digits are "1000" and the type comes from ".mkv". A name such as
    // "gen-abc" isn't a number and goes on to the file lookup.
    std::string digits = last.substr(4, last.find('.') == std::string::npos ? std::string::npos : last.find('.') - 4);
    if (auto n = to_u64(digits)) {
      Reply r;
      r.body = Body::generated(*n);
      r.header("Content-Type", content_type_for(last));
      return r;
    }
  }
  for (const auto& root : g_roots) {
    // The leading slash has to go: joining a path with an absolute one would discard the root.
    // Folders are tried in command-line order and the first match wins.
    std::filesystem::path p = std::filesystem::path(root) / req.path.substr(1);
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) {
      Reply r;
      r.body = Body::file(p.string());
      r.header("Content-Type", content_type_for(p.string()));
      // A fixed date keeps the answer the same from run to run, whatever the file's own time is.
      r.header("Last-Modified", "Wed, 01 Jan 2025 00:00:00 GMT");
      return r;
    }
  }
  return std::nullopt;
}

// Sends the reply with the request's query options applied. Returns whether the connection may be reused.
bool send_reply(int fd, const Request& req, Reply reply) {
  bool clean = true;  // no fault injected: connection may be kept
  if (auto d = req.param("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(to_u64(*d).value_or(0)));
  if (g_latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_latency_ms));
  // These special endings come before the ordinary reply and return early, so the options handled
  // further down have no effect on them. Each returns false because the connection is left in the
  // middle of an answer, or was announced as closing.
  if (req.param("hang") == "1") {
    wait_for_peer_close(fd);
    return false;
  }
  if (auto t = req.param("trickle_ms")) {
    // A head that never ends: the status line, then one header line every N ms until the client goes.
    const auto every = std::chrono::milliseconds(to_u64(*t).value_or(1000));
    std::string line = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; write_all(fd, line.data(), line.size()); ++i) {
      line = "X-Trickle-" + std::to_string(i) + ": x\r\n";
      // poll does two jobs: it waits out the interval and wakes early if the client closes.
      // MSG_PEEK tells a close from data without taking that data off the socket.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(every.count())) > 0) {
        char c;
        if (::recv(fd, &c, 1, MSG_PEEK) <= 0) break;
      }
    }
    return false;
  }
  if (auto n = req.param("long_redirect"); n && to_u64(*n)) {
    // One redirect to the same path and query (this option left out) with a folder of N letters inserted
    // before its last segment: an address as long as a provider likes.
    std::string raw_path = req.target.substr(0, req.target.find('?'));
    std::string q;
    for (size_t pos = 0; pos < req.query.size();) {
      // find returns npos for the last item, and min turns that into the end of the query. Then
      // pos becomes size + 1 and the loop ends.
      size_t amp = std::min(req.query.find('&', pos), req.query.size());
      std::string item = req.query.substr(pos, amp - pos);
      if (!item.empty() && item.rfind("long_redirect=", 0) != 0) q += (q.empty() ? "?" : "&") + item;
      pos = amp + 1;
    }
    auto slash = raw_path.rfind('/');
    // With long_redirect=5, /a/b.ts?x=1 leads to /a/xxxxx/b.ts?x=1.
    std::string loc = raw_path.substr(0, slash) + "/" + std::string(*to_u64(*n), 'x') + raw_path.substr(slash) + q;
    std::string head = "HTTP/1.1 302 Found\r\nLocation: " + loc + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    write_all(fd, head.data(), head.size());
    return false;
  }
  if (auto junk = req.param("junk"); junk == "1" || junk == "ts") {
    // An endless body of generated bytes (junk=ts: MPEG-TS null packets, which a reader keeps probing), no length,
    // at `rate` bytes per second when given.
    const bool ts = *junk == "ts";
    std::string type = req.param("type").value_or(ts ? "video/mp2t" : "video/x-matroska");
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\n\r\n";
    if (!write_all(fd, head.data(), head.size())) return false;
    uint64_t rate = to_u64(req.param("rate").value_or("0")).value_or(0);
    // With a rate, a buffer holds about a twentieth of a second: rate=100000 gives 5000 bytes. The
    // lower limit of 1 keeps slow rates from giving an empty buffer, which would never advance.
    std::vector<char> buf(rate > 0 ? std::max<uint64_t>(1, std::min<uint64_t>(65536, rate / 20)) : 65536);
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t sent = 0;; sent += buf.size()) {
      for (size_t i = 0; i < buf.size(); ++i) {
        // The pattern follows the position in the whole stream, not in the buffer. 65536 isn't a
        // multiple of 188, so the second full buffer starts 112 bytes into a packet and must carry
        // on from there.
        const uint64_t at = sent + i;
        if (!ts)
          buf[i] = static_cast<char>(gen_byte(at * 2654435761u));
        else
          buf[i] = static_cast<char>(at % 188 == 0 ? 0x47 : at % 188 == 1 ? 0x1F : at % 188 == 3 ? 0x10 : 0xFF);
      }
      if (!write_all(fd, buf.data(), buf.size())) return false;
      if (rate > 0) std::this_thread::sleep_until(t0 + std::chrono::microseconds((sent + buf.size()) * 1000000 / rate));
    }
  }
  if (auto t = req.param("type")) {
    // The route's own type is removed first, in whatever case it was written, so that the
    // requested type is the one sent.
    std::erase_if(reply.headers, [](auto& h) { return lower(h.first) == "content-type"; });
    reply.header("Content-Type", *t);
  }
  // Walks all parameters instead of calling param, because header= may be given several times. One
  // space after the colon is dropped: "X-A: 1" gives the value "1".
  for (const auto& [k, v] : req.params) {
    if (k == "header") {
      auto colon = v.find(':');
      if (colon != std::string::npos)
        reply.header(v.substr(0, colon), v.substr(colon + 1 + (colon + 1 < v.size() && v[colon + 1] == ' ')));
    }
  }
  if (auto s = req.param("status")) {
    reply.status = static_cast<int>(to_u64(*s).value_or(500));
    // A forced status also turns range handling off, so even status=200 sends the whole body.
    reply.ranges = false;
  }

  uint64_t size = reply.body.size;
  uint64_t start = 0, len = size;
  std::optional<std::string> content_range;
  auto range_hdr = req.header("Range");
  if (reply.ranges && range_hdr && req.param("norange") != "1" && reply.status == 200) {
    if (auto r = parse_range(*range_hdr, size)) {
      if (r->start > r->end) {
        // The error text replaces the body, so size and len must follow it, while Content-Range
        // still reports the size of the original body. start stays 0, so the text is sent from its
        // beginning.
        reply = Reply::text(416, "range not satisfiable\n");
        content_range = "bytes */" + std::to_string(size);
        size = reply.body.size;
        len = size;
      } else {
        reply.status = 206;
        start = r->start;
        // Both ends are inclusive, hence the + 1: 900 to 999 is 100 bytes.
        len = r->end - r->start + 1;
        content_range = "bytes " + std::to_string(r->start) + "-" + std::to_string(r->end) + "/" + std::to_string(size);
      }
    }
  }
  if (reply.ranges && req.param("status") == std::nullopt) reply.header("Accept-Ranges", "bytes");
  // cr_total changes just the part after the slash: "bytes 0-99/1000" with cr_total=5 becomes
  // "bytes 0-99/5". cr, applied next, replaces the whole value and adds the header even when no
  // range was asked for.
  if (auto t = req.param("cr_total"); t && content_range)
    content_range = content_range->substr(0, content_range->rfind('/') + 1) + *t;
  if (auto c = req.param("cr")) content_range = *c;
  if (content_range) reply.header("Content-Range", *content_range);

  std::optional<std::string> gz;
  if (req.param("gzip") == "1") {
    // Compression comes after the range is cut, so it covers just the selected bytes, and the
    // whole selection is held in memory. From here on, lengths and the stall, close and reset
    // limits count compressed bytes.
    std::string plain(len, '\0');
    if (len) reply.body.read(start, plain.data(), len);
    gz = gzip_bytes(plain);
    reply.header("Content-Encoding", "gzip");
    reply.header("Vary", "Accept-Encoding");
  }
  uint64_t send_len = gz ? gz->size() : len;
  bool chunked = req.param("chunked") == "1";
  bool no_length = req.param("nolength") == "1";
  bool has_length = true;
  uint64_t declared = send_len;
  // Changes the announced length but not the bytes sent. A value that isn't a number leaves the
  // header out. Either way the client can't be trusted to find the end of the body, so the
  // connection isn't reused.
  if (auto l = req.param("length")) {
    has_length = to_u64(*l).has_value();
    declared = to_u64(*l).value_or(0);
    clean = false;
  }
  if (chunked || no_length) has_length = false;
  if (no_length) clean = false;
  // The mere presence of one of these options closes the connection, even when its limit lies
  // beyond the end of the body. chunked isn't listed because its end marker still shows where the
  // body stops.
  for (const char* k : {"stall_after", "close_after", "reset_after", "cr", "cr_total", "rate"})
    if (req.param(k)) clean = false;
  bool keep = clean && !(req.header("Connection") && lower(*req.header("Connection")) == "close");

  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  if (has_length) head += "Content-Length: " + std::to_string(declared) + "\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  if (!write_all(fd, head.data(), head.size())) return false;
  // The head is the one a GET would get, including its length, but no body follows and the stall,
  // close and reset options do nothing.
  if (req.method == "HEAD") return keep;

  auto limit_of = [&](const char* k) -> std::optional<uint64_t> {
    if (auto v = req.param(k)) return to_u64(*v);
    return std::nullopt;
  };
  auto stall_at = limit_of("stall_after");
  auto close_at = limit_of("close_after");
  auto reset_at = limit_of("reset_after");
  uint64_t rate = limit_of("rate").value_or(0);
  // The smallest limit decides where sending stops. If two are equal, the checks after the loop
  // settle it in the order stall, reset, close.
  uint64_t stop = send_len;
  for (auto lim : {stall_at, close_at, reset_at})
    if (lim) stop = std::min(stop, *lim);

  auto t0 = std::chrono::steady_clock::now();
  std::vector<char> buf(1 << 16);
  size_t chunk_max = buf.size();
  if (rate > 0) chunk_max = std::max<uint64_t>(1, std::min<uint64_t>(buf.size(), rate / 20));
  uint64_t sent = 0;
  while (sent < stop) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_max, stop - sent));
    if (gz)
      std::memcpy(buf.data(), gz->data() + sent, n);
    else
      reply.body.read(start + sent, buf.data(), n);
    if (chunked) {
      char hdr[32];
      // Each piece of body becomes one chunk: its size in hex, the data, and a line end. These
      // framing bytes aren't counted in sent, so the limits apply to the body alone.
      int h = std::snprintf(hdr, sizeof hdr, "%zx\r\n", n);
      if (!write_all(fd, hdr, static_cast<size_t>(h))) return false;
    }
    if (!write_all(fd, buf.data(), n)) return false;
    if (chunked && !write_all(fd, "\r\n", 2)) return false;
    sent += n;
    if (rate > 0) {
      // The due time is worked out from the start of the body rather than from the last piece, so
      // delays don't add up. At rate=100000, 5000 bytes are due after 50 ms and 10000 after 100
      // ms.
      auto due = t0 + std::chrono::microseconds(sent * 1000000 / rate);
      std::this_thread::sleep_until(due);
    }
  }
  // A limit at or past the end of the body has no effect here, because sent < send_len is then
  // false and the reply finishes normally.
  if (stall_at && sent == *stall_at && sent < send_len) {
    wait_for_peer_close(fd);
    return false;
  }
  if (reset_at && sent == *reset_at && sent < send_len) {
    // Linger switched on with a time of zero makes close drop unsent data and reset the
    // connection. It has to be set before returning, since serve_connection does the closing.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return false;
  }
  if (close_at && sent == *close_at && sent < send_len) return false;
  if (chunked && !write_all(fd, "0\r\n\r\n", 5)) return false;
  return keep;
}

// only_from=N: the fault options hold only for requests whose Range starts at N or later.
void apply_only_from(Request& req) {
  auto from = req.param("only_from");
  if (!from) return;
  uint64_t start = 0;
  if (auto r = req.header("Range"); r && r->rfind("bytes=", 0) == 0)
    start = to_u64(r->substr(6, r->find('-') - 6)).value_or(0);
  // At or past N the options stay in force. A request without a Range header counts as starting at
  // 0, and so does a suffix range such as "bytes=-500", whose first number is empty.
  if (start >= to_u64(*from).value_or(0)) return;
  // Options missing from this list, such as junk or chunked, stay in force below N as well.
  const std::vector<std::string> faults = {"status",      "norange",     "length",      "cr",   "cr_total",
                                           "stall_after", "close_after", "reset_after", "hang", "delay_ms",
                                           "rate",        "gzip",        "redirect"};
  std::erase_if(req.params,
                [&](const auto& kv) { return std::find(faults.begin(), faults.end(), kv.first) != faults.end(); });
}

std::optional<Reply> dispatch(const Request& req) {
  // Checked before the routes, so redirect=N works on any path. A value of 0 or one that isn't a
  // number falls through to the normal answer.
  if (auto r = req.param("redirect")) {
    if (auto hops = to_u64(*r); hops && *hops > 0) return redirect_reply(req, *hops);
  }
  auto& routes = registry();
  // The list is sorted by falling prefix length, so the most specific route is asked first. A
  // handler that returns nullopt passes the request on to shorter prefixes and finally to the
  // files.
  for (const auto& route : routes) {
    if (req.path.rfind(route.prefix, 0) == 0) {
      if (auto reply = route.handler(req)) return reply;
    }
  }
  return file_route(req);
}

void serve_connection(tcp::socket sock) {
  beast::error_code nodelay_ec;
  sock.set_option(tcp::no_delay(true), nodelay_ec);  // head and body go out as separate writes
  // Lives outside the loop because a read may take in the start of the next request; those bytes
  // must still be there for the next pass. The parser, by contrast, is good for one message and is
  // made anew.
  beast::flat_buffer buffer;
  int fd = sock.native_handle();
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.header_limit(64 * 1024);
    beast::error_code ec;
    http::read(sock, buffer, parser, ec);
    if (ec) return;
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto qpos = req.target.find('?');
    // The path is decoded after the query is cut off, so an escaped "%3F" stays part of the path.
    req.path = pct_decode(std::string_view(req.target).substr(0, qpos), false);
    if (qpos != std::string::npos) req.query = req.target.substr(qpos + 1);
    for (size_t pos = 0; !req.query.empty() && pos <= req.query.size();) {
      size_t amp = req.query.find('&', pos);
      std::string item = req.query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (!item.empty()) {
        auto eq = item.find('=');
        // Names and values are decoded after splitting, so a value may contain an escaped '&' or
        // '='. A parameter without '=' gets an empty value.
        req.params.emplace_back(pct_decode(item.substr(0, eq), true),
                                eq == std::string::npos ? "" : pct_decode(item.substr(eq + 1), true));
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = msg.body();

    bool keep;
    if (req.path == "/__log") {
      std::string text;
      {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        // Clearing comes first, so a request with clear=1 gets an empty list back.
        if (req.param("clear") == "1") g_log.clear();
        for (const auto& l : g_log) text += l + "\n";
      }
      // An empty Request keeps this query's own parameters from acting as reply options. Stored
      // faults aren't added either, so the log stays readable while, say, hang is in force for
      // everything else.
      keep = send_reply(fd, Request{}, Reply::text(200, text));
    } else if (req.path == "/__faults") {
      {
        std::lock_guard<std::mutex> lock(g_faults_mutex);
        // Replaces the earlier set rather than adding to it, so a request without a query switches
        // all stored faults off.
        g_faults = req.params;
      }
      keep = send_reply(fd, Request{}, Reply::text(200, "ok\n"));
    } else {
      // Logged before the stored faults are added and before the reply, so a request that hangs or
      // stalls is still in the log.
      log_request(req);
      {
        // The request's own options come first (Request::param takes the first of a name).
        std::lock_guard<std::mutex> lock(g_faults_mutex);
        // Copied under the lock, so that a long delay or stall in send_reply doesn't hold up other
        // connections.
        req.params.insert(req.params.end(), g_faults.begin(), g_faults.end());
      }
      apply_only_from(req);
      auto reply = dispatch(req);
      if (!reply) reply = Reply::text(404, "not found\n");
      keep = send_reply(fd, req, std::move(*reply));
    }
    // Both sides have a say: send_reply's result covers the options and the reply,
    // msg.keep_alive() covers the client's HTTP version and Connection header.
    if (!keep || !msg.keep_alive()) {
      beast::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      sock.close(ignored);
      return;
    }
  }
}

}  // namespace

std::optional<std::string> Request::param(const std::string& key) const {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return std::nullopt;
}

std::optional<std::string> Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

std::string Request::origin() const {
  // Using the client's own Host means generated links lead back by the name and port it used to
  // get here.
  if (auto h = header("Host")) return "http://" + *h;
  return "http://127.0.0.1:" + std::to_string(g_port);
}

Body Body::text(std::string s) {
  // The string is shared, so copies of the Body and its read function refer to the same bytes and
  // keep them alive. read does no bounds check: off + n must not exceed size.
  auto p = std::make_shared<std::string>(std::move(s));
  Body b;
  b.size = p->size();
  b.read = [p](uint64_t off, char* out, size_t n) { std::memcpy(out, p->data() + off, n); };
  return b;
}

Body Body::file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that can't be opened becomes an empty body, not an error status.
  if (fd < 0) return text("");
  // The descriptor closes when the last copy of the read function is gone, so a Body can be copied
  // or moved without tracking who owns it.
  auto holder = std::shared_ptr<int>(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  Body b;
  b.size = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
  b.read = [holder](uint64_t off, char* out, size_t n) {
    while (n > 0) {
      // pread takes its position as an argument, so reads at different offsets don't depend on a
      // shared file position.
      ssize_t r = ::pread(*holder, out, n, static_cast<off_t>(off));
      if (r <= 0) {
        // size was fixed when the file was opened. If the file has shrunk since, zeros fill the
        // rest, so the body still matches the announced length.
        std::memset(out, 0, n);
        return;
      }
      out += r;
      off += static_cast<uint64_t>(r);
      n -= static_cast<size_t>(r);
    }
  };
  return b;
}

Body Body::generated(uint64_t size) {
  Body b;
  b.size = size;
  b.read = [](uint64_t off, char* out, size_t n) {
    // The byte depends on its position alone, so a range holds the same bytes as that part of the
    // full body, and no memory is needed for large sizes.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(gen_byte(off + i));
  };
  return b;
}

Reply Reply::text(int status, std::string body, std::string type) {
  Reply r;
  r.status = status;
  r.body = Body::text(std::move(body));
  r.header("Content-Type", std::move(type));
  return r;
}

void add_route(std::string prefix, Handler handler) {
  auto& r = registry();
  r.push_back({std::move(prefix), std::move(handler)});
  // Longest prefix first, which dispatch relies on; the stable sort keeps routes of equal length
  // in the order they were added.
  std::stable_sort(r.begin(), r.end(),
                   [](const RouteEntry& a, const RouteEntry& b) { return a.prefix.size() > b.prefix.size(); });
}

const std::vector<std::string>& roots() { return g_roots; }

std::string content_type_for(const std::string& path) {
  std::string p = lower(path);
  auto ends = [&](const char* suf) {
    size_t n = std::strlen(suf);
    return p.size() >= n && p.compare(p.size() - n, n, suf) == 0;
  };
  if (ends(".mkv")) return "video/x-matroska";
  if (ends(".mp4") || ends(".m4v")) return "video/mp4";
  if (ends(".ts")) return "video/mp2t";
  if (ends(".m4s")) return "video/iso.segment";
  if (ends(".avi")) return "video/x-msvideo";
  if (ends(".mov")) return "video/quicktime";
  if (ends(".m3u8")) return "application/vnd.apple.mpegurl";
  if (ends(".m3u")) return "audio/x-mpegurl";
  if (ends(".json")) return "application/json";
  if (ends(".xml")) return "application/xml";
  if (ends(".vtt")) return "text/vtt";
  if (ends(".srt")) return "application/x-subrip";
  if (ends(".html")) return "text/html";
  if (ends(".txt")) return "text/plain";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  return "application/octet-stream";
}

}  // namespace fake

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  unsigned short port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc)
      port = static_cast<unsigned short>(std::stoi(argv[++i]));
    else if (a == "--latency-ms" && i + 1 < argc)
      fake::g_latency_ms = std::stoi(argv[++i]);
    else if (a == "--log" && i + 1 < argc)
      fake::g_log_file = argv[++i];
    else if (a == "--help" || a == "-h") {
      std::cout << "usage: fake-provider [--port N] [--latency-ms N] [--log FILE] [DIR...]\n";
      return 0;
    } else
      fake::g_roots.push_back(a);
  }
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Read back from the socket, because port 0 lets the system choose a free one.
    fake::g_port = acceptor.local_endpoint().port();
    // std::endl flushes, which matters when a test reads this line through a pipe to learn the
    // port.
    std::cout << "listening on " << fake::g_port << std::endl;
    for (;;) {
      tcp::socket sock(io);
      beast::error_code ec;
      acceptor.accept(sock, ec);
      // A failed accept affects that one connection; the server goes on listening.
      if (ec) continue;
      // the helper's own small-stack threads: with 8 MiB stacks, thread starts under a soak's load slowed answers
      net::start_detached([s = std::move(sock)]() mutable { fake::serve_connection(std::move(s)); });
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-provider: " << e.what() << std::endl;
    return 1;
  }
}
