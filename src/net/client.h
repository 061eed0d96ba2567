// The blocking HTTP/1.1 client used for every request to a provider (and the dev-server forwarder), on libcurl.
//
// An Agent holds its settings and a pool of idle connections shared by all threads. `get` returns as soon as the
// final response's head has arrived (redirects followed up to the agent's limit); the body is then pulled by the
// caller through a net::Reader, which holds only the piece being passed on: a caller that reads slowly slows the
// transfer from the server instead of filling memory. Gzip bodies are decoded as they are read, so a paused reader
// holds encoded bytes only (a gzip body may grow a thousandfold); the headers stay as sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http.h"
#include "net/url.h"

namespace net {

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait for any progress while the caller is waiting for the head or for body bytes (each read).
  std::chrono::milliseconds read_timeout{30000};
  // Longest wait for the final response head as a whole (redirects included): a server that trickles its head,
  // one line now and then, never trips the read time-out.
  std::chrono::milliseconds head_timeout{30000};
  int max_redirects = 5;                  // 0: a redirect answer is returned unchanged
  std::optional<std::string> user_agent;  // nullopt: the client's own default
};

struct ClientResponse {
  std::uint16_t status = 0;
  Headers headers;        // of the final response, in the order received
  std::string url;        // the address asked for, in its standard serialisation (as sent)
  std::string final_url;  // after the redirects that were followed (`url` when there were none)
  long redirects = 0;     // how many were followed
  // Decoded when gzip-encoded (or deflate); throws net::ReadError on a transport failure or a body that cannot be
  // decoded (another content encoding, or a broken one).
  std::unique_ptr<Reader> body;

  // First value of the header with that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// While one lives, the transfers of its thread end (a transport error "transfer cancelled", or a body that ends
// with that error) as soon as `abandoned` says so; it is asked a few times a second while a transfer waits. For a
// caller whose own client may leave before the answer starts.
class AbandonWatch {
 public:
  explicit AbandonWatch(std::function<bool()> abandoned);
  ~AbandonWatch();
  AbandonWatch(const AbandonWatch&) = delete;
  AbandonWatch& operator=(const AbandonWatch&) = delete;

 private:
  std::function<bool()> previous_;
};

// Test hook: every agent's head_timeout becomes this (nullopt: each agent's own again).
void set_head_timeout_for_test(std::optional<std::chrono::milliseconds> timeout);

class Agent {
 public:
  explicit Agent(ClientSettings settings);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // GET `url` (sent in its standard serialisation) with the extra headers (for example Range). The client adds
  // "Accept-Encoding: gzip" unless the extra headers name an Accept-Encoding of their own. A response of any
  // status, or a Transport error with libcurl's text.
  base::Result<ClientResponse> get(const Url& url, const Headers& extra = {});
  // GET of an absolute http address sent exactly as given: its path is not normalised (dot segments stay).
  base::Result<ClientResponse> get_as_sent(std::string_view address, const Headers& extra = {});

  const ClientSettings& settings() const { return settings_; }

  struct Shared;

 private:
  base::Result<ClientResponse> get_wire(const std::string& wire, const Headers& extra, bool path_as_is);

  ClientSettings settings_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace net
