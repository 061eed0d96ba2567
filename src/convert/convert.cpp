// The convert route: query, fresh conversion or continuation of a parked converter, the streamed answer.
#include "convert/convert.h"

#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>

#include "base/log.h"
#include "convert/converter.h"
#include "convert/sessions.h"
#include "ends/ends.h"
#include "media/reader.h"
#include "net/text.h"
#include "net/url.h"
#include "remux/remux.h"

namespace convert {
namespace {

// std::to_chars ignores the locale, so the decimal separator is a point in the X-Duration header
// and in the log: 5400.5 with 3 decimals gives "5400.500". A value that does not fit the buffer
// gives an empty string.
std::string format_fixed(double v, int decimals) {
  char buf[512];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

// The query is cut off first, so an ending inside it does not count: "/movie/a/b/7.MKV?x=1"
// passes, "/page?f=a.mkv" does not.
bool has_film_ending(std::string_view url) {
  std::string s(url.substr(0, url.find('?')));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s.ends_with(".mkv") || is_mp4_url(s);
}

// Checks no more than the scheme, in lower case; net::http_url still has to accept the rest.
bool valid_url_text(const std::string& s) {
  return (s.size() >= 7 && s.starts_with("http://")) || (s.size() > 7 && s.starts_with("https://"));
}

void respond_stream(net::RequestPtr request, ConverterPtr converter) {
  net::Headers headers = {
      base::header("Content-Type", "video/mp4"),
      base::header("Cache-Control", "no-store"),
      base::header("X-Codecs", converter->codecs),
      base::header("Access-Control-Expose-Headers", "X-Codecs, X-Duration, X-Tracks, X-Session"),
      base::header("X-Tracks", net::form_urlencode(converter->tracks_json)),
      base::header("X-Session", converter->session),
  };
  if (converter->duration) headers.push_back(base::header("X-Duration", format_fixed(*converter->duration, 3)));
  // The body shares this slot. When a stopped piece ends, Stretch moves the converter out and
  // parks it, so the drop below gets an empty pointer and does nothing; otherwise that drop
  // decides between parking and deleting.
  auto slot = std::make_shared<ConverterPtr>(std::move(converter));
  // A page that leaves while the converter waits for the provider ends the conversion (the answer is cut).
  const PageWatch watch([r = request.get()] { return r->client_gone(); });
  const bool sent_whole = request->respond(200, headers, std::make_unique<Stretch>(slot), std::nullopt);
  Stretch::drop(std::move(*slot), sent_whole);
}

}  // namespace

void serve_convert(const base::HelperContext&, net::RequestPtr request) {
  const auto parsed = net::parse_target(request->target());
  const auto url_text = net::query_value(parsed, "url");
  const auto film = url_text && valid_url_text(*url_text) ? net::http_url(url_text) : std::nullopt;
  if (!film) return base::respond_text(std::move(request), 400, "Missing or invalid url");
  const std::string& url = *url_text;
  if (!has_film_ending(url))
    return base::respond_text(std::move(request), 415, "This video can't be converted on this device.");

  const double t = remux::parse_start_time(net::query_value(parsed, "t")).value_or(0.0);
  const auto u64_of = [&](std::string_view key) -> std::optional<std::uint64_t> {
    auto text = net::query_value(parsed, key);
    return text ? net::parse_u64(*text) : std::nullopt;
  };
  const std::uint64_t a = u64_of("a").value_or(0);
  const std::optional<std::uint64_t> s = u64_of("s");
  const std::uint8_t snd = remux::sound_mask(net::query_value(parsed, "snd"));
  std::optional<double> d = remux::parse_start_time(net::query_value(parsed, "d"));
  // Written as a negation so that NaN is dropped along with zero and negative lengths; the
  // conversion then has no stop.
  if (d && !(*d > 0)) d.reset();
  const auto next = net::query_value(parsed, "next");

  if (next) {
    if (auto parked = take_session(*next)) {
      ConverterPtr c(parked->release());
      // A parked converter for another address is deleted when this block ends, and the request
      // goes on as a fresh conversion.
      if (c->url == url) {
        c->stopped = false;
        c->done = false;
        c->failed = false;
        // The new end counts from the old stop, not from the key frame where the last piece really
        // ended, so the pieces do not drift. With ticks of 1,000,000 ns, d = 10 adds 10000: a stop
        // of 70000 becomes 80000.
        if (d && c->stop) {
          const std::int64_t more = media::saturate_i64(*d * 1e9 / static_cast<double>(c->tick_ns));
          // The room left is tested before adding, because signed overflow is undefined.
          c->stop = *c->stop > 0 && more > INT64_MAX - *c->stop ? INT64_MAX : *c->stop + more;
        } else {
          c->stop.reset();
        }
        // The next answer is a new MP4 stream for the page and has to begin with the init segment
        // again.
        c->restart_output();
        return respond_stream(std::move(request), std::move(c));
      }
    }
  }

  clear_sessions();
  const bool in_memory = ends::wait_ready(*film, std::chrono::seconds(1));
  // Taken after wait_ready, so the logged "ready in" time leaves that wait out.
  const auto started = std::chrono::steady_clock::now();
  auto source = std::make_shared<Net>(*film);
  // The lambda limits this watch to the start; respond_stream sets its own for the answer.
  auto result = [&] {
    const PageWatch watch([r = request.get()] { return r->client_gone(); });
    return Converter::start(source, url, t, d, a, s, snd);
  }();
  const std::string address = base::redact_url(*film);
  if (auto* refusal = std::get_if<Refusal>(&result)) {
    base::log_line("convert: " + address + " refused: " + refusal->detail);
    return base::respond_text(std::move(request), 415, refusal->message);
  }
  auto c = std::move(std::get<ConverterPtr>(result));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  base::log_line("convert: " + address + " from " + format_fixed(t, 0) + " s, " + c->codecs + ", ready in " +
                 std::to_string(ms) + " ms (" + c->summary + ")" + (in_memory ? "" : ", ends not in memory"));
  respond_stream(std::move(request), std::move(c));
}

}  // namespace convert
