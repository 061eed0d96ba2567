// Every request to a provider: the request gate (spacing and slow-down for stream files), the redirect memory,
// the two client agents, and the deferred range reader Later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/client.h"
#include "net/http.h"
#include "net/url.h"

namespace gate {

// A provider's answer as the callers use it: any status; the body is decoded when gzip-encoded, the headers stay as
// sent. A failure to get an answer at all is a Transport error.
using Response = net::ClientResponse;

// An answer of status 400 or above as a refusal: "<final URL>: status code <n>" [+ " (redirected from <URL
// asked for>)"]; nullopt below 400.
std::optional<base::Error> status_error(const Response& response);

// Whether the gate treats the address as a provider stream file.
bool is_stream_path(const net::Url& url);

// One GET through the gate: `gate_url` is judged (the address the page asked for), `fetch_url` is sent. Media
// (stream files, HLS segments) and ranges are asked for with "Accept-Encoding: identity", anything else gzip.
base::Result<Response> gated_get(const net::Url& gate_url, const std::optional<std::string>& range,
                                 const net::Url& fetch_url);

// The only way to the provider: the remembered final URL first, then the address itself. `url` is http(s).
base::Result<Response> fetch_upstream(const net::Url& url, const std::optional<std::string>& range);

// The final URL remembered for `url` from a redirect less than 300 s ago.
std::optional<net::Url> cached_redirect(const net::Url& url);

// The two process-wide agents (created on first use).
net::Agent& upstream_agent();
net::Agent& demo_agent();

// Forgets every slot, the cool-down and every remembered redirect.
void reset_for_test();
// Replaces the upstream agent's settings (user agent "Harborview/0.1" is kept unless overridden).
void set_upstream_settings_for_test(net::ClientSettings settings);

// A reader over the rest of a ranged provider body, fetched only when first read (and only a 206 is accepted).
class Later : public net::Reader {
 public:
  Later(net::Url url, std::string range) : url_(std::move(url)), range_(std::move(range)) {}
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

  const net::Url& url() const { return url_; }
  const std::string& range() const { return range_; }

 private:
  net::Url url_;
  std::string range_;
  std::mutex mu_;  // guards reader_ and cancelled_ between read and cancel
  bool cancelled_ = false;
  std::unique_ptr<net::Reader> reader_;
};

}  // namespace gate
