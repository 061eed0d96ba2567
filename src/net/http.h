// The helper's small blocking HTTP/1.1 server.
//
// A Server listens on one socket. Connections are taken by a caller waiting in `Server::next`, which gets at once
// the request of a connection whose head has already arrived; otherwise, and for the following requests of a kept
// connection, the connection's own thread reads them (in order, one at a time) and hands each to the sequence.
// Whoever takes a request answers it with `Request::respond` (once); the connection reads its next request only
// after that answer has been sent. Connections are taken only while someone waits in `next`.
//
// Limits of the server itself (see http.cpp): request head (request line and headers) at most 32 KiB, else 431;
// a malformed head gets 400; 60 s to start a request on an open connection (idle keep-alive), 30 s to finish
// its head once started, 30 s without progress while a body is read and 60 s of waiting for the whole body; at
// most 512 connections at once (at the cap a new one replaces the connection that has waited longest for the
// client's bytes: idle, with its head half sent, or stalled in a body; else it gets 503). Writing a response times
// out (30 s without progress) only when its handler asks for it (Request::limit_write_time): a paused player may
// hold its stream for as long as it likes. Every descriptor is close-on-exec.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace net {

struct Sink;

// A pull reader of bytes. `read` fills at most n bytes and returns how many; 0 means the end. A failure throws
// (any std::exception; net::ReadError by convention).
//
// `cancel` may be called from another thread while a `read` waits (for example when the client of an answer has
// gone): a reader whose reads can wait long ends them soon after - later reads return 0 or throw. It must be safe
// to call at any time during the reader's life, also more than once. Readers that never wait leave it as it is;
// readers that wrap another pass it on.
struct Reader {
  virtual ~Reader() = default;
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  virtual void cancel() {}
  // Like `read`, but only bytes already at hand: nullopt when getting any would mean waiting, or when the reader
  // cannot tell (the default). The server sends an answer's head together with the first piece when that piece
  // is at hand, and the head alone at once when it is not, so a slow body never holds its head back.
  virtual std::optional<std::size_t> read_ready(char*, std::size_t) { return std::nullopt; }
  // Like `read`, but the bytes (at most n, in one or more pieces) go to `sink` straight from the reader's own
  // buffer, saving a copy; returns how many were handed over (0: the end), or nullopt when the reader does not do
  // this (the default: use `read`). Throws like `read`; bytes the sink could not pass on count as handed over.
  virtual std::optional<std::size_t> read_into(Sink&, std::size_t) { return std::nullopt; }
  // Both at once: only bytes already at hand, straight to the sink; nullopt when the reader does not do this.
  virtual std::optional<std::size_t> read_ready_into(Sink&, std::size_t) { return std::nullopt; }
};

// Where a reader can put bytes straight from its own buffer (Reader::read_into).
struct Sink {
  virtual ~Sink() = default;
  // Passes all n bytes on; false when they could not be (the peer has gone), and from then on.
  virtual bool put(const char* data, std::size_t n) = 0;
};

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A reader over bytes it owns.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(char* buf, std::size_t n) override;
  std::optional<std::size_t> read_ready(char* buf, std::size_t n) override { return read(buf, n); }
  std::optional<std::size_t> read_into(Sink& sink, std::size_t n) override;
  std::optional<std::size_t> read_ready_into(Sink& sink, std::size_t n) override { return read_into(sink, n); }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// A reader over bytes shared with others (an embedded asset served to many clients at once): no copy of its own.
class SharedBytesReader : public Reader {
 public:
  explicit SharedBytesReader(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(char* buf, std::size_t n) override;
  std::optional<std::size_t> read_ready(char* buf, std::size_t n) override { return read(buf, n); }
  std::optional<std::size_t> read_into(Sink& sink, std::size_t n) override;
  std::optional<std::size_t> read_ready_into(Sink& sink, std::size_t n) override { return read_into(sink, n); }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t pos_ = 0;
};

// What read_up_to read: the bytes up to the limit or the end, and the text of the failure that ended the reading
// early, if one did (the bytes read before it are kept).
struct LimitedRead {
  std::string bytes;
  std::optional<std::string> failure;
};

// Reads up to `limit` bytes (more is left unread); never throws.
LimitedRead read_up_to(Reader& r, std::size_t limit);

// Reads everything (up to `limit` bytes; more is left unread) into a string. Throws net::ReadError when a read fails.
std::string read_all(Reader& r, std::size_t limit = SIZE_MAX);

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

struct Connection;

class Request {
 public:
  ~Request();  // a request dropped without an answer is answered 500 with an empty body
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return method_; }
  // The request target exactly as sent in the request line (path and query, undecoded).
  const std::string& target() const { return target_; }
  // Every header in the order received.
  const Headers& headers() const { return headers_; }
  // The value of the first header with that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;

  // The numeric IP address of the client's end of the connection; empty when it cannot be told.
  std::string peer_ip() const;

  // The request body. Reading past its end returns 0; a broken or stalled peer throws net::ReadError.
  Reader& body();

  // Sends the answer: status, these headers in this order, then the framing headers (Content-Length when a length
  // is given, else chunked; Date; Server) and the body pulled from `body` as it is read (nullptr: empty body).
  // With a length, exactly that many bytes are sent; a body that ends early or throws cuts the connection.
  // While the answer waits for its body, a client that hangs up (end of stream, reset or hang-up on its socket;
  // early bytes of its next request do not count) is noticed at once: the body's `cancel` is called.
  // Returns false when the answer could not be sent whole (peer gone, body failed) or was already sent.
  bool respond(int status, const Headers& headers, std::unique_ptr<Reader> body, std::optional<std::uint64_t> length);
  // A text answer with Content-Type "text/plain; charset=UTF-8" and its length.
  bool respond_text(int status, std::string_view text);

  bool answered() const { return answered_; }

  // Whether the client has hung up (end of its stream, reset or hang-up on its socket), looked at now without
  // waiting. For handlers that work long before they answer: they stop once nobody waits for the answer.
  bool client_gone() const;

  // Gives the answer the server's write time-out (ServerLimits::write_timeout): once the client has taken no
  // bytes for that long, the answer is cut. Not for media streams (the default: no time-out), which a paused
  // player may hold as long as it likes.
  void limit_write_time();

 private:
  friend struct Connection;
  Request() = default;

  std::string method_;
  std::string target_;
  Headers headers_;
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<Reader> body_;
  std::uint64_t generation_ = 0;
  bool answered_ = false;
  std::optional<std::chrono::milliseconds> write_timeout_;
};

using RequestPtr = std::unique_ptr<Request>;

struct SocketAddress {
  std::string ip;  // numeric IPv4 or IPv6 address
  std::uint16_t port = 0;
};

// The server's own limits. The defaults are what the helper runs with; tests shorten the times.
struct ServerLimits {
  std::size_t max_head_bytes = 32 * 1024;      // request line and headers; larger gets 431
  std::chrono::milliseconds idle{60000};       // waiting for a request to begin on an open connection
  std::chrono::milliseconds head{30000};       // from the request's first byte to the end of its headers
  std::chrono::milliseconds body_read{30000};  // one read of a request body waiting for the peer
  // All the waits for one request's body together (its handler's reads and the discarding of what it left): a
  // client that sends a byte now and then makes progress at every read, and must still finish its body in time.
  std::chrono::milliseconds body{60000};
  std::size_t drain_bytes = 1024 * 1024;  // unread request body discarded to keep a connection open
  // Connections open at once. At the cap, a new connection takes the place of the one that has waited longest
  // for the client's bytes (idle, with its head half sent, or while its body is read); when every one is busy
  // answering, it gets 503 and is closed.
  std::size_t max_connections = 512;
  // How long an answer may wait for the client to take bytes when its handler asks for a write time-out.
  std::chrono::milliseconds write_timeout{30000};
};

class Server {
 public:
  // Creates a server listening on the first of `addresses` that can be bound; the last failure's text otherwise.
  static base::Result<std::shared_ptr<Server>> create(const std::vector<SocketAddress>& addresses,
                                                      const ServerLimits& limits = {});
  // Resolves host (numeric or a name) and port, then creates as above.
  static base::Result<std::shared_ptr<Server>> create(std::string_view host, std::uint16_t port,
                                                      const ServerLimits& limits = {});

  ~Server();  // stops accepting and closes the listening socket; open connections end after their answer
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address the socket listens on; nullopt when it is not an IP address.
  std::optional<SocketAddress> bound_address() const;

  // Blocks until the next request; nullptr once the listener has failed or the server was unblocked.
  RequestPtr next();
  // Ends the sequence of `next`: waiters wake and get nullptr; queued and later requests are dropped.
  void unblock();

  // Test hook: stop accepting connections (they wait in the backlog, unanswered) while keeping the socket open.
  void stall_for_test();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
