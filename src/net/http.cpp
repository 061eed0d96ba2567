#include "net/http.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "net/text.h"
#include "net/thread.h"

namespace net {

namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The largest piece of an answer's body read and sent at once; the server holds one such buffer per answer.
constexpr std::size_t kPiece = 256 * 1024;

// ---------------------------------------------------------------------------------------------- readers

std::size_t BytesReader::read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::optional<std::size_t> BytesReader::read_into(Sink& sink, std::size_t n) {
  std::size_t k = std::min(n, bytes_.size() - pos_);
  sink.put(bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::size_t SharedBytesReader::read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, bytes_->size() - pos_);
  std::memcpy(buf, bytes_->data() + pos_, k);
  pos_ += k;
  return k;
}

std::optional<std::size_t> SharedBytesReader::read_into(Sink& sink, std::size_t n) {
  std::size_t k = std::min(n, bytes_->size() - pos_);
  sink.put(bytes_->data() + pos_, k);
  pos_ += k;
  return k;
}

LimitedRead read_up_to(Reader& r, std::size_t limit) {
  LimitedRead out;
  char buf[64 * 1024];
  try {
    while (out.bytes.size() < limit) {
      std::size_t n = r.read(buf, std::min(sizeof buf, limit - out.bytes.size()));
      if (n == 0) break;
      out.bytes.append(buf, n);
    }
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  return out;
}

std::string read_all(Reader& r, std::size_t limit) {
  LimitedRead got = read_up_to(r, limit);
  if (got.failure) throw ReadError(*got.failure);
  return std::move(got.bytes);
}

namespace {

using Timeout = std::optional<std::chrono::milliseconds>;

// Waits until the socket takes more bytes; false when it has taken none for `timeout` (with a time-out).
bool wait_writable(int fd, Timeout timeout) {
  if (!timeout) return true;  // the blocking send waits as long as the peer takes
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(timeout->count(), 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Sends all bytes; without a time-out it blocks as long as the peer takes (a paused reader may hold a stream),
// with one it gives up once the peer has taken nothing for that long.
bool send_all(int fd, const char* data, std::size_t n, Timeout timeout = std::nullopt) {
  while (n > 0) {
    ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL | (timeout ? MSG_DONTWAIT : 0));
    if (k < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && timeout && wait_writable(fd, timeout)) continue;
      return false;
    }
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Sends the parts in order with as few writes as the socket takes (empty parts are skipped); false when the peer
// has gone (or, with a time-out, has taken nothing for that long). Blocks like send_all.
bool send_parts(int fd, iovec* parts, std::size_t count, Timeout timeout = std::nullopt) {
  while (count > 0 && parts->iov_len == 0) ++parts, --count;
  while (count > 0) {
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = count;
    ssize_t k = ::sendmsg(fd, &m, MSG_NOSIGNAL | (timeout ? MSG_DONTWAIT : 0));
    if (k < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && timeout && wait_writable(fd, timeout)) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(k);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts, --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

// A blocking socket as Beast's SyncReadStream, with a deadline on reads.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  void set_deadline(Clock::time_point d) { deadline_ = d; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) {
          ec = boost::beast::error::timeout;
          return 0;
        }
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          ec.assign(errno, boost::system::system_category());
          return 0;
        }
        if (r == 0) continue;  // the deadline check above decides
        ssize_t k = ::recv(fd_, b.data(), b.size(), 0);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k < 0) {
          ec.assign(errno, boost::system::system_category());
          return 0;
        }
        if (k == 0) ec = boost::asio::error::eof;
        return static_cast<std::size_t>(k);
      }
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

std::string http_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string status_line(int version, int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  line += std::to_string(status);
  line += ' ';
  line.append(reason.data(), reason.size());
  if (reason.empty()) line += "Unknown";
  line += "\r\n";
  return line;
}

// A bare answer on a connection whose request could not be read; the connection closes after it.
void send_error(int fd, int status, std::string_view text) {
  std::string out = status_line(11, status);
  out += "Content-Type: text/plain; charset=UTF-8\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\nDate: " + http_date() + "\r\nServer: Harborview\r\n\r\n";
  out += text;
  send_all(fd, out.data(), out.size(), std::chrono::milliseconds(5000));
}

}  // namespace

// ---------------------------------------------------------------------------------------------- server state

// How long the server stays without a connection before the allocator is trimmed.
constexpr std::chrono::milliseconds kTrimAfterIdle{2000};

struct Server::Impl {
  ServerLimits limits;
  int listen_fd = -1;
  int wake_fd = -1;   // readable once the server is released or unblocked: idle connections and the leader end
  int stall_fd = -1;  // readable once stalled (test hook): connections are no longer taken
  int queue_fd = -1;  // written when a request is queued while a leader waits in poll

  // Connections are taken by a caller of `next` itself, the leader (one at a time; others wait on `cv`): a request
  // whose head has arrived with its connection goes to that caller with no other thread in between.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<RequestPtr> queue;
  bool ended = false;    // unblocked or released: the sequence is over
  bool failed = false;   // the listener failed
  bool polling = false;  // a leader waits in poll
  int waiters = 0;       // callers of `next` waiting on `cv` (a queued request wakes one of them, not the leader)
  std::thread::id leader;
  bool stalled = false;  // only the leader touches it

  // Open connections, and those waiting for the client's bytes (oldest first): for a request (idle, its head half
  // sent, or accepted and not looked at again yet) or for the rest of a request body (while a handler reads it, or
  // while what the handler left is discarded). These are the ones a new connection may replace at the cap. Under
  // `waiting_mu`.
  std::mutex waiting_mu;
  std::size_t open = 0;
  std::list<Connection*> waiting;
  bool trim_due = false;  // every connection has closed since the allocator was last trimmed
  // Connections shut to make room that are still open (their thread has not ended yet). While there are any at
  // the cap, no new connection is taken: under a flood of new connections the open ones stay at the cap, each new
  // one taken only once the one it replaced has closed (a wake through queue_fd).
  std::size_t shut = 0;
  bool room_pending() const { return open >= limits.max_connections && shut > 0; }
  // At the cap: shuts the connection that has waited longest for the client (its thread ends, a body's reader
  // fails); false when every open connection is busy.
  bool evict_oldest_waiting();

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (stall_fd >= 0) ::close(stall_fd);
    if (queue_fd >= 0) ::close(queue_fd);
  }
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd, &one, sizeof one);
  }
  // Hands a request to the sequence; false (and the request back) when the sequence is over.
  bool push(RequestPtr& request) {
    bool signal = false;
    {
      std::lock_guard lock(mu);
      if (ended) return false;
      queue.push_back(std::move(request));
      signal = polling && waiters == 0 && leader != std::this_thread::get_id();
      cv.notify_one();
    }
    if (signal) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(queue_fd, &one, sizeof one);
    }
    return true;
  }
  void end() {
    std::deque<RequestPtr> dropped;
    {
      std::lock_guard lock(mu);
      ended = true;
      dropped.swap(queue);
      cv.notify_all();
    }
    wake();
    // `dropped` goes out of scope here, outside the lock: each is answered 500 by its destructor.
  }
  void fail() {
    std::lock_guard lock(mu);
    failed = true;
    cv.notify_all();
  }
  // The leader's wait: for a connection (taken, and its request queued when its head is already there), a queued
  // request, or the end. The caller looks at the queue and the state afterwards.
  void lead(const std::shared_ptr<Impl>& self);
};

struct Connection {
  std::shared_ptr<Server::Impl> server;
  int fd;
  FdStream stream;
  boost::beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;
  int version = 11;
  bool head_request = false;
  bool keep_alive = true;  // the client allows it and nothing cut the connection
  bool expect_continue = false;
  bool head_begun = false;  // the parser holds the start of a request head
  bool has_thread = false;  // under mu: the connection's thread runs
  // How long the reads of the current request's body have waited for the client, together.
  Clock::duration body_waited{};

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;    // counts the requests read on this connection
  bool done = false;               // the current request has been answered (or dropped)
  int answered_fd = -1;            // readable once `done` was set: wakes the watch of the client
  bool peer_gone = false;          // the client hung up (end of stream, reset or hang-up seen on the socket)
  Reader* sending = nullptr;       // the body being pulled for the current answer, while it is
  bool sending_cancelled = false;  // `sending` was cancelled because the client has gone

  // Under server->waiting_mu: whether it is in `server->waiting` (and where), and whether it was shut to make room.
  // It is there from its accept until its request head has been read, and again from its answer until the next
  // head, and while a handler's read of the body waits.
  bool is_waiting = false;
  std::list<Connection*>::iterator waiting_at;
  bool evicted = false;

  Connection(std::shared_ptr<Server::Impl> s, int f) : server(std::move(s)), fd(f), stream(f) {
    answered_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard lock(server->waiting_mu);
    ++server->open;
  }
  // Joins or leaves the connections waiting for the client; leaving fails once it was shut to make room.
  void start_waiting() {
    std::lock_guard lock(server->waiting_mu);
    if (is_waiting || evicted) return;
    waiting_at = server->waiting.insert(server->waiting.end(), this);
    is_waiting = true;
  }
  bool stop_waiting() {
    std::lock_guard lock(server->waiting_mu);
    if (is_waiting) server->waiting.erase(waiting_at);
    is_waiting = false;
    return !evicted;
  }
  ~Connection() {
    bool wake = false;
    {
      std::lock_guard lock(server->waiting_mu);
      if (is_waiting) server->waiting.erase(waiting_at);
      // The last connection: the leader, waiting in poll with no time limit, starts the wait before the trim.
      wake = --server->open == 0;
      if (wake) server->trim_due = true;
      // The last one shut to make room: the leader may take connections again.
      if (evicted && --server->shut == 0) wake = true;
    }
    // Only now that it cannot be shut to make room any more (the number could be a new connection's at once).
    ::close(fd);
    if (answered_fd >= 0) ::close(answered_fd);
    if (wake) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(server->queue_fd, &one, sizeof one);
    }
  }

  // Marks request number `gen` as answered; a stale request object of an earlier one, or a second call, changes
  // nothing. A connection that stays open waits for the client from now on (the rest of the body, then the next
  // request), so it may be shut to make room even before its thread runs; a connection without its thread yet
  // (its request was read by the leader) gets it now.
  void finish(const std::shared_ptr<Connection>& self, std::uint64_t gen) {
    {
      std::lock_guard lock(mu);
      if (gen != generation || done) return;
      done = true;
      cv.notify_all();
      if (answered_fd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(answered_fd, &one, sizeof one);
      }
    }
    if (!keep_alive) return;
    start_waiting();
    start_thread(self, Start::Answered);
  }

  // Under `mu`: the client has gone, so a body that waits for its next piece is told to stop waiting.
  void cancel_sending() {
    if (!sending || sending_cancelled) return;
    sending_cancelled = true;
    sending->cancel();
  }

  // Waits until the current request has been answered, watching the socket meanwhile: a client that hangs up is
  // noticed even while the answer waits for its body and writes nothing. Only the end of the client's stream, a
  // reset or a hang-up count; bytes of a next request sent early just wait in the socket (POLLIN is not asked).
  void wait_answered() {
    bool watching = answered_fd >= 0;
    while (watching) {
      {
        std::lock_guard lock(mu);
        if (done) return;
      }
      pollfd p[2] = {{fd, POLLRDHUP, 0}, {answered_fd, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        std::lock_guard lock(mu);
        peer_gone = true;
        cancel_sending();
        break;
      }
      if (p[1].revents) {
        std::uint64_t count;
        [[maybe_unused]] auto k = ::read(answered_fd, &count, sizeof count);
      }
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }

  // Waits for the first byte of a request (or buffered bytes); false on idle time-out, peer close or release.
  bool wait_for_request() {
    if (buffer.size() > 0) return true;
    auto deadline = Clock::now() + server->limits.idle;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p[2] = {{fd, POLLIN, 0}, {server->wake_fd, POLLIN, 0}};
      int r = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }

  // Reads body bytes into buf (for the handler's body reader). Returns 0 at the end of the body.
  std::size_t read_body(std::uint64_t gen, char* buf, std::size_t n) {
    if (!parser || n == 0) return 0;
    {
      std::lock_guard lock(mu);
      if (done || gen != generation) return 0;
    }
    if (expect_continue) {
      expect_continue = false;
      static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!send_all(fd, cont, sizeof cont - 1)) {
        keep_alive = false;
        throw ReadError("connection closed");
      }
    }
    // While the read waits for the client, the connection may be shut to make room for a new one.
    start_waiting();
    std::size_t got = 0;
    error_code ec;
    while (!ec && got == 0 && !parser->is_done()) got = read_body_piece(buf, n, ec);
    const bool shut = !stop_waiting();
    if (ec || shut) {
      keep_alive = false;
      if (shut) throw ReadError("connection closed to make room for another");
      throw ReadError(ec == boost::beast::error::timeout ? "request body timed out" : ec.message());
    }
    return got;
  }

  // One read of body bytes into buf (at most n; 0 when only framing came), waiting at most one read's time and
  // what is left of the body's time; the time it waited counts towards the body's.
  std::size_t read_body_piece(char* buf, std::size_t n, error_code& ec) {
    const Clock::duration left = server->limits.body - body_waited;
    if (left <= Clock::duration::zero()) {
      ec = boost::beast::error::timeout;
      return 0;
    }
    auto& body = parser->get().body();
    body.data = buf;
    body.size = n;
    const auto start = Clock::now();
    stream.set_deadline(start + std::min<Clock::duration>(server->limits.body_read, left));
    http::read_some(stream, buffer, *parser, ec);
    body_waited += Clock::now() - start;
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    return got;
  }

  // Discards what the handler left unread of the body; false when the connection cannot be reused. The connection
  // waits for the client meanwhile (see finish).
  bool drain() {
    if (!parser || parser->is_done()) return true;
    std::size_t budget = server->limits.drain_bytes;
    char buf[16384];
    error_code ec;
    while (!ec && !parser->is_done()) {
      if (budget == 0) return false;
      budget -= read_body_piece(buf, std::min(sizeof buf, budget), ec);
    }
    return !ec;
  }

  void begin_request();
  // Makes the request of the parsed head and hands it to the sequence; false when the sequence is over.
  bool push_request(const std::shared_ptr<Connection>& self);
  void answer_bad_head(error_code ec);
  // A look at a new connection that has no thread yet, without waiting: a request head that has arrived whole is
  // read and handed on at once, so the request need not wait for the connection's thread to start. The leader
  // looks when it takes the connection, the thread that starts reading threads again before each start (a part of
  // a head stays in the parser).
  enum class Early { Pushed, NotYet, Ended };
  Early try_early_head(const std::shared_ptr<Connection>& self);
  // The connection's thread: reads requests one after the other (the first already handed on when `pushed`),
  // waiting for each answer (and watching the client meanwhile) before reading the next.
  enum class Start { Reading, Answering, Answered };
  static void run(std::shared_ptr<Connection> self, Start start);
  // Starts the connection's thread unless it runs: to read a request (Reading), to watch the client while the
  // current request is being answered (Answering), or after that answer (Answered).
  void start_thread(const std::shared_ptr<Connection>& self, Start start) {
    {
      std::lock_guard lock(mu);
      if (has_thread) return;
      has_thread = true;
    }
    try {
      start_detached([self, start] { Connection::run(self, start); });
    } catch (const std::system_error&) {
      // No thread: the connection closes once its request lets go of it.
    }
  }
};

namespace {

class BodyReader : public Reader {
 public:
  BodyReader(std::shared_ptr<Connection> c, std::uint64_t gen) : conn_(std::move(c)), gen_(gen) {}
  std::size_t read(char* buf, std::size_t n) override { return conn_->read_body(gen_, buf, n); }

 private:
  std::shared_ptr<Connection> conn_;
  std::uint64_t gen_;
};

}  // namespace

void Connection::begin_request() {
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(server->limits.max_head_bytes));
  parser->body_limit(boost::none);
  head_begun = true;
}

// The framing faults of a request head that Beast lets through: a second Host header (which one names the
// site?) and a Transfer-Encoding other than one "chunked" (a body of unknown framing must not be taken for none).
// The status and text to refuse the request with; nullopt when the head is sound.
static std::optional<std::pair<int, std::string_view>> framing_fault(const http::request<http::buffer_body>& msg) {
  int hosts = 0, chunked = 0;
  bool unknown = false, any_encoding = false;
  for (const auto& f : msg) {
    if (iequals_ascii(f.name_string(), "Host")) ++hosts;
    if (!iequals_ascii(f.name_string(), "Transfer-Encoding")) continue;
    any_encoding = true;
    std::string_view list = f.value();
    for (;;) {
      auto comma = list.find(',');
      std::string_view coding = trim_ascii(list.substr(0, comma));
      if (iequals_ascii(coding, "chunked"))
        ++chunked;
      else if (!coding.empty())
        unknown = true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (hosts > 1) return std::pair{400, std::string_view("Bad Request")};
  if (any_encoding && chunked > 1) return std::pair{400, std::string_view("Bad Request")};
  if (unknown) return std::pair{501, std::string_view("Not Implemented")};
  if (any_encoding && chunked == 0) return std::pair{400, std::string_view("Bad Request")};
  return std::nullopt;
}

bool Connection::push_request(const std::shared_ptr<Connection>& self) {
  head_begun = false;
  auto& msg = parser->get();
  if (auto fault = framing_fault(msg)) {
    keep_alive = false;
    send_error(fd, fault->first, fault->second);
    return false;
  }
  RequestPtr request(new Request());
  request->method_ = std::string(msg.method_string());
  request->target_ = std::string(msg.target());
  for (const auto& f : msg) request->headers_.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  version = msg.version() == 10 ? 10 : 11;
  head_request = msg.method() == http::verb::head;
  keep_alive = msg.keep_alive();
  expect_continue = version == 11 && iequals_ascii(msg[http::field::expect], "100-continue");
  body_waited = {};
  {
    std::lock_guard lock(mu);
    done = false;
    request->generation_ = ++generation;
  }
  request->conn_ = self;
  return server->push(request);  // false: the sequence is over; the request answers 500 as it goes
}

void Connection::answer_bad_head(error_code ec) {
  if (ec == http::error::header_limit)
    send_error(fd, 431, "Request Header Fields Too Large");
  else if (ec == boost::beast::error::timeout)
    send_error(fd, 408, "Request Timeout");
  else if (ec != http::error::end_of_stream && ec != http::error::partial_message)
    send_error(fd, 400, "Bad Request");
}

Connection::Early Connection::try_early_head(const std::shared_ptr<Connection>& self) {
  {
    std::lock_guard lock(server->waiting_mu);
    if (evicted) return Early::Ended;  // shut to make room before its thread started
  }
  if (!head_begun) begin_request();  // else what came since the last look continues the head
  auto space = buffer.prepare(4096);
  ssize_t k = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
  if (k <= 0) return Early::NotYet;  // nothing yet (or the peer went: its thread finds out)
  buffer.commit(static_cast<std::size_t>(k));
  error_code ec;
  std::size_t used = parser->put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more || (!ec && !parser->is_header_done())) return Early::NotYet;
  if (ec) {
    answer_bad_head(ec);
    return Early::Ended;
  }
  if (!stop_waiting()) return Early::Ended;  // shut to make room meanwhile: its answer could not be sent
  return push_request(self) ? Early::Pushed : Early::Ended;
}

void Connection::run(std::shared_ptr<Connection> self, Start start) {
  Connection& c = *self;
  const auto& limits = c.server->limits;
  if (start != Start::Reading) {
    c.wait_answered();
    if (!c.keep_alive || !c.drain()) return;
  }
  for (;;) {
    c.start_waiting();
    if (!c.wait_for_request()) return;
    if (!c.head_begun) c.begin_request();
    c.stream.set_deadline(Clock::now() + limits.head);
    error_code ec;
    http::read_header(c.stream, c.buffer, *c.parser, ec);
    if (!c.stop_waiting()) return;  // shut to make room for a newer connection
    if (ec) {
      c.answer_bad_head(ec);
      return;
    }
    if (!c.push_request(self)) return;
    c.wait_answered();
    if (!c.keep_alive || !c.drain()) return;
  }
}

// The listening queue: connections the kernel has completed and the leader has not taken yet. Beyond it the kernel
// drops a new connection's first packet and the client tries again only a second later; a burst of a few hundred
// connections at once (more than the old 128) must fit. The kernel caps it at net.core.somaxconn (4096 by default).
constexpr int kListenBacklog = 4096;

// At most this many connections are taken in one turn of the leader (see lead).
constexpr std::size_t kAcceptBatch = 64;

bool Server::Impl::evict_oldest_waiting() {
  std::lock_guard lock(waiting_mu);
  if (waiting.empty()) return false;
  Connection* oldest = waiting.front();
  waiting.pop_front();
  oldest->is_waiting = false;
  oldest->evicted = true;
  ++shut;
  // Its thread, waiting in poll or recv on the socket, wakes and ends; the descriptor closes with the connection.
  ::shutdown(oldest->fd, SHUT_RDWR);
  return true;
}

// Starts the reading threads of connections whose request head has not arrived yet, on a thread of its own: a
// thread start takes up to a millisecond when hundreds start at once (each new thread runs at once and the starting
// thread waits for a processor), and the leader, which would otherwise start them one after the other, takes no new
// connection meanwhile: a page's request arriving behind a burst of half-sent heads waited up to 80 ms in the
// listening queue for 64 of them. Now the leader starts one thread (or wakes a waiting one) per turn.
//
// The starts still come one after the other: a connection whose head arrives after the leader's look (the client
// sends it just after the handshake) would wait for the starts before its own. So before each start, every
// connection not started yet is looked at again (a receive that does not wait, each), and a head that has arrived
// whole is handed on at once, needing no thread until its answer has gone.
static void start_reading_threads(std::vector<std::shared_ptr<Connection>> connections) {
  if (connections.empty()) return;
  auto batch = std::make_shared<std::vector<std::shared_ptr<Connection>>>(std::move(connections));
  auto start_all = [batch] {
    auto& left = *batch;
    for (std::size_t next = 0; next < left.size(); ++next) {
      for (std::size_t i = next; i < left.size(); ++i) {
        if (left[i] && left[i]->try_early_head(left[i]) != Connection::Early::NotYet) left[i].reset();
      }
      if (!left[next]) continue;
      left[next]->start_thread(left[next], Connection::Start::Reading);
      left[next].reset();  // one shut to make room meanwhile closes once its thread ends
    }
  };
  try {
    start_detached(start_all);
  } catch (const std::system_error&) {
    start_all();  // no thread for the starts: the leader does them itself
  }
}

void Server::Impl::lead(const std::shared_ptr<Impl>& self) {
  pollfd p[4] = {{wake_fd, POLLIN, 0}, {queue_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}, {stall_fd, POLLIN, 0}};
  // Once the last connection has been closed for a while, the allocator gives back the pages that the connections'
  // threads freed (glibc keeps them otherwise: some 8 MiB after a few minutes of load).
  int timeout = -1;
  {
    std::lock_guard lock(waiting_mu);
    if (trim_due && open == 0) timeout = static_cast<int>(kTrimAfterIdle.count());
  }
  bool paused = false;  // at the cap, waiting for connections shut to make room to close
  {
    std::lock_guard lock(waiting_mu);
    paused = room_pending();
  }
  int r = ::poll(p, stalled || paused ? 2 : 4, timeout);
  if (r == 0) {
    bool trim = false;
    {
      std::lock_guard lock(waiting_mu);
      trim = trim_due && open == 0;
      trim_due = false;
    }
    // On a thread of its own: a connection that comes meanwhile is taken at once, not after the trim.
    if (trim) {
      try {
        start_detached([] { ::malloc_trim(0); });
      } catch (const std::system_error&) {
        ::malloc_trim(0);
      }
    }
    return;
  }
  if (r < 0) {
    if (errno != EINTR) fail();
    return;
  }
  if (p[0].revents) return;  // ended
  if (p[1].revents) {
    std::uint64_t v;
    [[maybe_unused]] auto k = ::read(queue_fd, &v, sizeof v);
  }
  if (!stalled && p[3].revents) stalled = true;
  if (stalled || !p[2].revents) return;
  // Every connection waiting to be taken is taken now (up to a bound), and the threads of those whose request head
  // has not arrived yet are started after that, by another thread (start_reading_threads): under a burst of new
  // connections (a few hundred half-sent heads at once), a request that has arrived whole then waits only for the
  // accepts before it, never for a thread start. Requests at hand are taken by the other waiting threads meanwhile.
  std::vector<std::shared_ptr<Connection>> reading;
  bool out_of_descriptors = false;
  for (std::size_t taken = 0; taken < kAcceptBatch; ++taken) {
    {
      std::lock_guard lock(waiting_mu);
      if (room_pending()) break;
    }
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) break;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        out_of_descriptors = true;
        break;
      }
      fail();  // the sequence ends once what is queued has been taken
      break;
    }
    bool full = false;
    {
      std::lock_guard lock(waiting_mu);
      full = open >= limits.max_connections;
    }
    if (full && !evict_oldest_waiting()) {
      // Every connection is busy answering: this one is refused, not left to fail later.
      static const char busy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 19\r\n"
          "Connection: close\r\n\r\nService Unavailable";
      [[maybe_unused]] auto k = ::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>(self, fd);
    // A head at hand: its request is queued. The connection's thread starts only when the answer waits for its
    // body (to watch the client meanwhile) or once it is sent (to read the next request). Otherwise it waits for
    // its head, and may be shut to make room from now on, before its thread has started.
    if (conn->try_early_head(conn) == Connection::Early::NotYet) {
      conn->start_waiting();
      reading.push_back(std::move(conn));
    }
  }
  start_reading_threads(std::move(reading));
  if (out_of_descriptors) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// ---------------------------------------------------------------------------------------------- request

Request::~Request() {
  if (!conn_) return;
  if (!answered_) respond(500, {}, nullptr, 0);
  conn_->finish(conn_, generation_);
}

void Request::limit_write_time() {
  if (conn_) write_timeout_ = conn_->server->limits.write_timeout;
}

bool Request::client_gone() const {
  if (!conn_) return false;
  {
    std::lock_guard lock(conn_->mu);
    if (conn_->peer_gone) return true;
  }
  pollfd p{conn_->fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& h : headers_)
    if (iequals_ascii(h.name, name)) return h.value;
  return std::nullopt;
}

std::string Request::peer_ip() const {
  if (!conn_) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(conn_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = ss.ss_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
  if (!::inet_ntop(ss.ss_family, addr, text, sizeof text)) return {};
  return text;
}

Reader& Request::body() {
  if (!body_) {
    if (conn_)
      body_ = std::make_unique<BodyReader>(conn_, generation_);
    else
      body_ = std::make_unique<BytesReader>(std::string());
  }
  return *body_;
}

bool Request::respond(int status, const Headers& headers, std::unique_ptr<Reader> body,
                      std::optional<std::uint64_t> length) {
  if (answered_ || !conn_) return false;
  answered_ = true;
  Connection& c = *conn_;
  struct Finish {
    const std::shared_ptr<Connection>& conn;
    std::uint64_t gen;
    ~Finish() {
      // A connection that ends with this answer tells the client so now, not when its thread gets to close it.
      if (!conn->keep_alive) ::shutdown(conn->fd, SHUT_WR);
      conn->finish(conn, gen);
    }
  } finish{conn_, generation_};
  if (status < 100 || status > 999) status = 500;

  const bool no_body = c.head_request || (status >= 100 && status < 200) || status == 204 || status == 304;
  // Without a length, HTTP/1.1 gets chunked framing; HTTP/1.0 gets a body that ends with the connection.
  const bool chunked = !length && !no_body && c.version == 11;
  if (!length && !no_body && c.version == 10) c.keep_alive = false;
  // A client told to expect "100 Continue" that gets its final answer first may or may not send the body: the
  // connection cannot be reused safely.
  if (c.expect_continue && c.parser && !c.parser->is_done()) c.keep_alive = false;

  std::string head = status_line(c.version, status);
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, "Content-Length") || iequals_ascii(h.name, "Transfer-Encoding") ||
        iequals_ascii(h.name, "Connection"))
      continue;  // framing is the server's
    if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos ||
        h.name.empty())
      continue;
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  if (length && status != 204 && !(status >= 100 && status < 200))
    head += "Content-Length: " + std::to_string(*length) + "\r\n";
  else if (chunked)
    head += "Transfer-Encoding: chunked\r\n";
  if (!c.keep_alive && c.version == 11) head += "Connection: close\r\n";
  if (c.keep_alive && c.version == 10) head += "Connection: keep-alive\r\n";
  head += "Date: " + http_date() + "\r\nServer: Harborview\r\n\r\n";
  auto cut = [&] {  // the answer could not be sent whole: the connection closes after it
    c.keep_alive = false;
    return false;
  };
  const Timeout timeout = write_timeout_;
  if (no_body) return send_all(c.fd, head.data(), head.size(), timeout) ? true : cut();

  // The body is registered for the watch of the client (Connection::wait_answered) while it is pulled.
  struct Sending {
    Connection& c;
    Sending(Connection& conn, Reader* body) : c(conn) {
      std::lock_guard lock(c.mu);
      c.sending = body;
      c.sending_cancelled = false;
      if (c.peer_gone) c.cancel_sending();
    }
    ~Sending() {
      std::lock_guard lock(c.mu);
      c.sending = nullptr;
    }
    bool cancelled() {
      std::lock_guard lock(c.mu);
      return c.sending_cancelled;
    }
  } sending{c, body.get()};

  // The head goes out together with the first piece when the body has that piece at hand (one write, one packet),
  // else alone at once: a body that waits for its first bytes never holds the head back.
  struct Out : Sink {
    int fd;
    Timeout timeout;
    bool chunked;
    std::string_view head;  // what is still to be sent of the head
    bool ok = true;
    bool put(const char* data, std::size_t n) override {
      if (!ok) return false;
      if (n == 0 && head.empty()) return true;
      char size_line[24];
      int k = chunked && n > 0 ? std::snprintf(size_line, sizeof size_line, "%zx\r\n", n) : 0;
      iovec parts[4] = {{const_cast<char*>(head.data()), head.size()},
                        {size_line, static_cast<std::size_t>(k)},
                        {const_cast<char*>(data), n},
                        {const_cast<char*>("\r\n"), k > 0 ? 2u : 0u}};
      head = {};
      ok = send_parts(fd, parts, 4, timeout);
      return ok;
    }
  } out;
  out.fd = c.fd;
  out.timeout = timeout;
  out.chunked = chunked;
  out.head = head;

  // Before any read that may wait, the connection's thread must be watching the client (it may not run yet).
  bool watched = false;
  auto watch = [&] {
    if (!watched) c.start_thread(conn_, Connection::Start::Answering);
    watched = true;
  };
  std::unique_ptr<char[]> buf_store;  // made on first use: a body that passes its bytes straight on needs none
  auto buf_of = [&] {
    if (!buf_store) buf_store.reset(new char[kPiece]);
    return buf_store.get();
  };
  std::uint64_t sent = 0;
  bool first = true;
  for (;;) {
    std::size_t want = kPiece;
    if (length) {
      if (sent >= *length) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, *length - sent));
    }
    std::size_t n = 0;
    bool passed = false;  // the body put its bytes into `out` itself
    try {
      if (!body) {
        n = 0;
      } else if (first) {
        if (auto ready_direct = body->read_ready_into(out, want)) {
          n = *ready_direct;
          passed = true;
        } else if (auto ready = body->read_ready(buf_of(), want)) {
          n = *ready;
        } else {
          if (!out.put(nullptr, 0)) return cut();
          watch();
          n = body->read(buf_of(), want);
        }
      } else if (watch(); auto direct = body->read_into(out, want)) {
        n = *direct;
        passed = true;
      } else {
        n = body->read(buf_of(), want);
      }
    } catch (const std::exception&) {
      out.put(nullptr, 0);
      return cut();  // the client sees the body end early
    }
    first = false;
    if (!out.ok) return cut();
    if (n == 0 && sending.cancelled()) {
      out.put(nullptr, 0);
      return cut();  // the client has gone: the body ended because it was cancelled
    }
    if (n == 0) {
      if (length && sent < *length) {
        out.put(nullptr, 0);
        return cut();
      }
      break;
    }
    if (!passed && !out.put(buf_store.get(), n)) return cut();
    sent += n;
  }
  // What is left: the head when the body was empty, and the last chunk.
  iovec parts[2] = {{const_cast<char*>(out.head.data()), out.head.size()},
                    {const_cast<char*>("0\r\n\r\n"), chunked ? 5u : 0u}};
  if (!send_parts(c.fd, parts, 2, timeout)) return cut();
  if (!length && !chunked) c.keep_alive = false;
  return true;
}

bool Request::respond_text(int status, std::string_view text) {
  return respond(status, {{"Content-Type", "text/plain; charset=UTF-8"}},
                 std::make_unique<BytesReader>(std::string(text)), text.size());
}

// ---------------------------------------------------------------------------------------------- server

base::Result<std::shared_ptr<Server>> Server::create(const std::vector<SocketAddress>& addresses,
                                                     const ServerLimits& limits) {
  std::string last = "no address to listen on";
  for (const auto& a : addresses) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, a.ip.c_str(), &v4->sin_addr) == 1) {
      family = v4->sin_family = AF_INET;
      v4->sin_port = htons(a.port);
      len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, a.ip.c_str(), &v6->sin6_addr) == 1) {
      family = v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(a.port);
      len = sizeof *v6;
    } else {
      last = "invalid IP address: " + a.ip;
      continue;
    }
    // Non-blocking: the leader's accept never waits for a connection that went away after poll saw it.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int one = 1;
    // Lets a rebind take the port while connections of the previous listener are still open or in TIME_WAIT;
    // a port with a live listener still refuses the bind.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, kListenBacklog) != 0) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    auto impl = std::make_shared<Impl>();
    impl->limits = limits;
    impl->listen_fd = fd;
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    impl->stall_fd = ::eventfd(0, EFD_CLOEXEC);
    impl->queue_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0 || impl->stall_fd < 0 || impl->queue_fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    return std::shared_ptr<Server>(new Server(std::move(impl)));
  }
  return base::other_error(last);
}

base::Result<std::shared_ptr<Server>> Server::create(std::string_view host, std::uint16_t port,
                                                     const ServerLimits& limits) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string h(host);
  int rc = ::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return base::other_error(::gai_strerror(rc));
  std::vector<SocketAddress> addresses;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, ip, sizeof ip);
    else if (ai->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, ip, sizeof ip);
    else
      continue;
    addresses.push_back(SocketAddress{ip, port});
  }
  ::freeaddrinfo(res);
  return create(addresses, limits);
}

Server::~Server() {
  impl_->end();
  // Close the listening socket now, even while connection threads still hold the shared state.
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
}

std::optional<SocketAddress> Server::bound_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return SocketAddress{ip, ntohs(a->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return SocketAddress{ip, ntohs(a->sin6_port)};
  }
  return std::nullopt;
}

RequestPtr Server::next() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.ended) return nullptr;
    if (!s.queue.empty()) {
      RequestPtr r = std::move(s.queue.front());
      s.queue.pop_front();
      return r;
    }
    if (s.failed) return nullptr;
    if (s.polling) {
      ++s.waiters;
      s.cv.wait(lock);
      --s.waiters;
      continue;
    }
    s.polling = true;
    s.leader = std::this_thread::get_id();
    lock.unlock();
    s.lead(impl_);
    lock.lock();
    s.polling = false;
    s.leader = {};
    s.cv.notify_one();  // another caller may lead now
  }
}

void Server::unblock() { impl_->end(); }

void Server::stall_for_test() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(impl_->stall_fd, &one, sizeof one);
}

}  // namespace net
