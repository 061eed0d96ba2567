// The HTTP server layer over real loopback sockets.
#include "net/http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "support/raw_client.h"

using namespace std::chrono_literals;
using hvtest::RawClient;

namespace {

// A server on a system-picked port whose requests go, each on its own thread, to `handler`.
class TestServer {
 public:
  explicit TestServer(std::function<void(net::RequestPtr)> handler, net::ServerLimits limits = {}) {
    auto created = net::Server::create("127.0.0.1", 0, limits);
    if (!created) throw std::runtime_error(created.error().message);
    server_ = std::move(*created);
    port_ = server_->bound_address()->port;
    loop_ = std::thread([s = server_, handler] {
      while (auto r = s->next()) std::thread([handler, r = std::move(r)]() mutable { handler(std::move(r)); }).detach();
    });
  }
  ~TestServer() {
    if (server_) server_->unblock();
    if (loop_.joinable()) loop_.join();
  }
  std::uint16_t port() const { return port_; }
  std::shared_ptr<net::Server>& server() { return server_; }
  void release() {
    server_->unblock();
    loop_.join();
    server_.reset();
  }

 private:
  std::shared_ptr<net::Server> server_;
  std::uint16_t port_ = 0;
  std::thread loop_;
};

// A body that gives `total` bytes of a repeating pattern, in pieces of at most `piece`, sleeping before each.
class PatternReader : public net::Reader {
 public:
  PatternReader(std::size_t total, std::chrono::milliseconds pause = 0ms, std::size_t piece = 1 << 20)
      : total_(total), pause_(pause), piece_(piece) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (pos_ >= total_) return 0;
    if (pause_.count()) std::this_thread::sleep_for(pause_);
    std::size_t k = std::min({n, total_ - pos_, piece_});
    for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (pos_ + i) % 26);
    pos_ += k;
    return k;
  }

 private:
  std::size_t total_, pos_ = 0;
  std::chrono::milliseconds pause_;
  std::size_t piece_;
};

std::string pattern(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

net::ServerLimits short_limits() {
  net::ServerLimits l;
  l.idle = 400ms;
  l.head = 400ms;
  l.body_read = 400ms;
  return l;
}

}  // namespace

TEST(HttpServer, RequestPartsAndOrderedAnswersOnOneConnection) {
  TestServer ts([](net::RequestPtr r) {
    std::string body = net::read_all(r->body());
    std::string all;
    for (const auto& h : r->headers()) all += h.name + "=" + h.value + ";";
    std::string text = r->method() + "|" + r->target() + "|" + r->header("x-TWICE").value_or("-") + "|" +
                       r->header("missing").value_or("-") + "|" + body + "|" + all;
    r->respond(201, {{"Z-Last", "1"}, {"A-First", "2"}, {"Content-Length", "999"}},
               std::make_unique<net::BytesReader>(text), text.size());
  });
  RawClient c(ts.port());
  ASSERT_TRUE(c.connected());
  c.send(
      "POST /p%20a/th?q=a+b&x=%zz HTTP/1.1\r\nHost: h\r\nX-Twice: one\r\nx-twice: two\r\nContent-Length: 5\r\n\r\nhello"
      "PUT /second HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /third HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r1 = c.read_response();
  EXPECT_EQ(r1.status, 201);
  EXPECT_EQ(r1.body, "POST|/p%20a/th?q=a+b&x=%zz|one|-|hello|Host=h;X-Twice=one;x-twice=two;Content-Length=5;");
  ASSERT_GE(r1.headers.size(), 3u);
  EXPECT_EQ(r1.headers[0].first, "Z-Last");
  EXPECT_EQ(r1.headers[1].first, "A-First");
  EXPECT_EQ(r1.header("Content-Length"), std::to_string(r1.body.size()));  // the handler's own was dropped
  EXPECT_TRUE(r1.header("Date"));
  auto r2 = c.read_response();
  EXPECT_EQ(r2.body.substr(0, 22), "PUT|/second|-|-|abcde|");
  auto r3 = c.read_response();
  EXPECT_EQ(r3.body.substr(0, 16), "GET|/third|-|-||");
}

TEST(HttpServer, BodiesWithoutLengthAreStreamedChunkedOrUntilClose) {
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
  TestServer ts([&](net::RequestPtr r) {
    bool ok = r->respond(200, {{"Content-Type", "application/octet-stream"}},
                         std::make_unique<PatternReader>(kSize, 0ms, 70000), std::nullopt);
    EXPECT_TRUE(ok);
  });
  {
    RawClient c(ts.port());
    c.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    for (int i = 0; i < 2; ++i) {  // chunked, and the connection stays usable
      auto r = c.read_response();
      EXPECT_TRUE(r.chunked);
      EXPECT_EQ(r.body, pattern(kSize));
    }
  }
  {
    RawClient c(ts.port());
    c.send("GET /a HTTP/1.0\r\n\r\n");
    auto r = c.read_response();
    EXPECT_FALSE(r.chunked);
    EXPECT_FALSE(r.header("Content-Length"));
    EXPECT_EQ(r.body, pattern(kSize));
  }
}

TEST(HttpServer, SpecialAnswers) {
  TestServer ts([](net::RequestPtr r) {
    if (r->target() == "/drop") return;  // dropped unanswered
    if (r->target() == "/empty") {
      r->respond(204, {}, std::make_unique<net::BytesReader>("never"), std::nullopt);
      return;
    }
    if (r->target() == "/continue") {
      std::string body = net::read_all(r->body());
      r->respond_text(200, body);
      return;
    }
    r->respond_text(200, "text body");
  });
  RawClient c(ts.port());
  c.send("GET /drop HTTP/1.1\r\nHost: h\r\n\r\n");
  auto dropped = c.read_response();
  EXPECT_EQ(dropped.status, 500);
  c.send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.read_response(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "9");
  EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=UTF-8");
  c.send("GET /empty HTTP/1.1\r\nHost: h\r\n\r\n");
  auto empty = c.read_response();
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.header("Transfer-Encoding"));
  c.send("POST /continue HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto cont = c.read_response();
  EXPECT_EQ(cont.status, 100);
  c.send("data");
  auto final_answer = c.read_response();
  EXPECT_EQ(final_answer.body, "data");
  c.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");  // still in step after all of the above
  EXPECT_EQ(c.read_response().body, "text body");
  // Answered before the expected body was asked for: the connection ends after the answer.
  c.send("POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto early = c.read_response();
  EXPECT_EQ(early.status, 200);
  EXPECT_EQ(early.header("Connection"), "close");
  EXPECT_TRUE(c.closed_by_peer(5s));
}

TEST(HttpServer, UnreadRequestBodiesAreSkippedBeforeTheNextRequest) {
  TestServer ts([](net::RequestPtr r) { r->respond_text(200, r->target()); });
  RawClient c(ts.port());
  c.send("POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x') +
         "GET /two HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read_response().body, "/one");
  EXPECT_EQ(c.read_response().body, "/two");
}

TEST(HttpServer, BadInputGetsAnAnswerAndTheConnectionEnds) {
  std::atomic<int> handled{0};
  TestServer ts(
      [&](net::RequestPtr r) {
        ++handled;
        r->respond_text(200, "ok");
      },
      short_limits());
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1 extra\r\nHost: h\r\n\r\n", 400},
      {"GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
      {"GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.bytes.substr(0, 40));
    RawClient c(ts.port());
    c.send(tc.bytes);
    auto r = c.read_response();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_TRUE(c.closed_by_peer(5s));
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServer, StalledPeersAreTimedOut) {
  std::atomic<bool> body_failed{false};
  TestServer ts(
      [&](net::RequestPtr r) {
        try {
          net::read_all(r->body());
        } catch (const net::ReadError&) {
          body_failed = true;
        }
        r->respond_text(200, "ok");
      },
      short_limits());
  {  // a head that never ends
    RawClient c(ts.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n");
    EXPECT_EQ(c.read_response().status, 408);
    EXPECT_TRUE(c.closed_by_peer(5s));
  }
  {  // a body that never ends
    RawClient c(ts.port());
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(body_failed.load());
    EXPECT_TRUE(c.closed_by_peer(5s));
  }
  {  // an idle keep-alive connection, and a connection that never sends anything
    RawClient idle(ts.port()), silent(ts.port());
    idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(idle.read_response().status, 200);
    EXPECT_TRUE(idle.closed_by_peer(5s));
    EXPECT_TRUE(silent.closed_by_peer(5s));
  }
}

TEST(HttpServer, ATrickledBodyMeetsItsDeadline) {
  // One byte every 100 ms: every read makes progress long before its own time-out, so only the body's deadline
  // ends it, whether the handler reads the body or leaves it to be discarded after its answer.
  net::ServerLimits limits;
  limits.body_read = 5s;
  limits.body = 1s;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> failure;
  TestServer ts(
      [&](net::RequestPtr r) {
        if (r->target() == "/reads") {
          try {
            net::read_all(r->body());
          } catch (const net::ReadError& e) {
            std::lock_guard lock(mu);
            failure = e.what();
            cv.notify_all();
          }
        }
        r->respond_text(200, "ok");
      },
      limits);
  for (std::string target : {"/reads", "/leaves"}) {
    SCOPED_TRACE(target);
    RawClient c(ts.port());
    c.send("POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n");
    // Trickles until the server closes the connection; gives up after 20 s.
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 20s) {
      if (!c.send("x")) break;
      pollfd p{c.fd(), POLLIN, 0};
      // the answer of the handler that leaves the body may arrive meanwhile: read past it
      if (::poll(&p, 1, 100) == 1) {
        char buf[4096];
        closed = ::recv(c.fd(), buf, sizeof buf, 0) <= 0;
      }
    }
    EXPECT_TRUE(closed) << "the server still takes the body after 20 s";
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return failure.has_value(); }));
  EXPECT_EQ(*failure, "request body timed out");
}

TEST(HttpServer, ConnectionsStalledInABodyMakeRoomAtTheCap) {
  // At the cap, connections whose bodies have stalled (the handler waiting in its read, or the body being
  // discarded after the answer) are shut for new ones like idle connections: a new request is answered, not
  // refused with 503.
  net::ServerLimits limits;
  limits.max_connections = 4;
  std::mutex mu;
  std::condition_variable cv;
  int reading = 0;
  std::vector<std::string> failures;
  TestServer ts(
      [&](net::RequestPtr r) {
        if (r->target() == "/reads") {
          {
            std::lock_guard lock(mu);
            ++reading;
            cv.notify_all();
          }
          try {
            net::read_all(r->body());
          } catch (const net::ReadError& e) {
            std::lock_guard lock(mu);
            failures.push_back(e.what());
            cv.notify_all();
          }
        }
        r->respond_text(200, "ok");
      },
      limits);
  const std::string head = " HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nx";
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<RawClient>(ts.port()));
    stalled.back()->send("POST /reads" + head);
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return reading == 2; }));
  }
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<RawClient>(ts.port()));
    stalled.back()->send("POST /leaves" + head);
    EXPECT_EQ(stalled.back()->read_response().status, 200);
  }
  // New requests, one after the other, on connections that stay open, until every stalled connection has been
  // shut: each takes the place of the connection that has waited longest for its client, and none is refused.
  auto all_shut = [&] {
    for (auto& c : stalled)
      if (!c->closed_by_peer(0ms)) return false;
    return true;
  };
  std::vector<std::unique_ptr<RawClient>> fresh;
  while (!all_shut() && fresh.size() < 40) {
    SCOPED_TRACE(fresh.size());
    fresh.push_back(std::make_unique<RawClient>(ts.port()));
    fresh.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(fresh.back()->read_response().status, 200);
  }
  for (auto& c : stalled) EXPECT_TRUE(c->closed_by_peer(20s));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return failures.size() == 2; }));
  for (const auto& f : failures) EXPECT_EQ(f, "connection closed to make room for another");
}

TEST(HttpServer, AStreamingAnswerOutlivesEveryTimeOut) {
  // Pauses longer than twice every read time-out between pieces of the answer.
  TestServer ts(
      [](net::RequestPtr r) { r->respond(200, {}, std::make_unique<PatternReader>(3000, 1000ms, 1000), std::nullopt); },
      short_limits());
  RawClient c(ts.port());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.read_response();
  EXPECT_EQ(r.body, pattern(3000));
}

TEST(HttpServer, RespondReportsAPeerThatWentAway) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> result;
  TestServer ts([&](net::RequestPtr r) {
    bool ok = r->respond(200, {}, std::make_unique<PatternReader>(SIZE_MAX, 1ms, 65536), std::nullopt);
    std::lock_guard lock(mu);
    result = ok;
    cv.notify_all();
  });
  {
    RawClient c(ts.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(c.fill());
  }  // closed while the body streams
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
}

TEST(HttpServer, ABodyThatFailsOrEndsEarlyCutsTheConnection) {
  struct Failing : net::Reader {
    int calls = 0;
    std::size_t read(char* buf, std::size_t n) override {
      if (calls++ > 0) throw net::ReadError("upstream went away");
      buf[0] = 'x';
      return 1;
    }
  };
  TestServer ts([](net::RequestPtr r) {
    if (r->target() == "/short")
      EXPECT_FALSE(r->respond(200, {}, std::make_unique<net::BytesReader>("abc"), 10));
    else
      EXPECT_FALSE(r->respond(200, {}, std::make_unique<Failing>(), std::nullopt));
  });
  for (const char* target : {"/short", "/failing"}) {
    RawClient c(ts.port());
    c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_THROW(c.read_response(), std::runtime_error) << target;
  }
}

TEST(HttpServer, UnblockEndsTheSequenceAndReleaseClosesTheSocket) {
  TestServer ts([](net::RequestPtr r) { r->respond_text(200, "ok"); });
  std::uint16_t port = ts.port();
  {
    RawClient c(port);
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 200);
  }
  ts.release();
  RawClient after(port);
  EXPECT_FALSE(after.connected());
  auto again = net::Server::create("127.0.0.1", port);  // the port is free again at once
  EXPECT_TRUE(again) << again.error().message;
}

TEST(HttpServer, BindingATakenPortFails) {
  TestServer ts([](net::RequestPtr r) { r->respond_text(200, "ok"); });
  auto taken = net::Server::create("127.0.0.1", ts.port());
  ASSERT_FALSE(taken);
  EXPECT_FALSE(taken.error().message.empty());
  EXPECT_FALSE(net::Server::create("no.such.host.invalid", 1));
  auto ip6 = net::Server::create(std::vector<net::SocketAddress>{{"not an ip", 0}, {"127.0.0.1", 0}});
  ASSERT_TRUE(ip6);
  EXPECT_EQ((*ip6)->bound_address()->ip, "127.0.0.1");
}

// How many connections to `port` on this machine have their client side established (the kernel completed the
// handshake: the connection waits in the listening queue or was taken), from /proc/net/tcp.
static int established_to(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int n = 0;
  while (std::getline(table, line)) {
    char local[64], remote[64], state[8];
    if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, state) != 3) continue;
    const char* colon = std::strchr(remote, ':');
    if (colon && std::strtoul(colon + 1, nullptr, 16) == port && std::string(state) == "01") ++n;
  }
  return n;
}

TEST(HttpServer, ABurstOfConnectionsFitsTheListeningQueue) {
  // While no connection is taken, a burst of 300 (a few hundred half-sent heads of another local process at once)
  // all complete their handshake: none is dropped by a full listening queue, which would make its client (the
  // page too, if it connects then) wait a second before trying again.
  TestServer ts([](net::RequestPtr r) { r->respond_text(200, "ok"); });
  ts.server()->stall_for_test();
  constexpr int kBurst = 300;
  std::vector<int> clients;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ts.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kBurst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  // The kernel completes them at once; a dropped one would try again only after a second, and again after three.
  int established = 0;
  for (int i = 0; i < 100 && established < kBurst; ++i) {
    established = established_to(ts.port());
    if (established < kBurst) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(established, kBurst);
  for (int fd : clients) ::close(fd);
}

TEST(HttpServer, EveryDescriptorIsCloseOnExec) {
  std::mutex mu;
  std::condition_variable cv;
  bool checked = false;
  std::vector<int> leaking;
  TestServer ts([&](net::RequestPtr r) {
    // While a connection is open: the listening socket, the connection and every other descriptor.
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(d)) continue;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;  // sockets are ours; the test runner has pipes
      if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) leaking.push_back(fd);
    }
    ::closedir(d);
    r->respond_text(200, "ok");
    std::lock_guard lock(mu);
    checked = true;
    cv.notify_all();
  });
  RawClient c(ts.port());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  c.read_response();
  std::unique_lock lock(mu);
  cv.wait_for(lock, 10s, [&] { return checked; });
  // The client socket of this test is close-on-exec too (RawClient opens it so).
  EXPECT_TRUE(leaking.empty());
}

namespace {

// A body that gives one piece, then waits until it is cancelled (it then ends) or released by the test.
struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool released = false;
  std::optional<bool> result;  // what respond returned

  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

class WaitingReader : public net::Reader {
 public:
  explicit WaitingReader(std::shared_ptr<WaitState> s) : s_(std::move(s)) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (first_) {
      first_ = false;
      std::memcpy(buf, "head", std::min<std::size_t>(n, 4));
      return std::min<std::size_t>(n, 4);
    }
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->cancelled || s_->released; });
    return 0;
  }
  void cancel() override {
    std::lock_guard lock(s_->mu);
    s_->cancelled = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<WaitState> s_;
  bool first_ = true;
};

}  // namespace

TEST(HttpServer, AClientThatHangsUpCancelsAWaitingBody) {
  // However the client goes - closing, shutting its sending side, resetting - an answer whose body waits for its
  // next piece (and so writes nothing that could fail) learns it at once; respond reports the answer cut.
  enum class Way { Close, ShutdownWrite, Reset, BeforeTheAnswer };
  for (Way way : {Way::Close, Way::ShutdownWrite, Way::Reset, Way::BeforeTheAnswer}) {
    SCOPED_TRACE(static_cast<int>(way));
    auto state = std::make_shared<WaitState>();
    std::atomic<bool> client_gone{false};
    TestServer ts([&, state](net::RequestPtr r) {
      if (way == Way::BeforeTheAnswer)
        while (!client_gone) std::this_thread::sleep_for(10ms);
      bool ok = r->respond(200, {}, std::make_unique<WaitingReader>(state), std::nullopt);
      std::lock_guard lock(state->mu);
      state->result = ok;
      state->cv.notify_all();
    });
    RawClient c(ts.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    if (way != Way::BeforeTheAnswer) {
      // The head and the first piece: the answer then waits on its body, having nothing to write.
      std::string got;
      char buf[4096];
      while (got.find("\r\nhead\r\n") == std::string::npos) {
        pollfd p{c.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1);
        ssize_t k = ::recv(c.fd(), buf, sizeof buf, 0);
        ASSERT_GT(k, 0);
        got.append(buf, static_cast<std::size_t>(k));
      }
    }
    if (way == Way::ShutdownWrite) {
      ::shutdown(c.fd(), SHUT_WR);
    } else {
      if (way == Way::Reset) {
        linger l{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      c.close();
    }
    client_gone = true;
    EXPECT_TRUE(state->wait_for([&] { return state->result.has_value(); })) << "the body was never cancelled";
    // A client gone before the answer began may instead be noticed by a failing write of the head.
    if (way != Way::BeforeTheAnswer) {
      EXPECT_TRUE(state->cancelled);
    }
    EXPECT_FALSE(state->result.value_or(true));
  }
}

TEST(HttpServer, AnEarlyNextRequestIsNotAHangUp) {
  // A pipelining client sends its next request while the first answer's body waits: that answer is not
  // cancelled, it completes, and the next request is answered on the same connection.
  auto state = std::make_shared<WaitState>();
  TestServer ts([state](net::RequestPtr r) {
    if (r->target() == "/second") {
      r->respond_text(200, "second");
      return;
    }
    bool ok = r->respond(200, {}, std::make_unique<WaitingReader>(state), std::nullopt);
    std::lock_guard lock(state->mu);
    state->result = ok;
    state->cv.notify_all();
  });
  RawClient c(ts.port());
  c.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c.fill());
  c.send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
  // Nothing to wait for but time: a watch that took the early bytes for a hang-up would cancel within this.
  EXPECT_FALSE(state->wait_for([&] { return state->cancelled; }, 500ms));
  {
    std::lock_guard lock(state->mu);
    state->released = true;
    state->cv.notify_all();
  }
  auto first = c.read_response();
  EXPECT_EQ(first.body, "head");
  EXPECT_TRUE(state->wait_for([&] { return state->result.has_value(); }));
  EXPECT_TRUE(state->result.value_or(false));
  auto second = c.read_response();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "second");
  EXPECT_FALSE(state->cancelled);
}

// A body with nothing at hand waits in `read` until the test lets it go: its head must reach the client first,
// with a declared length and without one (chunked).
TEST(HttpServer, AHeadIsNotHeldBackByABodyThatWaits) {
  struct Waiting : net::Reader {
    std::mutex* mu;
    std::condition_variable* cv;
    bool* go;
    bool given = false;
    std::size_t read(char* buf, std::size_t n) override {
      std::unique_lock lock(*mu);
      cv->wait_for(lock, 20s, [&] { return *go; });
      if (given || n < 4) return 0;
      given = true;
      std::memcpy(buf, "late", 4);
      return 4;
    }
  };
  for (bool with_length : {true, false}) {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    TestServer ts([&](net::RequestPtr r) {
      auto body = std::make_unique<Waiting>();
      body->mu = &mu;
      body->cv = &cv;
      body->go = &go;
      r->respond(200, {{"X-Early", "yes"}}, std::move(body),
                 with_length ? std::optional<std::uint64_t>(4) : std::nullopt);
    });
    RawClient c(ts.port());
    ASSERT_TRUE(c.connected());
    c.send("GET /slow HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    auto head = c.read_response(/*head_only=*/true);  // throws after 10 s without a head
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("X-Early"), "yes");
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
    std::string rest = c.read_until_close();
    EXPECT_EQ(rest, with_length ? "late" : "4\r\nlate\r\n0\r\n\r\n");
  }
}

// A request head that arrives in pieces, the first before the connection is even taken up, is read whole.
TEST(HttpServer, AHeadArrivingInPiecesIsReadWhole) {
  TestServer ts([](net::RequestPtr r) {
    std::string text = r->target() + "|" + r->header("X-Late").value_or("-") + "|" + net::read_all(r->body());
    r->respond_text(200, text);
  });
  for (std::size_t split : {std::size_t(3), std::size_t(20), std::size_t(40)}) {
    const std::string request = "POST /in/pieces HTTP/1.1\r\nHost: h\r\nX-Late: 1\r\nContent-Length: 2\r\n\r\nok";
    RawClient c(ts.port());
    ASSERT_TRUE(c.connected());
    c.send(request.substr(0, split));
    std::this_thread::sleep_for(50ms);
    c.send(request.substr(split));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "/in/pieces|1|ok") << split;
  }
}
