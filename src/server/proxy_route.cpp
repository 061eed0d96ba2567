// The range proxy: memory answers from the file-ends cache, everything else through the upstream client, HLS
// playlists rewritten so that every entry comes back through the same route, media bodies counted and logged.
#include <charconv>
#include <cstdio>
#include <cstring>

#include "convert/sessions.h"
#include "ends/ends.h"
#include "gate/gate.h"
#include "net/text.h"
#include "server/context.h"
#include "server/log.h"
#include "server/proxy.h"
#include "server/routes.h"

namespace server {

namespace {

constexpr std::size_t kPlaylistLimit = 64 * 1024 * 1024;

using net::lower_ascii;
using net::parse_u64;

using net::utf8_lossy;

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Leading and trailing Unicode white space removed (the text is valid UTF-8).
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = net::utf8_next(s, i, &cp);
    if (n == 0 || !is_white(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  // Walk forward remembering the end of the last non-white code point.
  std::size_t i = 0, last = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = net::utf8_next(s, i, &cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    i += n;
    if (!is_white(cp)) last = i;
  }
  return s.substr(0, last);
}

// A reader over bytes followed by another reader.
class ChainReader : public net::Reader {
 public:
  ChainReader(std::string first, std::unique_ptr<net::Reader> then) : first_(std::move(first)), then_(std::move(then)) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (pos_ < first_.size()) {
      std::size_t k = std::min(n, first_.size() - pos_);
      std::memcpy(buf, first_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return then_->read(buf, n);
  }
  void cancel() override { then_->cancel(); }
  std::optional<std::size_t> read_ready(char* buf, std::size_t n) override {
    if (pos_ < first_.size()) return read(buf, n);
    return then_->read_ready(buf, n);
  }
  std::optional<std::size_t> read_into(net::Sink& sink, std::size_t n) override {
    if (pos_ < first_.size()) {
      std::size_t k = std::min(n, first_.size() - pos_);
      sink.put(first_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return then_->read_into(sink, n);
  }

 private:
  std::string first_;
  std::size_t pos_ = 0;
  std::unique_ptr<net::Reader> then_;
};

net::Headers fixed_headers() {
  return {header("Cache-Control", "no-store"), header("Content-Security-Policy", "sandbox; default-src 'none'"),
          header("X-Content-Type-Options", "nosniff")};
}

// Adds the header unless its value cannot be carried (not printable ASCII): then it is left out.
void add_copied(net::Headers& h, std::string_view name, const std::optional<std::string>& value) {
  if (!value) return;
  try {
    h.push_back(header(name, *value));
  } catch (const std::logic_error&) {
  }
}

void answer_from_memory(net::RequestPtr request, const std::string& url, const std::string& range,
                        const ends::Ends& entry, ends::RangeAnswer answer) {
  net::Headers h = fixed_headers();
  add_copied(h, "Content-Type", entry.content_type);
  h.push_back(header("Accept-Ranges", "bytes"));
  h.push_back(header("Content-Range", "bytes " + std::to_string(answer.start) + "-" + std::to_string(answer.end) + "/" +
                                          std::to_string(entry.total)));
  std::unique_ptr<net::Reader> body;
  if (answer.kind == ends::RangeAnswer::Kind::Full) {
    body = std::make_unique<net::BytesReader>(std::move(answer.bytes));
  } else {
    auto later = std::make_unique<Later>(url, "bytes=" + std::to_string(answer.head_length) + "-" + std::to_string(answer.end));
    body = std::make_unique<ChainReader>(std::move(answer.bytes), std::move(later));
  }
  log_line("helper: media from memory " + redact_url(url) + " range=" + range);
  request->respond(206, h, std::move(body), answer.end - answer.start + 1);
}

// Always with a decimal point: the window's toolkit may have set a numeric locale that writes a comma.
std::string one_decimal(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return ec == std::errc() ? std::string(buf, end) : std::string("0.0");
}

}  // namespace

std::string proxied_url(const net::Url& base, std::string_view proxy_path, std::string_view text) {
  auto resolved = net::Url::parse(trim(text), base);
  if (!resolved) return std::string(text);
  return std::string(proxy_path) + "?url=" + net::form_urlencode(resolved->href());
}

std::string rewrite_playlist_line(std::string_view line, const net::Url& base, std::string_view proxy_path) {
  std::string_view rest = trim_start(line);
  if (rest.empty()) return std::string(line);
  if (rest.front() != '#') return proxied_url(base, proxy_path, trim(line));
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto at = line.find("URI=\"", pos);
    if (at == std::string_view::npos) {
      out.append(line.substr(pos));
      break;
    }
    std::size_t value_start = at + 5;
    out.append(line.substr(pos, value_start - pos));
    auto close = line.find('"', value_start);
    if (close == std::string_view::npos) {
      out.append(line.substr(value_start));
      break;
    }
    out.append(proxied_url(base, proxy_path, line.substr(value_start, close - value_start)));
    out.push_back('"');
    pos = close + 1;
  }
  return out;
}

std::string rewrite_playlist(std::string_view text, std::string_view final_url, std::string_view proxy_path) {
  auto base = net::Url::parse(final_url);
  if (!base) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    if (!first) out.push_back('\n');
    first = false;
    out.append(rewrite_playlist_line(line, *base, proxy_path));
  }
  return out;
}

CountedBody::~CountedBody() {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  log_line("helper: media done " + label_ + " | sent " + one_decimal(static_cast<double>(total_) / 1e6) + " MB in " +
           one_decimal(secs) + " s");
}

std::size_t CountedBody::read(char* buf, std::size_t n) {
  std::size_t k = inner_->read(buf, n);
  total_ += k;
  return k;
}

std::optional<std::size_t> CountedBody::read_ready(char* buf, std::size_t n) {
  auto k = inner_->read_ready(buf, n);
  if (k) total_ += *k;
  return k;
}

std::optional<std::size_t> CountedBody::read_into(net::Sink& sink, std::size_t n) {
  auto k = inner_->read_into(sink, n);
  if (k) total_ += *k;
  return k;
}

void serve_proxy(const std::string& proxy_path, net::RequestPtr request, const std::string& url) {
  std::optional<std::string> target = net::target_query_param(url, "url");
  if (!target || !(target->rfind("http://", 0) == 0 || target->rfind("https://", 0) == 0)) {
    respond_text(std::move(request), 400, "Missing or invalid url");
    return;
  }
  const std::string& provider_url = *target;
  std::optional<std::string> range = request->header("Range");

  if (range) {
    if (auto entry = ends::lookup(provider_url)) {
      auto answer = ends::answer_range(*entry, *range);
      if (answer.kind != ends::RangeAnswer::Kind::None) {
        answer_from_memory(std::move(request), provider_url, *range, *entry, std::move(answer));
        return;
      }
    }
  }

  for (const char* marker : {"/live/", "/movie/", "/series/", "/timeshift/"}) {
    if (provider_url.find(marker) != std::string::npos) {
      convert::clear_sessions();
      break;
    }
  }

  auto started = std::chrono::steady_clock::now();
  bool via_cached_redirect = gate::cached_redirect(provider_url).has_value();
  gate::FetchResult result = gate::fetch_upstream(provider_url, range);
  if (result.kind == gate::FetchResult::Kind::TransportError) {
    log_line("helper: could not reach " + redact_url(provider_url) + ": " + result.error);
    respond_text(std::move(request), 502, "Could not reach the server: " + result.error);
    return;
  }
  gate::Response& res = *result.response;
  if (res.status >= 400) log_line("helper: " + std::to_string(res.status) + " from " + redact_url(provider_url));

  net::Headers h = fixed_headers();
  for (const char* name : {"Content-Type", "Content-Range", "Accept-Ranges", "Last-Modified"}) add_copied(h, name, res.header(name));

  std::string type = lower_ascii(res.header("Content-Type").value_or(""));
  std::string final_path;
  if (auto f = net::Url::parse(res.final_url)) final_path = lower_ascii(f->path());

  if ((type.find("mpegurl") != std::string::npos || final_path.ends_with(".m3u8")) && res.status >= 200 && res.status <= 299) {
    std::string bytes;
    char buf[64 * 1024];
    try {
      while (bytes.size() < kPlaylistLimit) {
        std::size_t n = res.body->read(buf, std::min(sizeof buf, kPlaylistLimit - bytes.size()));
        if (n == 0) break;
        bytes.append(buf, n);
      }
    } catch (const std::exception&) {
      // a read error ends the reading; what was read is kept
    }
    res.body.reset();
    std::string text = utf8_lossy(bytes);
    if (trim_start(text).rfind("#EXTM3U", 0) == 0) text = rewrite_playlist(text, res.final_url, proxy_path);
    std::uint64_t len = text.size();
    request->respond(res.status, h, std::make_unique<net::BytesReader>(std::move(text)), len);
    return;
  }

  std::optional<std::uint64_t> length;
  if (!res.header("content-encoding")) {
    if (auto cl = res.header("content-length")) length = parse_u64(*cl);
  }
  bool media = type.rfind("video/", 0) == 0 || type.find("octet-stream") != std::string::npos;
  for (const char* ext : {".mp4", ".mkv", ".avi", ".mov", ".m4v", ".ts"})
    if (final_path.ends_with(ext)) media = true;
  if (!media) {
    request->respond(res.status, h, std::move(res.body), length);
    return;
  }

  std::string how;
  if (via_cached_redirect) how = ", via cached redirect";
  else if (res.final_url != provider_url) how = ", redirected";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::string size = length ? std::to_string(*length / 1000000) + " MB" : "length unknown";
  std::string label = redact_url(provider_url) + " range=" + range.value_or("none") + " -> " + std::to_string(res.status) +
                      " " + size + how + " in " + std::to_string(ms) + " ms";
  log_line("helper: media " + label);
  request->respond(res.status, h, std::make_unique<CountedBody>(label, std::move(res.body)), length);
}

}  // namespace server
