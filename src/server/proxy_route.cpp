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
#include "net/client.h"
#include "net/text.h"
#include "remux/remux.h"
#include "server/proxy.h"

namespace server {

namespace {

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

namespace {

// What one playlist may become: entries whose absolute address is longer than kMaxEntryAddress, more than
// kMaxLines lines, or more than kMaxOutput bytes (or more than kMaxGrowth times what was read, plus kGrowthSlack)
// end the rewriting. A playlist whose rewritten form stays within kHeldOutput is answered whole, with its length;
// a longer one is sent in pieces as it is read.
constexpr std::size_t kMaxEntryAddress = 8 * 1024;
constexpr std::size_t kMaxLines = 1'000'000;
constexpr std::size_t kMaxLineBytes = 1024 * 1024;
constexpr std::uint64_t kMaxOutput = 128ull * 1024 * 1024;
constexpr std::uint64_t kMaxGrowth = 16;
constexpr std::uint64_t kGrowthSlack = 16ull * 1024 * 1024;
constexpr std::size_t kHeldOutput = 1024 * 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// proxied_url, or nullopt when the absolute address is longer than `limit`.
std::optional<std::string> proxied_bounded(const net::Url& base, std::string_view proxy_path, std::string_view text,
                                           std::size_t limit) {
  auto resolved = net::Url::parse(trim_unicode(text), base);
  if (!resolved) return std::string(text);
  std::string href = resolved->href();
  if (href.size() > limit) return std::nullopt;
  return std::string(proxy_path) + "?url=" + net::form_urlencode(href);
}

// rewrite_playlist_line, or nullopt when an entry's absolute address is longer than `limit`.
std::optional<std::string> rewrite_line_bounded(std::string_view line, const net::Url& base,
                                                std::string_view proxy_path, std::size_t limit) {
  std::string_view rest = trim_unicode_start(line);
  if (rest.empty()) return std::string(line);
  if (rest.front() != '#') return proxied_bounded(base, proxy_path, trim_unicode(line), limit);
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
    auto value = proxied_bounded(base, proxy_path, line.substr(value_start, close - value_start), limit);
    if (!value) return std::nullopt;
    out.append(*value);
    out.push_back('"');
    pos = close + 1;
  }
  return out;
}

}  // namespace

std::string proxied_url(const net::Url& base, std::string_view proxy_path, std::string_view text) {
  return *proxied_bounded(base, proxy_path, text, SIZE_MAX);
}

std::string rewrite_playlist_line(std::string_view line, const net::Url& base, std::string_view proxy_path) {
  return *rewrite_line_bounded(line, base, proxy_path, SIZE_MAX);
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

PlaylistRewriter::PlaylistRewriter(std::unique_ptr<net::Reader> body, std::string_view final_url,
                                   std::string proxy_path)
    : body_(std::move(body)), base_(net::Url::parse(final_url)), proxy_path_(std::move(proxy_path)) {}

bool PlaylistRewriter::read_more() {
  if (input_ended_) return false;
  char buf[64 * 1024];
  const std::uint64_t left = kPlaylistLimit - read_;
  if (left == 0) {
    input_ended_ = true;
    return false;
  }
  std::size_t n = 0;
  try {
    n = body_->read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, left)));
  } catch (const std::exception&) {
    n = 0;  // a read error ends the reading; what was read is kept
  }
  if (n == 0) {
    input_ended_ = true;
    return false;
  }
  read_ += n;
  pending_.erase(0, start_);  // the lines taken already go, once per read
  scanned_ -= start_;
  start_ = 0;
  pending_.append(buf, n);
  return true;
}

bool PlaylistRewriter::decide() {
  // The decision needs the start of the text: the first characters after leading white space (and a byte-order
  // mark), or the end of the input.
  for (;;) {
    std::string_view start = pending_;
    if (start.starts_with(kByteOrderMark)) start.remove_prefix(kByteOrderMark.size());
    const std::string text = utf8_lossy(start.substr(0, std::min<std::size_t>(start.size(), kMaxLineBytes)));
    const std::string_view trimmed = trim_unicode_start(text);
    if (trimmed.size() >= 7 || input_ended_ || pending_.size() >= kMaxLineBytes) {
      rewriting_ = base_ && trimmed.starts_with("#EXTM3U");
      if (rewriting_ && std::string_view(pending_).starts_with(kByteOrderMark)) {
        pending_.erase(0, kByteOrderMark.size());
        bom_ = true;
      }
      decided_ = true;
      return true;
    }
    if (!read_more()) continue;  // the end: decided on the next turn
  }
}

PlaylistRewriter::Step PlaylistRewriter::produce(std::string& out, std::size_t want) {
  if (!decided_) decide();
  if (bom_) {
    out.append(kByteOrderMark);
    bom_ = false;
  }
  if (!rewriting_) return pass_on(out, want);
  const std::size_t target = out.size() + want;
  while (out.size() < target) {
    if (done_) return Step::End;
    std::size_t nl = pending_.find('\n', std::max(scanned_, start_));
    if (nl == std::string::npos) {
      scanned_ = pending_.size();
      if (read_more()) {
        if (pending_.size() - start_ > kMaxLineBytes) return fail("a line longer than 1 MiB");
        continue;
      }
      // The end of the input: the last line without a line feed is taken whole.
      done_ = true;
      if (start_ < pending_.size()) {
        if (auto r = put_line(out, std::string_view(pending_).substr(start_), false); r != Step::More) return r;
      }
      pending_.clear();
      start_ = scanned_ = 0;
      return Step::End;
    }
    const std::size_t from = start_;
    start_ = scanned_ = nl + 1;
    if (auto r = put_line(out, std::string_view(pending_).substr(from, nl + 1 - from), true); r != Step::More) return r;
  }
  return Step::More;
}

// Text that is not a playlist goes out as it is read, however long its lines: only a UTF-8 sequence left unfinished
// by a read waits for the next one.
PlaylistRewriter::Step PlaylistRewriter::pass_on(std::string& out, std::size_t want) {
  const std::size_t target = out.size() + want;
  while (out.size() < target) {
    if (done_) return Step::End;
    const std::string_view rest = std::string_view(pending_).substr(start_);
    const std::size_t n = input_ended_ ? rest.size() : net::utf8_decodable_length(rest);
    if (n > 0) {
      const std::size_t before = out.size();
      out += utf8_lossy(rest.substr(0, n));
      start_ = scanned_ = start_ + n;
      written_ += out.size() - before;
      if (written_ > kMaxOutput) return fail("more than 128 MiB");
      continue;
    }
    if (input_ended_) {
      done_ = true;
      pending_.clear();
      start_ = scanned_ = 0;
      return Step::End;
    }
    read_more();  // at the end of the input, what was held back goes out on the next turn
  }
  return Step::More;
}

PlaylistRewriter::Step PlaylistRewriter::put_line(std::string& out, std::string_view bytes, bool ended) {
  const std::size_t before = out.size();
  if (ended) {
    bytes.remove_suffix(1);
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  }
  if (++lines_ > kMaxLines) return fail("more than 1,000,000 lines");
  auto line = rewrite_line_bounded(utf8_lossy(bytes), *base_, proxy_path_, kMaxEntryAddress);
  if (!line) return fail("an entry address longer than 8 KiB");
  if (lines_ > 1) out.push_back('\n');
  out += *line;
  written_ += out.size() - before;
  if (written_ > kMaxOutput) return fail("more than 128 MiB");
  if (written_ > kMaxGrowth * read_ + kGrowthSlack) return fail("more than 16 times its own size");
  return Step::More;
}

PlaylistRewriter::Step PlaylistRewriter::fail(std::string why) {
  failure_ = std::move(why);
  done_ = true;
  return Step::TooLarge;
}

namespace {

// The rest of a long rewritten playlist, after the part already held: rewritten as it is read.
class RewrittenBody : public net::Reader {
 public:
  RewrittenBody(std::string held, std::unique_ptr<PlaylistRewriter> rewriter, std::string address)
      : out_(std::move(held)), rewriter_(std::move(rewriter)), address_(std::move(address)) {}
  std::size_t read(char* buf, std::size_t n) override {
    while (pos_ == out_.size()) {
      if (ended_) return 0;
      out_.clear();
      pos_ = 0;
      auto step = rewriter_->produce(out_, 64 * 1024);
      if (step == PlaylistRewriter::Step::TooLarge) {
        log_line("helper: playlist " + address_ + " cut: " + rewriter_->failure());
        throw net::ReadError("playlist too large");
      }
      if (step == PlaylistRewriter::Step::End) ended_ = true;
    }
    std::size_t k = std::min(n, out_.size() - pos_);
    std::memcpy(buf, out_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void cancel() override { rewriter_->cancel(); }

 private:
  std::string out_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  std::unique_ptr<PlaylistRewriter> rewriter_;
  std::string address_;
};

// The proxy's part of ffmpeg's byte bound: what goes out on an alias of a run counts until the run's first output;
// beyond the bound the body ends.
class AliasBudgetBody : public net::Reader {
 public:
  AliasBudgetBody(std::unique_ptr<net::Reader> inner, std::shared_ptr<remux::InputAlias> alias)
      : inner_(std::move(inner)), alias_(std::move(alias)) {}
  std::size_t read(char* buf, std::size_t n) override { return count(inner_->read(buf, n)); }
  void cancel() override { inner_->cancel(); }
  std::optional<std::size_t> read_ready(char* buf, std::size_t n) override {
    auto k = inner_->read_ready(buf, n);
    if (k) count(*k);
    return k;
  }
  // Straight from the provider's buffer once nothing is counted any more.
  std::optional<std::size_t> read_into(net::Sink& sink, std::size_t n) override {
    if (!alias_->output_started) return std::nullopt;
    return inner_->read_into(sink, n);
  }

 private:
  std::size_t count(std::size_t k) {
    if (alias_->output_started) return k;
    alias_->bytes_before_output += k;
    if (alias_->over_budget()) throw net::ReadError("read too much before its first output");
    return k;
  }
  std::unique_ptr<net::Reader> inner_;
  std::shared_ptr<remux::InputAlias> alias_;
};

}  // namespace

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
  std::optional<net::Url> provider_url = net::target_http_url(request->target(), "url");
  // ffmpeg's requests name the film by its run's alias (remux::InputAlias), which lives as long as the run.
  std::shared_ptr<remux::InputAlias> alias;
  if (!provider_url) {
    if (auto id = net::target_query_param(request->target(), remux::kAliasKey))
      if ((alias = remux::find_input_alias(*id))) provider_url = alias->url;
  }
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
  // Until the answer starts, a page that leaves ends the provider transfer (a provider that trickles its head
  // would otherwise hold it, and this thread, for as long as it likes).
  std::optional<net::AbandonWatch> watch;
  watch.emplace([&request] { return request->client_gone(); });
  auto result = gate::fetch_upstream(*provider_url, range);
  if (!result && request->client_gone()) return;  // nobody to answer
  if (!result) {
    const std::string& why = result.error().message;
    log_line("helper: could not reach " + redact_url(*provider_url) + ": " + why);
    return base::respond_text(std::move(request), 502, "Could not reach the server: " + why);
  }
  gate::Response& res = *result;
  if (res.status == 101 || res.status < 100 || res.status > 599) {
    // Not an answer the page could be given: a switch of protocols it never asked for, or no HTTP status at all.
    log_line("helper: status " + std::to_string(res.status) + " from " + redact_url(*provider_url));
    request->limit_write_time();
    return base::respond_text(
        std::move(request), 502,
        "The server answered with status " + std::to_string(res.status) + ", which is not a valid answer.");
  }
  if (res.status >= 400) log_line("helper: " + std::to_string(res.status) + " from " + redact_url(*provider_url));
  if (alias) res.body = std::make_unique<AliasBudgetBody>(std::move(res.body), alias);

  net::Headers h = fixed_headers();
  for (const char* name : {"Content-Type", "Content-Range", "Accept-Ranges", "Last-Modified"})
    add_copied(h, name, res.header(name));

  std::string type = lower_ascii(res.header("Content-Type").value_or(""));
  std::string final_path;
  if (auto f = net::Url::parse(res.final_url)) final_path = lower_ascii(f->path());

  if ((type.find("mpegurl") != std::string::npos || final_path.ends_with(".m3u8")) && res.status >= 200 &&
      res.status <= 299) {
    // Rewritten as it is read (a read error ends the reading; what was read is kept). A playlist whose rewritten
    // form is short is answered whole with its length; a longer one goes out in pieces.
    auto rewriter = std::make_unique<PlaylistRewriter>(std::move(res.body), res.final_url, proxy_path);
    std::string held;
    auto step = rewriter->produce(held, kHeldOutput);
    watch.reset();  // from here the answer's own watch of the client takes over
    if (step != PlaylistRewriter::Step::TooLarge && request->client_gone()) return;
    request->limit_write_time();
    if (step == PlaylistRewriter::Step::TooLarge) {
      log_line("helper: playlist " + redact_url(*provider_url) + " refused: " + rewriter->failure());
      return base::respond_text(std::move(request), 502,
                                "The playlist is too large to be passed on (" + rewriter->failure() + ").");
    }
    if (step == PlaylistRewriter::Step::End) {
      rewriter.reset();
      std::uint64_t len = held.size();
      request->respond(res.status, h, std::make_unique<net::BytesReader>(std::move(held)), len);
      return;
    }
    request->respond(res.status, h,
                     std::make_unique<RewrittenBody>(std::move(held), std::move(rewriter), redact_url(*provider_url)),
                     std::nullopt);
    return;
  }

  watch.reset();  // from here the answer's own watch of the client takes over
  std::optional<std::uint64_t> length;
  if (!res.header("content-encoding")) {
    if (auto cl = res.header("content-length")) length = parse_u64(*cl);
  }
  bool media = type.rfind("video/", 0) == 0 || type.find("octet-stream") != std::string::npos;
  for (const char* ext : {".mp4", ".mkv", ".avi", ".mov", ".m4v", ".ts"})
    if (final_path.ends_with(ext)) media = true;
  if (!media) {
    request->limit_write_time();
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
