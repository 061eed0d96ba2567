// The range proxy: memory answers from the file-ends cache, everything else through the upstream client, HLS
// playlists rewritten so that every entry comes back through the same route, media bodies counted and logged.
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/context.h"
#include "base/log.h"
#include "base/provider_paths.h"
#include "convert/sessions.h"
#include "ends/ends.h"
#include "gate/gate.h"
#include "net/text.h"
#include "server/proxy.h"

namespace server {

namespace {

constexpr std::size_t kPlaylistLimit = 64 * 1024 * 1024;

using base::log_line;
using base::redact_url;
using net::lower_ascii;
using net::parse_u64;
using net::trim_unicode;
using net::trim_unicode_start;
using net::utf8_lossy;

// A reader over bytes followed by another reader.
class ChainReader : public net::Reader {
 public:
  ChainReader(std::string first, std::unique_ptr<net::Reader> then)
      : first_(std::move(first)), then_(std::move(then)) {}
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
  return {base::header("Cache-Control", "no-store"),
          base::header("Content-Security-Policy", "sandbox; default-src 'none'"),
          base::header("X-Content-Type-Options", "nosniff")};
}

// Adds the header unless its value cannot be carried (not printable ASCII): then it is left out.
void add_copied(net::Headers& h, std::string_view name, const std::optional<std::string>& value) {
  if (!value) return;
  if (auto copied = base::header_if_valid(name, *value)) h.push_back(std::move(*copied));
}

void answer_from_memory(net::RequestPtr request, const net::Url& url, const std::string& range, const ends::Ends& entry,
                        ends::RangeAnswer answer) {
  net::Headers h = fixed_headers();
  add_copied(h, "Content-Type", entry.content_type);
  h.push_back(base::header("Accept-Ranges", "bytes"));
  h.push_back(base::header("Content-Range", "bytes " + std::to_string(answer.start) + "-" + std::to_string(answer.end) +
                                                "/" + std::to_string(entry.total)));
  std::unique_ptr<net::Reader> body;
  if (answer.kind == ends::RangeAnswer::Kind::Full) {
    body = std::make_unique<net::BytesReader>(std::move(answer.bytes));
  } else {
    auto later = std::make_unique<gate::Later>(
        url, "bytes=" + std::to_string(answer.head_length) + "-" + std::to_string(answer.end));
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
  auto resolved = net::Url::parse(trim_unicode(text), base);
  if (!resolved) return std::string(text);
  return std::string(proxy_path) + "?url=" + net::form_urlencode(resolved->href());
}

std::string rewrite_playlist_line(std::string_view line, const net::Url& base, std::string_view proxy_path) {
  std::string_view rest = trim_unicode_start(line);
  if (rest.empty()) return std::string(line);
  if (rest.front() != '#') return proxied_url(base, proxy_path, trim_unicode(line));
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

void serve_proxy(const base::HelperContext& context, net::RequestPtr request) {
  const std::optional<net::Url> provider_url = net::target_http_url(request->target(), "url");
  if (!provider_url) return base::respond_text(std::move(request), 400, "Missing or invalid url");
  const std::string proxy_path = context.route_path("proxy");
  std::optional<std::string> range = request->header("Range");

  if (range) {
    if (auto entry = ends::lookup(*provider_url)) {
      auto answer = ends::answer_range(*entry, *range);
      if (answer.kind != ends::RangeAnswer::Kind::None) {
        answer_from_memory(std::move(request), *provider_url, *range, *entry, std::move(answer));
        return;
      }
    }
  }

  const std::string href = provider_url->href();
  if (base::has_provider_path_word(href)) convert::clear_sessions();

  auto started = std::chrono::steady_clock::now();
  bool via_cached_redirect = gate::cached_redirect(*provider_url).has_value();
  auto result = gate::fetch_upstream(*provider_url, range);
  if (!result) {
    const std::string& why = result.error().message;
    log_line("helper: could not reach " + redact_url(*provider_url) + ": " + why);
    return base::respond_text(std::move(request), 502, "Could not reach the server: " + why);
  }
  gate::Response& res = *result;
  if (res.status >= 400) log_line("helper: " + std::to_string(res.status) + " from " + redact_url(*provider_url));

  net::Headers h = fixed_headers();
  for (const char* name : {"Content-Type", "Content-Range", "Accept-Ranges", "Last-Modified"})
    add_copied(h, name, res.header(name));

  std::string type = lower_ascii(res.header("Content-Type").value_or(""));
  std::string final_path;
  if (auto f = net::Url::parse(res.final_url)) final_path = lower_ascii(f->path());

  if ((type.find("mpegurl") != std::string::npos || final_path.ends_with(".m3u8")) && res.status >= 200 &&
      res.status <= 299) {
    // A read error ends the reading; what was read is kept.
    std::string text = utf8_lossy(net::read_up_to(*res.body, kPlaylistLimit).bytes);
    res.body.reset();
    if (trim_unicode_start(text).starts_with("#EXTM3U")) text = rewrite_playlist(text, res.final_url, proxy_path);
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
  if (via_cached_redirect)
    how = ", via cached redirect";
  else if (res.final_url != href)
    how = ", redirected";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::string size = length ? std::to_string(*length / 1000000) + " MB" : "length unknown";
  std::string label = redact_url(*provider_url) + " range=" + range.value_or("none") + " -> " +
                      std::to_string(res.status) + " " + size + how + " in " + std::to_string(ms) + " ms";
  log_line("helper: media " + label);
  request->respond(res.status, h, std::make_unique<CountedBody>(label, std::move(res.body)), length);
}

}  // namespace server
