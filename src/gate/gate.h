// Every request to a provider: the request gate (spacing and slow-down for stream files), the redirect memory,
// the two client agents, and the deferred range reader server::Later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/client.h"
#include "net/http.h"

namespace gate {

// A provider response as the callers use it. The body is decoded when gzip-encoded; the headers stay as sent.
struct Response {
  std::uint16_t status = 0;
  net::Headers headers;
  std::string final_url;  // after the redirects that were followed
  std::unique_ptr<net::Reader> body;

  // First value of the header (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// The outcome of gated_get and fetch_upstream.
struct FetchResult {
  enum class Kind { Answer, StatusError, TransportError };
  Kind kind = Kind::TransportError;
  std::optional<Response> response;  // for Answer (status < 400) and StatusError (status >= 400)
  // StatusError: "<final URL>: status code <n>" [+ " (redirected from <first URL>)"]; TransportError: the client's text.
  std::string error;

  bool ok() const { return kind == Kind::Answer; }
};

// Whether the gate treats the address as a provider stream file.
bool is_stream_path(std::string_view url);

// One GET through the gate: `gate_url` is judged (the address the page asked for), `fetch_url` is sent.
FetchResult gated_get(const std::string& gate_url, const std::optional<std::string>& range, const std::string& fetch_url);

// The only way to the provider: the remembered final URL first, then the address itself. `url` is absolute http(s).
FetchResult fetch_upstream(const std::string& url, const std::optional<std::string>& range);

// The final URL remembered for `url` from a redirect less than 300 s ago.
std::optional<std::string> cached_redirect(const std::string& url);

// The two process-wide agents (created on first use).
net::Agent& upstream_agent();
net::Agent& demo_agent();

// The clock of the gate and the redirect memory. Tests replace it so that nothing waits for real.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};
void set_clock_for_test(Clock clock);  // an empty Clock restores the real one
// Forgets every slot, the cool-down and every remembered redirect.
void reset_for_test();
// Replaces the upstream agent's settings (user agent "Harborview/0.1" is kept unless overridden).
void set_upstream_settings_for_test(net::ClientSettings settings);

}  // namespace gate

namespace server {

// A reader over the rest of a ranged provider body, fetched only when first read (and only a 206 is accepted).
class Later : public net::Reader {
 public:
  Later(std::string url, std::string range) : url_(std::move(url)), range_(std::move(range)) {}
  // Throws net::ReadError with the fetch error's text, or "status <n>" for an answer other than 206.
  std::size_t read(char* buf, std::size_t n) override;
  // Before the fetch: it is never made (the read throws). During it: the body's reads end.
  void cancel() override;
  // Once open, the provider's bytes go straight on (see net::Reader); before that, `read` opens it.
  std::optional<std::size_t> read_into(net::Sink& sink, std::size_t n) override {
    net::Reader* reader = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_) throw net::ReadError("cancelled");
      reader = reader_.get();
    }
    if (!reader) return std::nullopt;
    return reader->read_into(sink, n);
  }

  const std::string& url() const { return url_; }
  const std::string& range() const { return range_; }

 private:
  std::string url_;
  std::string range_;
  std::mutex mu_;  // guards reader_ and cancelled_ between read and cancel
  bool cancelled_ = false;
  std::unique_ptr<net::Reader> reader_;
};

}  // namespace server
